// Writes the fuzzers' seeds: files and messages made with the fuzzers' own cipher and keys, in the
// shapes each fuzz target reads. Run: zxpmaf_fuzz_seeds <fuzz/corpus folder>.
#include "FuzzSetup.h"

#include "file-api/ArmouredMessage.h"
#include "file-api/EncryptedFile.h"
#include "file-api/Scramble.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace zxp::maf;
using namespace zxp::maf::fuzz;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBanner = "Encrypted with Zentrox+. https://www.zentrox.com/mail-encryption";

// Creates the folders above the path first, because an ofstream does not make missing folders.
// Binary mode keeps line feeds in the seed from being translated on platforms that do so.
void put(const fs::path& p, const std::vector<std::uint8_t>& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> withMode(std::uint8_t mode, std::string_view rest)
{
    std::vector<std::uint8_t> v{mode};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// Encrypts `size` bytes of the repeating alphabet from memory to memory. A failure ends the
// program, so no seed is written from an incomplete file.
std::vector<std::uint8_t> encryptedFile(const KeyChoice& key, std::size_t size)
{
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i)
        plain[i] = static_cast<std::uint8_t>('a' + i % 26);
    MemoryFileForFuzz source(plain);
    MemoryFileForFuzz target;
    if (WriteEncryptedFile(source, static_cast<std::uint32_t>(size), target, key, fuzzCrypto()) != 0)
        std::exit(1);
    return target.data;
}

std::string message(const KeyChoice& key, std::string_view plain, bool forceViewer = false)
{
    std::string m;
    if (EncodeArmouredMessage(key, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, forceViewer,
                              kBanner, fuzzCrypto(), m) != 0)
        std::exit(1);
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];

    for (const auto& [name, key] : {std::pair{"token", fuzzTokenKey()}, std::pair{"passphrase", fuzzPassphrase()}}) {
        const std::vector<std::uint8_t> file = encryptedFile(key, 100);
        // A first byte of 0 is an even mode, so the file target takes the rest as the encrypted
        // file itself.
        std::vector<std::uint8_t> raw{0};
        raw.insert(raw.end(), file.begin(), file.end());
        put(root / "file" / (std::string(name) + ".bin"), raw);

        // The same file as the sealing mode takes it: plain header and unchained body.
        std::vector<std::uint8_t> plain(file.begin() + kOuterHeaderSize, file.end());
        // The file target's seal() scrambles the header, chains the body and builds its own outer
        // header. Both steps are therefore undone here and the outer header is left out.
        headerUnscramble(std::span(plain).first(kEncHeaderSize));
        BodyChain().reverse(std::span(plain).subspan(kEncHeaderSize));
        // Mode 1 selects sealing; the offset bytes 0, 0 and the XOR value 0 then leave the sealed
        // file unchanged.
        std::vector<std::uint8_t> sealed{1, 0, 0, 0};
        sealed.insert(sealed.end(), plain.begin(), plain.end());
        put(root / "file" / (std::string(name) + "-sealed.bin"), sealed);
    }

    const std::string byKey = message(fuzzTokenKey(), "Meet me at noon.\r\nBring the papers.");
    const std::string byPassphrase = message(fuzzPassphrase(), "ok", true);
    std::string quoted = "Bob wrote:\r\n> ";
    for (char c : byPassphrase) {
        quoted.push_back(c);
        if (c == '\n')
            quoted += "> ";
    }
    put(root / "message" / "token.bin", withMode(0, byKey));
    put(root / "message" / "quoted.bin", withMode(0, quoted));
    // Large: replayed as it is, without the one-byte variants of the smaller seeds.
    put(root / "message" / "two-messages", withMode(0x10 << 1, byKey + "\r\n" + byPassphrase));
    // 0x1B sets bits 0x01, 0x02, 0x08 and 0x10: round trip, passphrase key, re-wrap, quote. The
    // width byte 0x31 is 49, so lines are cut at 1 + 49 % 90 = 50.
    put(root / "message" / "roundtrip.bin", withMode(0x1B, std::string("\x31", 1) + "a line\nanother line\n"));
    // 0xF7 sets every bit but 0x08, so nothing is re-wrapped and the width byte 7 has no effect.
    // The text "x" is quoted, reduced to LF and encrypted a second time.
    put(root / "message" / "nested.bin", withMode(0xF7, std::string("\x07", 1) + "x"));

    // The base64 target reads its whole input as text, so 'Z' is no mode here but the first
    // character: "Zm9vYmFy", a line break and a space, then two padded groups.
    put(root / "base64" / "text.bin", withMode('Z', "m9vYmFy\r\n Zm8=Zg=="));
    put(root / "base64" / "broken.bin", withMode('Z', "m9-vY"));
    return 0;
}
