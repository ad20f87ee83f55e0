// The call driver's table of engines: one entry per method, and every
// engine's steps on the call's workers (callSteps) give the bytes of its steps
// on one thread, which computeCall returns, on any number of workers.
#include "engine_test_support.h"

#include <set>

#include "call.h"

namespace tarvex_test {
namespace {

TEST(CallEngines, OneEntryPerMethod) {
    std::set<int> methods;
    for (const tarvex::CallEngine& engine : tarvex::callEngines()) {
        EXPECT_TRUE(methods.insert(static_cast<int>(engine.method)).second) << engine.name << " twice";
        EXPECT_EQ(&tarvex::callEngine(engine.method), &engine);
    }
    EXPECT_EQ(methods, (std::set<int>{static_cast<int>(tarvex::Method::exact), static_cast<int>(tarvex::Method::reference),
                                      static_cast<int>(tarvex::Method::adjoint)}));
}

TEST(CallEngines, StepsOnTheCallsWorkersGiveTheBytesOfOneThread) {
    std::mt19937_64 rng(90);
    const Model model = randomModel(rng, 3, 3, false);
    StepData data = randomSteps(rng, 3, 3, 23);
    data.xt[4 * 3 + 1] = kQuietNaNPayload;  // a step that takes the non-finite paths
    const size_t values = data.T * 9;
    for (const tarvex::CallEngine& engine : tarvex::callEngines()) {
        SCOPED_TRACE(engine.name);
        std::vector<double> one(values), call(values);
        {
            tarvex::CallWorkers single(1, nullptr);
            engine.plan(callModel(model), single)->steps(stepArrays(data), 0, data.T, one.data(), nullptr);
        }
        tarvex::computeCall(engine.method, callModel(model), stepArrays(data), call.data(), nullptr, 1);
        EXPECT_TRUE(sameBytes(call, one)) << "computeCall";
        for (const unsigned workers : {2u, 5u, 64u}) {
            std::vector<double> got(values, -1.0);
            tarvex::CallWorkers callWorkers(workers, nullptr);
            engine.plan(callModel(model), callWorkers)->callSteps(stepArrays(data), got.data(), callWorkers);
            EXPECT_TRUE(sameBytes(got, one)) << workers << " workers";
        }
    }
}

}  // namespace
}  // namespace tarvex_test
