#include "memory_limits.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvex {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result = split(text, '\n');
    if (!result.empty() && result.back().empty()) result.pop_back();
    return result;
}

// Fields separated by runs of spaces.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    for (const std::string& part : split(line, ' '))
        if (!part.empty()) result.push_back(part);
    return result;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapedOctal(const std::string& text) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 3 < text.size()) {
            const std::string digits = text.substr(k + 1, 3);
            if (digits.size() == 3 && digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' && digits[1] <= '7' &&
                digits[2] >= '0' && digits[2] <= '7') {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                k += 3;
                continue;
            }
        }
        out += text[k];
    }
    return out;
}

bool hasDotComponent(const std::string& path) {
    for (const std::string& part : split(path, '/'))
        if (part == "." || part == "..") return true;
    return false;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "<what> <bytes>", the description of a limit.
std::string described(const std::string& what, std::size_t bytes) {
    char number[32];
    std::snprintf(number, sizeof number, " %zu", bytes);
    return what + number;
}

#if !defined(_WIN32)
// A small regular file (proc, sysfs and cgroupfs files are), read without
// blocking and at most maxBytes; false when it cannot be opened or is not a
// regular file.
bool readSmallFile(const std::string& path, std::string& text, std::size_t maxBytes = std::size_t(1) << 18) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return false;
    }
    text.clear();
    char buffer[4096];
    while (text.size() < maxBytes) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

// The smallest limit in the directories of one cgroup hierarchy.
void addCgroupLimit(const std::string& root, const std::string& procSelfCgroup, const std::string& mountinfo,
                    bool v2, std::vector<MemoryLimit>& limits) {
    const std::string path = v2 ? cgroupV2Path(procSelfCgroup) : cgroupV1MemoryPath(procSelfCgroup);
    CgroupMount mount;
    if (path.empty() || !findCgroupMount(mountinfo, v2, mount)) return;
    const char* file = v2 ? "memory.max" : "memory.limit_in_bytes";
    bool found = false;
    MemoryLimit smallest;
    for (const std::string& directory : cgroupDirectories(mount, path)) {
        std::string text;
        std::size_t bytes;
        const std::string filePath = directory + "/" + file;
        if (!readSmallFile(root + filePath, text, 64) || !parseByteCount(text, bytes)) continue;
        if (!found || bytes < smallest.bytes) {
            found = true;
            smallest.bytes = bytes;
            smallest.what = described("the memory limit of the process's cgroup (" + filePath + ") allows", bytes);
        }
    }
    if (found && smallest.bytes != SIZE_MAX) limits.push_back(smallest);
}

// A resource limit less the pages of statm field `field` already in use.
void addResourceLimit(int resource, const char* name, const char* kind, const std::string& statm,
                      std::size_t field, std::vector<MemoryLimit>& limits) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const std::size_t bytes = limit.rlim_cur > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
    std::size_t pages = 0, used = 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize > 0 && statmPages(statm, field, pages))
        used = pages > SIZE_MAX / static_cast<std::size_t>(pageSize) ? SIZE_MAX
                                                                      : pages * static_cast<std::size_t>(pageSize);
    MemoryLimit entry;
    entry.bytes = used >= bytes ? 0 : bytes - used;
    char what[200];
    std::snprintf(what, sizeof what, "the process's %s limit (%s) allows %zu, of which %zu are in use", kind, name,
                  bytes, used);
    entry.what = what;
    limits.push_back(entry);
}
#endif

}  // namespace

