// The module unloaded as hosts unload it, after calls on several threads:
// with the exit function it registered (MATLAB's and Octave's clear mex), no
// thread of the module is left; without it (a host that only closes the
// library), the library's own destruction ends them, also right after a call
// while they still spin; and a module loaded again works as before. A program
// of its own: it loads and unloads the module file itself.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_call.h"
#include "module_loader.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace standin {
namespace {

// Each load of the module gives the C++ runtime linked into it an emergency
// exception pool (72 KiB) that the runtime never frees, also when the module
// is unloaded: what the load itself allocates is not counted as a leak
// (what the module allocates in its calls still is).
struct LoadNotCounted {
#if defined(__SANITIZE_ADDRESS__)
    LoadNotCounted() { __lsan_disable(); }
    ~LoadNotCounted() { __lsan_enable(); }
#else
    LoadNotCounted() {}
    ~LoadNotCounted() {}
#endif
};

std::size_t threadCount() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// The thread count once it has settled at `expected` (a joined thread leaves
// /proc a moment after its join returns), or what it is after some seconds.
std::size_t threadCountSettlingAt(std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

// Whether the module file is mapped into this process.
bool moduleMapped(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
    return false;
}

std::vector<ArrayDescription> callOnThreads(unsigned threads) {
    std::vector<ArrayDescription> inputs = goodInputs(6, 3, 40, 11);
    inputs.push_back(textArray("Threads"));
    inputs.push_back(scalarOf(mxDOUBLE_CLASS, threads));
    return inputs;
}

LoadedModule load() {
    std::string error;
    const LoadNotCounted notCounted;
    LoadedModule module = loadModule(tarvexModulePath(), error);
    EXPECT_NE(module.mexFunction, nullptr) << error;
    return module;
}

// Each round: three calls on four threads (the module's three threads kept
// between them), their bits those of a call on one; then the host's exit
// function and the library closed: the threads are gone.
TEST(ModuleUnload, TheExitFunctionEndsTheThreads) {
    const std::size_t base = threadCount();
    const std::vector<ArrayDescription> inputs = callOnThreads(4), oneThread = callOnThreads(1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LoadedModule module = load();
        ASSERT_NE(module.mexFunction, nullptr);
        const CallReport expected = callModule(module.mexFunction, oneThread, 1);
        ASSERT_TRUE(expected.result.succeeded) << describe(expected.result);
        for (int call = 0; call < 3; ++call) {
            const CallReport report = callModule(module.mexFunction, inputs, 1);
            ASSERT_TRUE(report.result.succeeded) << describe(report.result);
            EXPECT_TRUE(sameArray(report.result.outputs[0].value, expected.result.outputs[0].value));
            EXPECT_EQ(threadCount(), base + 3);
        }
        std::string error;
        ASSERT_TRUE(unloadModule(module, true, error)) << error;
        EXPECT_EQ(threadCountSettlingAt(base), base) << "threads of the module outlive its exit function";
        EXPECT_FALSE(moduleMapped(tarvexModulePath()));
    }
}

// The library closed without the exit function, right after a call (the
// module's threads still spinning) and after they have fallen asleep: no
// crash, no hang, and once the library is gone so are its threads.
TEST(ModuleUnload, WithoutTheExitFunction) {
    const std::size_t base = threadCount();
    const std::vector<ArrayDescription> inputs = callOnThreads(4);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LoadedModule module = load();
        ASSERT_NE(module.mexFunction, nullptr);
        ASSERT_TRUE(callModule(module.mexFunction, inputs, 1).result.succeeded);
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string error;
        ASSERT_TRUE(unloadModule(module, false, error)) << error;
        ASSERT_FALSE(moduleMapped(tarvexModulePath())) << "the library stayed loaded";
        EXPECT_EQ(threadCountSettlingAt(base), base) << "threads of the module outlive it";
    }
    LoadedModule module = load();
    ASSERT_NE(module.mexFunction, nullptr);
    EXPECT_TRUE(callModule(module.mexFunction, inputs, 1).result.succeeded);
    std::string error;
    EXPECT_TRUE(unloadModule(module, true, error)) << error;
}

}  // namespace
}  // namespace standin
