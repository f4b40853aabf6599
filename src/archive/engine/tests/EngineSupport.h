#pragma once
// What the engine tests share: a counting stand-in cipher, file helpers and the signature patch.
#include "archive/engine/ArchiveEngine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zxp::archive::testing {

// XORs each stored byte with a function of its offset, so it is its own inverse, as the real
// cipher is; records every call and can fail on the call numbered `failAt` (1-based).
class CountingCipher : public BufferCipher
{
public:
    struct Call
    {
        std::uint32_t length;
        std::uint64_t offset;
    };
    std::vector<Call> calls;
    std::size_t failAt = 0;
    std::uint32_t perCall = 1;

    std::uint32_t buffersPerCall() const override { return perCall; }

    std::uint32_t transform(const ZpkKeyContext& key, std::uint8_t* data, std::uint32_t length,
                            std::uint64_t offset) override
    {
        calls.push_back({length, offset});
        if (failAt != 0 && calls.size() == failAt)
            return 0xC0000001;
        for (std::uint32_t i = 0; i < length; ++i)
            data[i] ^= static_cast<std::uint8_t>((offset + i) * 131 + key.iv[0]);
        return 0;
    }
};

inline ZpkKeyContext testKey()
{
    ZpkKeyContext k;
    k.tokenContext[0] = 1;
    k.keyContext[0] = 2;
    k.iv[0] = 0x5A;
    return k;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t s = seed;
    for (auto& b : v) {
        s = s * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(s >> 16);
    }
    return v;
}

// Adds one member from memory; the whole member is dropped again when anything fails.
void addMember(ArchiveEngine& engine, const std::string& name, const std::vector<std::uint8_t>& data, int level,
               const ZpkKeyContext* key = nullptr, std::size_t piece = 100000);
std::vector<std::uint8_t> readMember(ArchiveEngine& engine, std::size_t index, const ZpkKeyContext* key = nullptr);

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Walks the records and swaps the two signature bytes: "ZX" → "PK" or back. False when a record
// does not parse.
bool patchSignatures(std::vector<std::uint8_t>& archive, bool toPk);
// Runs a command (argv, no shell) with a time limit; its exit status and output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
bool haveProgram(const std::string& name);

} // namespace zxp::archive::testing
