// Fuzz target: arbitrary bytes as one call of Tarvex through the stand-in
// host (see gateway_call.h), some with Ctrl-C pending, some with warnings
// made errors. A call that ends in anything but outputs of the right shape or
// one of the module's errors, that warns out of turn, that leaks host arrays
// or alters its inputs, or whose workers ask the host or that leaves its
// Ctrl-C pending once interrupted, is reported and aborts; crashes, sanitizer
// reports and leaks are reported by the fuzzer's runtime.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzed_module.h"
#include "gateway_call.h"
#include "host_call.h"
#include "standin_ut.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tarvexfuzz::GatewayCall call = tarvexfuzz::decodeGatewayCall(data, size);
    standinInterruptAfter(call.pressCtrlC ? 0 : -1);
    standinWarningsAsErrors(call.warningsAsErrors ? 1 : 0);
    const standin::CallReport report = standin::callModule(tarvexfuzz::fuzzedModule(), call.inputs, call.nlhs);
    standinWarningsAsErrors(0);
    standinClearPrinted();  // 'Display', 'iter' of a fit
    std::string fault = tarvexfuzz::gatewayOutcomeFault(call, report);
    if (fault.empty() && standinInterruptQueriesOffThread() != 0) fault = "a worker thread asked the host";
    if (fault.empty() && report.result.id == "Tarvex:interrupted" && utIsInterruptPending())
        fault = "Ctrl-C still pending after the call it interrupted";
    if (!fault.empty()) {
        std::fprintf(stderr, "Tarvex gateway fault: %s\ncall: %sresult: %s\n", fault.c_str(),
                     tarvexfuzz::describeGatewayCall(call).c_str(), standin::describe(report.result).c_str());
        std::fflush(stderr);
        std::abort();
    }
    return 0;
}
