// tarvex_interrupt_run <module-file>
//
// Ctrl-C on Windows: with the stand-in libut.dll loaded, as MATLAB's is, the
// module finds utIsInterruptPending through GetModuleHandle / GetProcAddress.
// A 'reference' call at dim 12 that would run for seconds, on one and on two
// threads, is pressed at the module's third question (at its first, should
// the call end before) and must end in Tarvex:interrupted, asking the host on
// the calling thread only and never again after the press, taking the press
// back, with no array leaked; a small call afterwards must succeed.
// Exit status 0 when all holds, 1 otherwise (with the reason), 2 on usage.
#include <cstdio>
#include <string>
#include <vector>

#include "call_case.h"
#include "host_call.h"
#include "module_loader.h"
#include "standin_ut.h"

namespace {

standin::ArrayDescription text(const std::string& s) {
    standin::ArrayDescription array;
    array.classId = mxCHAR_CLASS;
    array.dims = {1, static_cast<int>(s.size())};
    for (char ch : s) array.real.push_back(static_cast<double>(ch));
    return array;
}

// Deterministic inputs: A = 0.02 * (pattern), Lambda and every posCovE page the identity.
std::vector<standin::ArrayDescription> inputs(int dim, int numLag, int T, double threads) {
    const int dimE = dim * numLag;
    std::vector<double> xtp1(dim * T), xt(dim * T), A(dim * dim), mu(dimE * T), C(dimE * dimE * T, 0.0),
        lambda(dim * dim, 0.0);
    for (int k = 0; k < dim * T; ++k) {
        xtp1[k] = 0.25 * ((k * 7) % 11) - 1.0;
        xt[k] = 0.125 * ((k * 5) % 13) - 0.75;
    }
    for (int k = 0; k < dim * dim; ++k) A[k] = 0.02 * ((k * 3) % 7) - 0.05;
    for (int k = 0; k < dimE * T; ++k) mu[k] = 0.5 * ((k * 11) % 5) - 1.0;
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < dimE; ++k) C[t * dimE * dimE + k * dimE + k] = 1.0;
    for (int k = 0; k < dim; ++k) lambda[k * dim + k] = 1.0;
    return {standin::doubleArray({dim, T}, xtp1),
            standin::doubleArray({dim, T}, xt),
            standin::doubleArray({dim, dim}, A),
            standin::doubleArray({dimE, T}, mu),
            standin::doubleArray({dimE, dimE, T}, C),
            standin::scalarOf(mxDOUBLE_CLASS, dim),
            standin::scalarOf(mxDOUBLE_CLASS, numLag),
            standin::doubleArray({dim, dim}, lambda),
            text("Method"),
            text("reference"),
            text("Threads"),
            standin::scalarOf(mxDOUBLE_CLASS, threads)};
}

bool check(bool holds, const char* what, std::string& failures) {
    if (!holds) failures += std::string(what) + "\n";
    return holds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvex_interrupt_run <module-file>\n");
        return 2;
    }
    std::string error;
    const StandinMexFunction entry = standin::loadMexFunction(argv[1], error);
    if (entry == nullptr) {
        std::fprintf(stderr, "tarvex_interrupt_run: %s\n", error.c_str());
        return 2;
    }
    std::string failures;
    for (const double threads : {1.0, 2.0}) {
        standin::CallReport report;
        long query = 3;
        for (;; query = 1) {
            standinInterruptAtQuery(query);
            report = standin::callModule(entry, inputs(12, 3, 4, threads), 1);
            if (standinInterruptPressed() || query == 1) break;
        }
        std::printf("threads %g: %s, pressed at question %ld of %ld\n", threads, report.result.id.c_str(), query,
                    standinInterruptQueries());
        check(report.result.id == "Tarvex:interrupted", "the call did not end in Tarvex:interrupted", failures);
        check(standinInterruptQueriesAfterPress() == 0, "the module asked again after the press", failures);
        check(standinInterruptTakenBack(), "the module did not take the press back", failures);
        check(report.leakedArrays == 0, "the interrupted call leaked arrays", failures);
        check(standinInterruptQueriesOffThread() == 0, "a worker thread asked the host", failures);
    }
    standinInterruptAtQuery(0);
    const standin::CallReport next = standin::callModule(entry, inputs(3, 3, 2, 1), 1);
    check(next.result.succeeded && next.leakedArrays == 0, "the next call failed", failures);
    if (!failures.empty()) {
        std::fprintf(stderr, "%s", failures.c_str());
        return 1;
    }
    std::printf("passed\n");
    return 0;
}
