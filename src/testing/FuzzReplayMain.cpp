// Runs the fuzz target without libFuzzer: every file of the corpus once, and for each hand-made seed
// (named *.bin; the rest are inputs a fuzzing run kept) every byte of it replaced in turn by a few
// telling values. Built with any compiler, so the target and its seeds stay
// checked in the ordinary test run; coverage-guided fuzzing needs the Clang build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    // Targets that reach the registry or the device links must not touch the real machine's state.
    zxp::testing::ScopedTestEnvironment env;
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<std::uint8_t> seed = zxp::testing::readRestAs(in);
            LLVMFuzzerTestOneInput(seed.data(), seed.size());
            ++runs;
            if (entry.path().extension() != ".bin")
                continue;
            for (std::size_t at = 0; at < seed.size(); ++at) {
                const std::uint8_t original = seed[at];
                for (std::uint8_t value : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(0xFF),
                                           static_cast<std::uint8_t>(original ^ 0x80)}) {
                    seed[at] = value;
                    LLVMFuzzerTestOneInput(seed.data(), seed.size());
                    ++runs;
                }
                seed[at] = original;
            }
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs == 0 ? 1 : 0;
}