bool parseByteCount(const std::string& text, std::size_t& bytes) {
    const std::string value = trimmed(text);
    if (value == "max") {
        bytes = SIZE_MAX;
        return true;
    }
    if (value.empty() || value.size() > 30) return false;
    std::size_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (result > (SIZE_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    bytes = result;
    return true;
}

std::string cgroupV2Path(const std::string& procSelfCgroup) {
    for (const std::string& line : lines(procSelfCgroup))
        if (line.compare(0, 3, "0::") == 0) {
            const std::string path = line.substr(3);
            return !path.empty() && path[0] == '/' ? path : std::string();
        }
    return std::string();
}

std::string cgroupV1MemoryPath(const std::string& procSelfCgroup) {
    for (const std::string& line : lines(procSelfCgroup)) {
        const std::size_t first = line.find(':');
        if (first == std::string::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        for (const std::string& controller : split(line.substr(first + 1, second - first - 1), ','))
            if (controller == "memory") {
                const std::string path = line.substr(second + 1);
                return !path.empty() && path[0] == '/' ? path : std::string();
            }
    }
    return std::string();
}

bool findCgroupMount(const std::string& mountinfo, bool v2, CgroupMount& mount) {
    for (const std::string& line : lines(mountinfo)) {
        const std::vector<std::string> f = fields(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 7 || dash + 2 >= f.size()) continue;
        const std::string& type = f[dash + 1];
        bool match = false;
        if (v2) {
            match = type == "cgroup2";
        } else if (type == "cgroup" && dash + 3 < f.size()) {
            for (const std::string& option : split(f[dash + 3], ','))
                if (option == "memory") match = true;
        }
        if (!match) continue;
        mount.root = withoutTrailingSlash(unescapedOctal(f[3]));
        mount.mountPoint = withoutTrailingSlash(unescapedOctal(f[4]));
        if (mount.root.empty() || mount.root[0] != '/' || mount.mountPoint.empty() || mount.mountPoint[0] != '/')
            continue;
        return true;
    }
    return false;
}

std::vector<std::string> cgroupDirectories(const CgroupMount& mount, const std::string& path) {
    std::vector<std::string> directories;
    const std::string cgroup = withoutTrailingSlash(path);
    if (hasDotComponent(cgroup) || hasDotComponent(mount.root)) return directories;
    std::string relative;
    if (mount.root == "/") {
        relative = cgroup == "/" ? std::string() : cgroup;
    } else if (cgroup == mount.root) {
        relative.clear();
    } else if (cgroup.compare(0, mount.root.size() + 1, mount.root + "/") == 0) {
        relative = cgroup.substr(mount.root.size());
    } else {
        return directories;
    }
    const std::string base = mount.mountPoint == "/" ? std::string() : mount.mountPoint;
    while (true) {
        directories.push_back(relative.empty() ? (base.empty() ? std::string("/") : base) : base + relative);
        if (relative.empty()) break;
        relative.erase(relative.rfind('/'));
    }
    return directories;
}

bool statmPages(const std::string& statm, std::size_t index, std::size_t& pages) {
    const std::vector<std::string> f = fields(trimmed(statm));
    return index < f.size() && parseByteCount(f[index], pages) && f[index] != "max";
}

std::vector<MemoryLimit> memoryLimits(const std::string& root, bool systemLimits) {
    std::vector<MemoryLimit> limits;
#if defined(_WIN32)
    (void)root;
    if (!systemLimits) return limits;
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        const std::size_t bytes = static_cast<std::size_t>(status.ullAvailPhys);
        limits.push_back({bytes, described("the machine's available physical memory is", bytes)});
    }
    BOOL inJob = FALSE;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job;
    if (IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob &&
        QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
        const DWORD flags = job.BasicLimitInformation.LimitFlags;
        if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
            const std::size_t bytes = job.JobMemoryLimit;
            limits.push_back({bytes, described("the memory limit of the process's job object allows", bytes)});
        }
        if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) {
            const std::size_t bytes = job.ProcessMemoryLimit;
            limits.push_back(
                {bytes, described("the per-process memory limit of the process's job object allows", bytes)});
        }
    }
    SIZE_T minimum = 0, maximum = 0;
    DWORD quotaFlags = 0;
    if (GetProcessWorkingSetSizeEx(GetCurrentProcess(), &minimum, &maximum, &quotaFlags) &&
        (quotaFlags & QUOTA_LIMITS_HARDWS_MAX_ENABLE)) {
        const std::size_t bytes = maximum;
        limits.push_back({bytes, described("the process's hard working-set limit allows", bytes)});
    }
#else
    std::string procSelfCgroup, mountinfo;
    if (readSmallFile(root + "/proc/self/cgroup", procSelfCgroup) &&
        readSmallFile(root + "/proc/self/mountinfo", mountinfo)) {
        addCgroupLimit(root, procSelfCgroup, mountinfo, true, limits);
        addCgroupLimit(root, procSelfCgroup, mountinfo, false, limits);
    }
    if (systemLimits) {
        const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) {
            const std::size_t p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(pageSize);
            const std::size_t bytes = p > SIZE_MAX / s ? SIZE_MAX : p * s;
            limits.push_back({bytes, described("the machine has", bytes)});
        }
        std::string statm;
        readSmallFile(root + "/proc/self/statm", statm, 256);
        addResourceLimit(RLIMIT_AS, "RLIMIT_AS", "address-space", statm, 0, limits);
        addResourceLimit(RLIMIT_DATA, "RLIMIT_DATA", "data-segment", statm, 5, limits);
    }
#endif
    return limits;
}

MemoryLimit smallestMemoryLimit(const std::vector<MemoryLimit>& limits) {
    MemoryLimit smallest;
    smallest.bytes = SIZE_MAX;
    for (const MemoryLimit& limit : limits)
        if (limit.bytes < smallest.bytes) smallest = limit;
    return smallest;
}

}  // namespace tarvex
