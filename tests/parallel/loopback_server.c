/* Preloaded into octave-pserver by the parallel tests, so that two servers
 * can run on one machine and neither is reachable from outside it:
 *
 * - a bind() to the wildcard address (the server listens on 0.0.0.0) binds
 *   to TARVEX_PSERVER_ADDRESS instead, a 127.x.y.z address; IPv6 wildcard
 *   binds are refused;
 * - uname() reports the node name TARVEX_PSERVER_NODENAME, which names the
 *   server's pid file /tmp/.octave-<nodename>.pid and its log file, so the
 *   two servers keep apart files.
 *
 * The Octave sessions the server starts do not inherit the preload. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <arpa/inet.h>

static struct in_addr loopback_address;
static int have_address;
static char node_name[sizeof(((struct utsname *)0)->nodename)];

__attribute__((constructor)) static void read_settings(void) {
  const char *address = getenv("TARVEX_PSERVER_ADDRESS");
  if (address && inet_pton(AF_INET, address, &loopback_address) == 1 &&
      (ntohl(loopback_address.s_addr) >> 24) == 127)
    have_address = 1;
  const char *name = getenv("TARVEX_PSERVER_NODENAME");
  if (name)
    snprintf(node_name, sizeof node_name, "%s", name);
  unsetenv("LD_PRELOAD");
}

typedef int bind_function(int, const struct sockaddr *, socklen_t);
typedef int uname_function(struct utsname *);

int bind(int fd, const struct sockaddr *address, socklen_t length) {
  bind_function *real_bind = (bind_function *)dlsym(RTLD_NEXT, "bind");
  if (address && address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
    struct sockaddr_in local;
    memcpy(&local, address, sizeof local);
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
      /* Without a loopback address the wildcard is refused, never used. */
      if (!have_address) {
        errno = EADDRNOTAVAIL;
        return -1;
      }
      local.sin_addr = loopback_address;
      return real_bind(fd, (const struct sockaddr *)&local, sizeof local);
    }
  }
  if (address && address->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
    struct sockaddr_in6 local6;
    memcpy(&local6, address, sizeof local6);
    if (memcmp(&local6.sin6_addr, &in6addr_any, sizeof in6addr_any) == 0) {
      errno = EADDRNOTAVAIL;
      return -1;
    }
  }
  return real_bind(fd, address, length);
}

int uname(struct utsname *name) {
  uname_function *real_uname = (uname_function *)dlsym(RTLD_NEXT, "uname");
  int status = real_uname(name);
  if (status == 0 && node_name[0] != '\0')
    snprintf(name->nodename, sizeof name->nodename, "%s", node_name);
  return status;
}
