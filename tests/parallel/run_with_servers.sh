#!/bin/bash
# Runs a client command against two servers of Octave's parallel package
# (octave-pserver) on this machine, and stops the servers afterwards, also
# when the client fails, times out or this script is interrupted.
#
#   run_with_servers.sh --octave <octave-cli> --preload <loopback_server.so>
#                       [--client-timeout <seconds>] -- <client command...>
#
# The client finds the servers' addresses, comma-separated, in
# TARVEX_SERVER_ADDRESSES. Exit status: the client's, or 1 when the servers
# could not be started.
#
# The servers run without TLS (--no-auth). That is acceptable here only
# because everything stays on this machine: each server listens on a
# loopback address of its own (127.a.b.1 and 127.a.b.2, a.b taken from this
# script's pid so that concurrent runs keep apart), never on an outside
# interface; the preloaded library enforces that and this script checks it.
# The client connects to loopback addresses only.
#
# octave-pserver refuses to run as root; run as root, this script starts the
# servers as the user nobody.
# shellcheck disable=SC2317  # the cleanup functions run from the EXIT trap
set -u

octave=""
preload=""
client_timeout=300
while [ $# -gt 0 ]; do
  case "$1" in
    --octave) octave="$2"; shift 2 ;;
    --preload) preload="$2"; shift 2 ;;
    --client-timeout) client_timeout="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "run_with_servers.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$octave" ] || [ -z "$preload" ] || [ $# -eq 0 ]; then
  echo "usage: run_with_servers.sh --octave <octave-cli> --preload <library> [--client-timeout <s>] -- <command...>" >&2
  exit 2
fi

# The ports are fixed: pconnect has no option to choose others.
cmd_port=12502
data_port=12501
prefix="127.$(( ($$ >> 8) & 255 )).$(( $$ & 255 ))"
addresses=("$prefix.1" "$prefix.2")
nodes=("tarvex-test-$$-1" "tarvex-test-$$-2")
server_pids=()   # for the log only: cleanup finds the processes by node name
server_home=""

log() { echo "run_with_servers.sh: $*" >&2; }

# Pids of the processes started with TARVEX_PSERVER_NODENAME=<node> in their
# environment: the server, its sessions and their worker processes (they
# inherit it), wherever they are in the process tree.
processes_of_node() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' < "$environ"; } 2>/dev/null | grep -qx "TARVEX_PSERVER_NODENAME=$1"; then
      pid="${environ#/proc/}"
      echo "${pid%/environ}"
    fi
  done
}

is_server() {
  { tr '\0' ' ' < "/proc/$1/cmdline"; } 2>/dev/null | grep -q "octave-pserver"
}

