// The memory limits a call is checked against: the parsers of /proc and
// cgroup files on odd and ordinary contents, and the whole reading chain on
// fixture trees laid out as /proc and /sys are (cgroup v2, v1, nested and
// namespaced cgroups, files that are missing, garbage or not regular files).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "memory_limits.h"

namespace {

using tarvex::CgroupMount;
using tarvex::MemoryLimit;

// bytes is compared only where parses is true; the rejected texts carry a 0 that nothing reads.
struct ByteCountCase {
    const char* text;
    bool parses;
    std::size_t bytes;
};

TEST(MemoryLimitParsers, ByteCounts) {
    // Blanks and a newline around the digits are accepted, while signs, suffixes, hex and a second
    // number are not. "max" and the largest 64-bit number both give SIZE_MAX, so the result cannot
    // tell them apart; one more than that number must be refused, not wrapped to 0.
    const ByteCountCase cases[] = {
        {"1073741824\n", true, 1073741824u},
        {"  42 \n", true, 42},
        {"0", true, 0},
        {"max\n", true, SIZE_MAX},
        {"9223372036854771712\n", true, 9223372036854771712u},  // cgroup v1's "no limit"
        {"18446744073709551615", true, SIZE_MAX},
        {"18446744073709551616", false, 0},  // beyond 64 bits
        {"", false, 0},
        {"\n", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"12k", false, 0},
        {"1 2", false, 0},
        {"maximum", false, 0},
        {"0x10", false, 0},
        {"\x01\xff", false, 0},
    };
    for (const ByteCountCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // No case expects 12345, so a parser that reports success without storing a value fails
        // the comparison below.
        std::size_t bytes = 12345;
        EXPECT_EQ(tarvex::parseByteCount(c.text, bytes), c.parses);
        if (c.parses) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(MemoryLimitParsers, CgroupPaths) {
    // The v2 entry is the one with number 0 and an empty controller list, while the v1 entry is
    // found by its controller name, whatever its number. Both kinds stand in one file here, and
    // neither parser may pick up the other's path.
    const std::string hybrid =
        "12:pids:/user.slice\n4:memory:/process_api/b422\n3:cpu,cpuacct:/\n1:name=systemd:/init.scope\n0::/user.slice/x\n";
    EXPECT_EQ(tarvex::cgroupV2Path(hybrid), "/user.slice/x");
    EXPECT_EQ(tarvex::cgroupV1MemoryPath(hybrid), "/process_api/b422");
    // The controller is one item inside a comma-separated list, and the path contains a space, so
    // it has to run to the end of the line.
    EXPECT_EQ(tarvex::cgroupV1MemoryPath("7:cpu,memory,blkio:/batch/job 1\n"), "/batch/job 1");
    EXPECT_EQ(tarvex::cgroupV2Path("0::/\n"), "/");

    // Each text must yield an empty path from both parsers. "4:memory_extra:/a" rules out matching
    // the controller by prefix, and the relative and empty paths show that a path must begin with
    // a slash.
    const char* none[] = {"", "\n\n", "garbage", "0::", "0::relative/path", "0:/x", "4:memory_extra:/a",
                          "4:memory:", "4:memory:relative", "4memory/a"};
    for (const char* text : none) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tarvex::cgroupV2Path(text), "");
        EXPECT_EQ(tarvex::cgroupV1MemoryPath(text), "");
    }
}

TEST(MemoryLimitParsers, Mounts) {
    // The number of optional fields before the lone "-" varies from none to two in these lines, so
    // the file system type can only be located from that separator. The v1 mount of cpu precedes
    // the one of memory and must be passed over. Mountinfo writes a space in a path as the octal
    // escape \040, which has to come back as a space.
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "36 32 0:33 /docker/abc /sys/fs/cgroup/mem\\040ory rw,relatime shared:5 master:2 - cgroup cgroup rw,memory\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw,nsdelegate\n";
    CgroupMount mount;
    ASSERT_TRUE(tarvex::findCgroupMount(mountinfo, true, mount));
    EXPECT_EQ(mount.root, "/");
    EXPECT_EQ(mount.mountPoint, "/sys/fs/cgroup/unified");
    // The same object is filled again, so root and mountPoint must both replace the values of the
    // v2 search.
    ASSERT_TRUE(tarvex::findCgroupMount(mountinfo, false, mount));
    EXPECT_EQ(mount.root, "/docker/abc");
    EXPECT_EQ(mount.mountPoint, "/sys/fs/cgroup/mem ory");

    // These hold a line cut off after the type, a v1 mount without the memory controller and a
    // root that is not absolute.
    const char* without[] = {"", "garbage\n", "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup\n",
                             "36 32 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
                             "36 32 0:33 relative /mnt rw - cgroup2 cgroup2 rw\n"};
    for (const char* text : without) {
        SCOPED_TRACE(text);
        // The || makes a match by either search a failure.
        EXPECT_FALSE(tarvex::findCgroupMount(text, true, mount) || tarvex::findCgroupMount(text, false, mount));
    }
}

TEST(MemoryLimitParsers, CgroupDirectoriesFromTheCgroupUpToTheMount) {
    const CgroupMount host{"/", "/sys/fs/cgroup"};
    EXPECT_EQ(tarvex::cgroupDirectories(host, "/a/b"),
              (std::vector<std::string>{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}));
    EXPECT_EQ(tarvex::cgroupDirectories(host, "/"), (std::vector<std::string>{"/sys/fs/cgroup"}));
    // Here the mount shows only the subtree below /docker/abc, so that prefix is removed before
    // the rest is appended to the mount point: /docker/abc/sub/ becomes /sys/fs/cgroup/memory/sub,
    // followed by the mount point itself. The trailing slash adds no extra directory.
    const CgroupMount nested{"/docker/abc", "/sys/fs/cgroup/memory"};
    EXPECT_EQ(tarvex::cgroupDirectories(nested, "/docker/abc/sub/"),
              (std::vector<std::string>{"/sys/fs/cgroup/memory/sub", "/sys/fs/cgroup/memory"}));
    EXPECT_EQ(tarvex::cgroupDirectories(nested, "/docker/abc"), (std::vector<std::string>{"/sys/fs/cgroup/memory"}));
    EXPECT_TRUE(tarvex::cgroupDirectories(nested, "/docker/abcd/sub").empty());  // not under the mount's root
    EXPECT_TRUE(tarvex::cgroupDirectories(nested, "/other").empty());
    // A path with ".." gives no directories at all, even though it starts below the mount's root.
    EXPECT_TRUE(tarvex::cgroupDirectories(host, "/a/../../etc").empty());
}

TEST(MemoryLimitParsers, StatmFields) {
    std::size_t pages = 0;
    EXPECT_TRUE(tarvex::statmPages("12345 678 90 12 0 4567 0\n", 0, pages));
    EXPECT_EQ(pages, 12345u);
    // Fields count from 0, so index 5 is the sixth number, 4567. A line with fewer fields is
    // refused below rather than read as 0.
    EXPECT_TRUE(tarvex::statmPages("12345 678 90 12 0 4567 0\n", 5, pages));
    EXPECT_EQ(pages, 4567u);
    EXPECT_FALSE(tarvex::statmPages("12345 678\n", 5, pages));
    EXPECT_FALSE(tarvex::statmPages("", 0, pages));
    // Unlike in a byte count, "max" is no number here.
    EXPECT_FALSE(tarvex::statmPages("max 1 2 3 4 5", 0, pages));
    EXPECT_FALSE(tarvex::statmPages("-3 1 2 3 4 5", 0, pages));
}

// ---- Fixture trees -----------------------------------------------------------------

class FixtureTree {
public:
    FixtureTree() {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal. Each tree gets a fresh directory, and the cases cannot see each
        // other's files.
        char pattern[] = "/tmp/tarvex-limits-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp");
        root_ = made;
    }
    ~FixtureTree() {
        // The overload taking an error_code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // The path must start with a slash, as it is appended directly to the root.
    void file(const std::string& path, const std::string& text) {
        makeParents(path);
        std::ofstream(root_ + path, std::ios::binary) << text;
    }
    void fifo(const std::string& path) {
        makeParents(path);
        // A failed ASSERT returns from this helper only; the calling test is marked failed but
        // goes on.
        ASSERT_EQ(mkfifo((root_ + path).c_str(), 0600), 0);
    }
    const std::string& root() const { return root_; }

private:
    void makeParents(const std::string& path) {
        // Starting at 1 skips the leading slash, and the last component is left to the caller:
        // "/proc/self/cgroup" creates /proc and /proc/self. The result of mkdir is not checked
        // because a second file below the same parent finds it already there.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            mkdir((root_ + path.substr(0, slash)).c_str(), 0700);
    }
    std::string root_;
};

// The mount points are written as on a real system, without the fixture's root, so the reading
// chain has to put the root in front when it opens files.
const char* kMountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(MemoryLimitFiles, TheSmallestAlongEachHierarchy) {
    FixtureTree tree;
    tree.file("/proc/self/cgroup", "4:memory:/batch/job\n0::/user/session\n");
    tree.file("/proc/self/mountinfo", kMountinfo);
    // cgroup v2: the session has none of its own, its parent a limit.
    tree.file("/sys/fs/cgroup/unified/user/session/memory.max", "max\n");
    tree.file("/sys/fs/cgroup/unified/user/memory.max", "2147483648\n");
    // cgroup v1: the job's own limit, a larger one above, garbage at the top.
    tree.file("/sys/fs/cgroup/memory/batch/job/memory.limit_in_bytes", "1073741824\n");
    // Being above the job's 1073741824, this limit must not replace it, and the unreadable file at
    // the top must not hide either.
    tree.file("/sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "4294967296\n");
    tree.file("/sys/fs/cgroup/memory/memory.limit_in_bytes", "lots\n");

    const std::vector<MemoryLimit> limits = tarvex::memoryLimits(tree.root(), false);
    // One entry per hierarchy, not one per file, with v2 first although mountinfo lists the v1
    // mount earlier. Passing false keeps the machine's physical memory out of the list, so the
    // count is the same everywhere.
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits[0].bytes, 2147483648u);
    // The reported path leaves out the temporary root.
    EXPECT_EQ(limits[0].what,
              "the memory limit of the process's cgroup (/sys/fs/cgroup/unified/user/memory.max) allows 2147483648");
    EXPECT_EQ(limits[1].bytes, 1073741824u);
    const MemoryLimit smallest = tarvex::smallestMemoryLimit(limits);
    EXPECT_EQ(smallest.bytes, 1073741824u);
    EXPECT_EQ(smallest.what,
              "the memory limit of the process's cgroup (/sys/fs/cgroup/memory/batch/job/memory.limit_in_bytes) "
              "allows 1073741824");
}

TEST(MemoryLimitFiles, NoLimitWhereFilesAreMissingOddOrNotRegular) {
    struct Tree {
        const char* name;
        const char* cgroup;      // null: no /proc/self/cgroup
        const char* mountinfo;   // null: no /proc/self/mountinfo
        const char* memoryMax;   // null: none; "fifo": a FIFO that nobody writes
    };
    // The last two rows, like the one without mountinfo, do write a valid 1000 to memory.max.
    // Their lists must be empty because the path to that file cannot be established, not because
    // the file is absent.
    const Tree trees[] = {
        {"nothing", nullptr, nullptr, nullptr},
        {"no mountinfo", "0::/a\n", nullptr, "1000\n"},
        {"no limit file", "0::/a\n", kMountinfo, nullptr},
        {"unlimited", "0::/a\n", kMountinfo, "max\n"},
        {"garbage", "0::/a\n", kMountinfo, "\x01\x02 not a number"},
        {"fifo", "0::/a\n", kMountinfo, "fifo"},
        {"escaping path", "0::/a/../../../etc\n", kMountinfo, "1000\n"},
        {"garbage cgroup file", "\xff\xfe::::\n", kMountinfo, "1000\n"},
    };
    for (const Tree& t : trees) {
        SCOPED_TRACE(t.name);
        FixtureTree tree;
        if (t.cgroup != nullptr) tree.file("/proc/self/cgroup", t.cgroup);
        if (t.mountinfo != nullptr) tree.file("/proc/self/mountinfo", t.mountinfo);
        if (t.memoryMax != nullptr) {
            // Opening a FIFO for reading normally blocks until a writer appears, so code that did
            // not check the file type first could hang here.
            if (std::string(t.memoryMax) == "fifo")
                tree.fifo("/sys/fs/cgroup/unified/a/memory.max");
            else
                tree.file("/sys/fs/cgroup/unified/a/memory.max", t.memoryMax);
        }
        const std::vector<MemoryLimit> limits = tarvex::memoryLimits(tree.root(), false);
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty vector.
        EXPECT_TRUE(limits.empty()) << limits.front().what;
        // With no limits the smallest is SIZE_MAX, which no size can exceed.
        EXPECT_EQ(tarvex::smallestMemoryLimit(limits).bytes, SIZE_MAX);
    }
}

// The running system: the physical memory is always among the limits.
TEST(MemoryLimitFiles, ThisMachine) {
    // An empty root makes the paths those of the running system. Its cgroup limits are unknown to
    // the test, so only the physical memory is checked by value.
    const std::vector<MemoryLimit> limits = tarvex::memoryLimits("", true);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    // Both factors are converted first so that the product is formed in size_t; the text compared
    // below contains every digit of it.
    const std::size_t physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
    bool sawPhysical = false;
    for (const MemoryLimit& limit : limits) {
        if (limit.what == "the machine has " + std::to_string(physical)) sawPhysical = true;
        // This holds for whatever limits the machine has: the smallest may not exceed a single
        // entry.
        EXPECT_LE(tarvex::smallestMemoryLimit(limits).bytes, limit.bytes);
    }
    EXPECT_TRUE(sawPhysical);
}

}  // namespace
