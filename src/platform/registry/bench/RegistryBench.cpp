// How long the common registry calls take on one process's reused hive connection.
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

#include <benchmark/benchmark.h>

using namespace zxp::win;
using zxp::platform::RegistryKey;

namespace {

// Never the real user's hives.
zxp::testing::ScopedTestEnvironment g_env;

// Makes the key on first use and opens it after that. The handle leaves by move or elision, as
// RegistryKey cannot be copied, and closes with the caller's object; the key itself stays in the
// hive, which is what the callers that drop the result rely on.
RegistryKey settingsKey()
{
    RegistryKey k;
    k.create(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings", KEY_ALL_ACCESS);
    return k;
}

void SetDword(benchmark::State& state)
{
    RegistryKey k = settingsKey();
    // Counting up makes each write store a number other than the one before.
    std::uint32_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(k.writeDword(u"InactivityTime", ++i));
}
BENCHMARK(SetDword);

void QueryDword(benchmark::State& state)
{
    RegistryKey k = settingsKey();
    // Stored ahead of the loop, so that the timed query finds a four-byte value to copy out.
    k.writeDword(u"InactivityTime", 30);
    for (auto _ : state) {
        // `size` goes in as the buffer's room and comes back as the bytes stored, so it is set
        // afresh on every pass.
        DWORD v = 0, size = sizeof v, type = 0;
        benchmark::DoNotOptimize(
            RegQueryValueExW(k.handle(), u"InactivityTime", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size));
    }
}
BENCHMARK(QueryDword);

void OpenAndCloseKey(benchmark::State& state)
{
    // The temporary closes at the end of this statement; only the key in the hive is wanted here.
    settingsKey();
    for (auto _ : state) {
        HKEY h = nullptr;
        benchmark::DoNotOptimize(
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings", 0, KEY_READ, &h));
        // Closing is inside the timed loop, so the figure is for the pair and no handles pile up.
        RegCloseKey(h);
    }
}
BENCHMARK(OpenAndCloseKey);

void CreateExistingKey(benchmark::State& state)
{
    // Made beforehand, so even the first timed pass meets an existing key.
    settingsKey();
    for (auto _ : state) {
        HKEY h = nullptr;
        benchmark::DoNotOptimize(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings", 0, nullptr,
                                                 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
        RegCloseKey(h);
    }
}
BENCHMARK(CreateExistingKey);

void EnumerateHundredValues(benchmark::State& state)
{
    RegistryKey k;
    k.create(HKEY_CURRENT_USER, u"Software\\Bench\\Many");
    // Two digits give each value its own name: i = 37 makes '3' from 37 / 10 and '7' from 37 % 10,
    // so v37 holds 37.
    for (int i = 0; i < 100; ++i)
        k.writeDword(u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i / 10)) +
                         std::u16string(1, static_cast<char16_t>(u'0' + i % 10)),
                     static_cast<std::uint32_t>(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(k.valueNames());
}
BENCHMARK(EnumerateHundredValues);

} // namespace
