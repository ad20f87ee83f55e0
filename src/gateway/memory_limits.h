// The memory a call may take: the smallest of the machine's memory and the
// limits the process runs under, each with a description for Tarvex:tooLarge.
//  - Linux: the physical memory; the cgroup's memory limit, cgroup v2
//    memory.max or cgroup v1 memory.limit_in_bytes, of the process's cgroup
//    and each of its ancestors (found through /proc/self/cgroup and
//    /proc/self/mountinfo); RLIMIT_AS and RLIMIT_DATA, less what the process
//    already uses of them (/proc/self/statm).
//  - Windows: the available physical memory; the job's limits (the job's and
//    the per-process memory limit); the process's hard working-set limit.
// Files are read without blocking, bounded in size, and contents that do not
// parse are ignored: a limit that cannot be read does not count.
#ifndef TARVEX_MEMORY_LIMITS_H
#define TARVEX_MEMORY_LIMITS_H

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex {

struct MemoryLimit {
    std::size_t bytes = 0;  // what the call may still take under this limit
    std::string what;       // e.g. "the process's address-space limit (RLIMIT_AS) allows 1073741824"
};

// Every limit found; `root` is put before every /proc and /sys path (tests
// point it at a fixture tree; "" for the running system). RLIMITs and the
// physical memory are asked of the system only when systemLimits is true.
std::vector<MemoryLimit> memoryLimits(const std::string& root, bool systemLimits);

// The smallest of them; SIZE_MAX with an empty description when none is known.
MemoryLimit smallestMemoryLimit(const std::vector<MemoryLimit>& limits);

// ---- Parsers (pure; exposed for tests) --------------------------------------

// A decimal byte count, alone on the text but for surrounding white space;
// "max" (cgroup v2's no limit) gives SIZE_MAX. False for anything else,
// including a count beyond SIZE_MAX, a sign or a unit.
bool parseByteCount(const std::string& text, std::size_t& bytes);

// The cgroup v2 path ("0::<path>") or the v1 path of the memory controller
// ("<n>:<controllers with memory>:<path>") in /proc/self/cgroup; "" when
// absent or not an absolute path.
std::string cgroupV2Path(const std::string& procSelfCgroup);
std::string cgroupV1MemoryPath(const std::string& procSelfCgroup);

struct CgroupMount {
    std::string root;        // the cgroup directory mounted (field 4 of mountinfo)
    std::string mountPoint;  // where (field 5), octal escapes undone
};

// The cgroup2 mount, or the cgroup (v1) mount with the memory controller, of
// /proc/self/mountinfo; false when there is none.
bool findCgroupMount(const std::string& mountinfo, bool v2, CgroupMount& mount);

// Directories whose limit applies to the cgroup at `path`: its own under the
// mount point, then each ancestor up to the mount point. Empty when the path
// is not under the mount's root or holds "." or ".." components.
std::vector<std::string> cgroupDirectories(const CgroupMount& mount, const std::string& path);

// Field `index` (0-based) of /proc/self/statm, in pages; false when missing.
bool statmPages(const std::string& statm, std::size_t index, std::size_t& pages);

}  // namespace tarvex

#endif
