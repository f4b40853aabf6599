// Replays the fuzz target without libFuzzer, so that the target and its seeds run in every test
// run: each corpus file once, and each hand-made seed (*.bin) once more for every byte replaced in
// turn by NUL, 1, 0xFF and its value with the top bit flipped (cut UTF-8, stray bytes).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
            if (entry.path().extension() != ".bin")
                continue;
            for (std::uint8_t& byte : input) {
                const std::uint8_t kept = byte;
                for (std::uint8_t v :
                     {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(kept ^ 0x80)}) {
                    byte = v;
                    LLVMFuzzerTestOneInput(input.data(), input.size());
                    ++runs;
                }
                byte = kept;
            }
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs == 0 ? 1 : 0;
}