stop_pids() {
  local pid alive
  [ $# -eq 0 ] && return
  kill -TERM "$@" 2>/dev/null
  for _ in $(seq 1 50); do
    alive=0
    for pid in "$@"; do
      # A zombie has no command line left: it is gone.
      [ -n "$({ tr -d '\0' < "/proc/$pid/cmdline"; } 2>/dev/null)" ] && alive=1
    done
    [ "$alive" -eq 0 ] && return
    sleep 0.2
  done
  log "killing what is left of: $*"
  kill -KILL "$@" 2>/dev/null
}

cleanup() {
  local status=$? index node file
  trap - EXIT INT TERM HUP
  for index in 0 1; do
    node="${nodes[$index]}"
    # shellcheck disable=SC2046  # one pid per word
    stop_pids $(processes_of_node "$node")
    rm -f "/tmp/.octave-$node.pid"
    # The logs also hold the errors of the chunks that the test makes fail
    # on purpose: shown only when the client failed.
    for file in /tmp/octave_error-"$node"*.log; do
      [ -e "$file" ] || continue
      if [ "$status" -ne 0 ] && [ -s "$file" ]; then
        log "error log of the server at ${addresses[$index]} ($file):"
        sed 's/^/    /' "$file" >&2
      fi
      rm -f "$file"
    done
  done
  [ -n "$server_home" ] && rm -rf "$server_home"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# "127.a.b.c:port" as /proc/net/tcp writes a local address (little-endian hex).
proc_address() {
  local IFS=. a b c d
  read -r a b c d <<< "$1"
  printf '%02X%02X%02X%02X:%04X' "$d" "$c" "$b" "$a" "$2"
}

listening() {
  awk -v want="$1" 'NR > 1 && $2 == want && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

# Something listens on the IPv6 wildcard address at this port.
listening6() {
  [ -r /proc/net/tcp6 ] || return 1
  awk -v want="$(printf '%032d:%04X' 0 "$1")" \
    'NR > 1 && $2 == want && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp6
}

# The server program: where pserver looks for it (the package folder's bin/,
# Debian's /usr/libexec, then the shell's search path). Loading the package
# here also fails the test when the package is missing.
package_dir="$(timeout 60 "$octave" --no-gui --norc --quiet --eval \
  "pkg load parallel; disp(fileparts(which('pserver')))" 2>&1)" || {
  log "Octave's parallel package cannot be loaded: $package_dir"
  exit 1
}
package_dir="$(printf '%s\n' "$package_dir" | tail -n 1)"
server_program=""
for candidate in "$package_dir/bin/octave-pserver" /usr/libexec/octave-pserver "$(command -v octave-pserver)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    server_program="$candidate"
    break
  fi
done
if [ -z "$server_program" ]; then
  log "the server program octave-pserver of Octave's parallel package was not found"
  exit 1
fi
octave_binary="$(readlink -f "$octave")"

server_home="$(mktemp -d /tmp/tarvex-pserver.XXXXXX)" || exit 1
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  if ! nobody_uid="$(id -u nobody)" || ! nobody_gid="$(id -g nobody)"; then
    log "no user nobody to run the servers as"
    exit 1
  fi
  chown "$nobody_uid:$nobody_gid" "$server_home"
  command -v setpriv > /dev/null || { log "setpriv (util-linux) is needed to run the servers as nobody"; exit 1; }
  run_as=(setpriv --reuid="$nobody_uid" --regid="$nobody_gid" --clear-groups)
fi

# The library must load into the servers: without it they would listen on
# every interface. uname(1) shows whether it loads for the servers' user.
probe="$("${run_as[@]}" env LD_PRELOAD="$preload" TARVEX_PSERVER_NODENAME=tarvex-probe uname -n 2>&1)"
if [ "$probe" != "tarvex-probe" ]; then
  log "the library $preload does not load into the servers' processes: $probe"
  exit 1
fi

for index in 0 1; do
  address="${addresses[$index]}"
  pid_file="/tmp/.octave-${nodes[$index]}.pid"
  for port in $cmd_port $data_port; do
    if listening "$(proc_address "$address" "$port")" || listening "$(proc_address 0.0.0.0 "$port")"; then
      log "port $port is already in use at $address"
      exit 1
    fi
  done
  # The program forks the server, which writes its pid file, and returns.
  # (The preload goes to the server program itself: the library drops it
  # from the environment of the process it is loaded into.)
  if ! timeout 30 "${run_as[@]}" env HOME="$server_home" OCTAVE_HISTFILE=/dev/null LD_PRELOAD="$preload" \
       TARVEX_PSERVER_ADDRESS="$address" TARVEX_PSERVER_NODENAME="${nodes[$index]}" \
       "$server_program" --octave-binary "$octave_binary" --no-auth \
       --cmd-port $cmd_port --data-port $data_port > /dev/null; then
    log "the server at $address did not start"
    exit 1
  fi
  ready=0
  for _ in $(seq 1 150); do
    if listening "$(proc_address 0.0.0.0 $cmd_port)" || listening6 "$cmd_port"; then
      log "a server listens on port $cmd_port of every interface"
      exit 1
    fi
    pid="$(cat "$pid_file" 2>/dev/null)"
    if [ -n "$pid" ] && is_server "$pid"; then
      server_pids[index]="$pid"
      if listening "$(proc_address "$address" $cmd_port)" && listening "$(proc_address "$address" $data_port)"; then
        ready=1
        break
      fi
    fi
    sleep 0.2
  done
  if [ $ready -eq 0 ]; then
    log "the server at $address is not listening after 30 s"
    exit 1
  fi
done
for port in $cmd_port $data_port; do
  if listening "$(proc_address 0.0.0.0 "$port")" || listening6 "$port"; then
    log "a server listens on port $port of every interface"
    exit 1
  fi
done
log "servers ${server_pids[*]} at ${addresses[*]} (ports $cmd_port, $data_port)"

TARVEX_SERVER_ADDRESSES="${addresses[0]},${addresses[1]}" timeout --kill-after=10 "$client_timeout" "$@"
status=$?
[ $status -eq 124 ] && log "the client did not finish within $client_timeout s"
exit $status
