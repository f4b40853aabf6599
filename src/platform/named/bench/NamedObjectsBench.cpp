// Costs of the named-object calls; the session folder is a temporary one, never the user's.
#include "platform/named/NamedObjects.h"
#include "testing/TestEnvironment.h"

#include <benchmark/benchmark.h>

using namespace zxp::win;

namespace {

void mutexWaitRelease(benchmark::State& state)
{
    zxp::testing::ScopedTestEnvironment env;
    zxp::platform::NamedMutex m;
    if (m.create(u"bench") != ERROR_SUCCESS)
        state.SkipWithError("no mutex");
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.wait(INFINITE));
        benchmark::DoNotOptimize(m.release());
    }
}
BENCHMARK(mutexWaitRelease);

// What a launcher's existence test costs: open with no rights, no handle kept.
void existenceTest(benchmark::State& state)
{
    zxp::testing::ScopedTestEnvironment env;
    zxp::platform::NamedMutex held;
    if (held.create(u"{E7C2DF07-A4D5-4BAB-BFC6-6CF38CEBED13}") != ERROR_SUCCESS)
        state.SkipWithError("no mutex");
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenMutexW(0, FALSE, u"{E7C2DF07-A4D5-4BAB-BFC6-6CF38CEBED13}"));
}
BENCHMARK(existenceTest);

void createAndClose(benchmark::State& state)
{
    zxp::testing::ScopedTestEnvironment env;
    for (auto _ : state)
        CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"ZXPShred_Invoke_Wait_Event"));
}
BENCHMARK(createAndClose);

} // namespace
