// Fuzz target: arbitrary bytes as one call of Tarvex through the stand-in
// host (see gateway_call.h). A call that ends in anything but outputs of
// the right shape or one of the module's errors, or that leaks host arrays
// or alters its inputs, is reported and aborts; crashes, sanitizer reports
// and leaks are reported by the fuzzer's runtime.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzed_module.h"
#include "gateway_call.h"
#include "host_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tarvexfuzz::GatewayCall call = tarvexfuzz::decodeGatewayCall(data, size);
    const standin::CallReport report = standin::callModule(tarvexfuzz::fuzzedModule(), call.inputs, call.nlhs);
    standinClearPrinted();  // 'Display', 'iter' of a fit
    const std::string fault = tarvexfuzz::gatewayOutcomeFault(call, report);
    if (!fault.empty()) {
        std::fprintf(stderr, "Tarvex gateway fault: %s\ncall: %sresult: %s\n", fault.c_str(),
                     tarvexfuzz::describeGatewayCall(call).c_str(), standin::describe(report.result).c_str());
        std::fflush(stderr);
        std::abort();
    }
    return 0;
}
