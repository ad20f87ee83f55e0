// tarvex_unload_run <module-file> exit-function|close|exit
//
// The Windows module unloaded as hosts unload it, after calls on four
// threads (the module keeps three of them between calls), each call with the
// bits of a call on one thread:
//   exit-function  the exit function it registered with mexAtExit, then
//                  FreeLibrary, three times (MATLAB's clear mex): its threads
//                  are gone, and the module loaded again works;
//   close          FreeLibrary alone, twenty times, right after a call (the
//                  threads still spinning) and a moment later (asleep);
//   exit           the process ends with the module loaded and its threads
//                  parked.
// A hang is caught by the caller's time-out. Exit status 0 when all holds
// and the process ends normally, 1 otherwise (with the reason), 2 on usage.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "call_case.h"
#include "host_call.h"
#include "module_loader.h"

namespace {

standin::ArrayDescription text(const std::string& s) {
    standin::ArrayDescription array;
    array.classId = mxCHAR_CLASS;
    array.dims = {1, static_cast<int>(s.size())};
    for (char ch : s) array.real.push_back(static_cast<double>(ch));
    return array;
}

// Deterministic inputs of an exact call on `threads` threads.
std::vector<standin::ArrayDescription> inputs(double threads) {
    const int dim = 5, numLag = 3, T = 40, dimE = dim * numLag;
    std::vector<double> xtp1(dim * T), xt(dim * T), A(dim * dim), mu(dimE * T), C(dimE * dimE * T, 0.0),
        lambda(dim * dim, 0.0);
    for (int k = 0; k < dim * T; ++k) {
        xtp1[k] = 0.25 * ((k * 7) % 11) - 1.0;
        xt[k] = 0.125 * ((k * 5) % 13) - 0.75;
    }
    for (int k = 0; k < dim * dim; ++k) A[k] = 0.02 * ((k * 3) % 7) - 0.05;
    for (int k = 0; k < dimE * T; ++k) mu[k] = 0.5 * ((k * 11) % 5) - 1.0;
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < dimE; ++k) C[t * dimE * dimE + k * dimE + k] = 1.0 + 0.01 * ((t + k) % 3);
    for (int k = 0; k < dim; ++k) lambda[k * dim + k] = 1.0 + 0.5 * k;
    return {standin::doubleArray({dim, T}, xtp1),  standin::doubleArray({dim, T}, xt),
            standin::doubleArray({dim, dim}, A),   standin::doubleArray({dimE, T}, mu),
            standin::doubleArray({dimE, dimE, T}, C), standin::scalarOf(mxDOUBLE_CLASS, dim),
            standin::scalarOf(mxDOUBLE_CLASS, numLag), standin::doubleArray({dim, dim}, lambda),
            text("Threads"),                       standin::scalarOf(mxDOUBLE_CLASS, threads)};
}

// The threads of this process.
int threadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

// The count once it has settled at `expected`, or what it is after 5 s.
int threadCountSettlingAt(int expected) {
    int count = threadCount();
    for (int attempt = 0; attempt < 500 && count != expected; ++attempt) {
        Sleep(10);
        count = threadCount();
    }
    return count;
}

struct Run {
    std::string failures;
    void check(bool holds, const std::string& what) {
        if (!holds) failures += what + "\n";
    }
};

// A call on four threads with the bits of the call on one.
void callOnFourThreads(StandinMexFunction entry, const standin::CallReport& one, Run& run) {
    const standin::CallReport four = standin::callModule(entry, inputs(4), 1);
    run.check(four.result.succeeded && four.leakedArrays == 0, "a call on four threads failed");
    run.check(four.result.succeeded && standin::sameArray(four.result.outputs[0].value, one.result.outputs[0].value),
              "four threads differ from one");
}

standin::LoadedModule load(const char* path, Run& run) {
    std::string error;
    standin::LoadedModule module = standin::loadModule(path, error);
    run.check(module.mexFunction != nullptr, "cannot load the module: " + error);
    return module;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarvex_unload_run <module-file> exit-function|close|exit\n");
        return 2;
    }
    const char* path = argv[1];
    const std::string mode = argv[2];
    if (mode != "exit-function" && mode != "close" && mode != "exit") {
        std::fprintf(stderr, "tarvex_unload_run: unknown mode %s\n", mode.c_str());
        return 2;
    }
    Run run;
    const int base = threadCount();
    const int rounds = mode == "close" ? 20 : mode == "exit" ? 1 : 3;
    for (int round = 0; round < rounds && run.failures.empty(); ++round) {
        standin::LoadedModule module = load(path, run);
        if (module.mexFunction == nullptr) break;
        const standin::CallReport one = standin::callModule(module.mexFunction, inputs(1), 1);
        run.check(one.result.succeeded, "the call on one thread failed");
        for (int call = 0; call < 3 && one.result.succeeded; ++call) callOnFourThreads(module.mexFunction, one, run);
        if (mode == "exit") break;  // the process ends with the module loaded
        if (mode == "close" && round % 2 == 1) Sleep(5);
        std::string error;
        run.check(standin::unloadModule(module, mode == "exit-function", error), "cannot unload: " + error);
        if (mode == "exit-function") {
            const int left = threadCountSettlingAt(base);
            run.check(left == base, "the exit function leaves " + std::to_string(left - base) + " thread(s)");
        }
    }
    if (!run.failures.empty()) {
        std::fprintf(stderr, "%s", run.failures.c_str());
        return 1;
    }
    std::printf("%s: passed\n", mode.c_str());
    std::fflush(stdout);
    return 0;
}
