// Feeds untrusted encrypted files to the reader, with the in-process cipher. Input: a mode byte,
// then
//   mode even: the file itself;
//   mode odd:  212 bytes of a plain key header and a body, sealed here into a file with correct
//              scrambles and digests (so the reader's work after its checks is reached), then
//              one byte at the offset given by the next two bytes XORed with the byte after them.
// Whatever the file says, the reader must not crash, must not read or write out of bounds, and a
// file it accepts must decrypt to exactly the header's plain size.
#include "FuzzSetup.h"

#include "file-api/EncryptedFile.h"
#include "file-api/Scramble.h"

#include <cstring>

using namespace zxp::maf;
using namespace zxp::maf::fuzz;

namespace {

std::vector<std::uint8_t> seal(const std::uint8_t* data, std::size_t size, FakeCryptoForFuzz& crypto)
{
    ZxpEncHeader header;
    std::memcpy(header.bytes.data(), data, std::min(size, kEncHeaderSize));
    const std::size_t bodySize = size > kEncHeaderSize ? size - kEncHeaderSize : 0;
    std::vector<std::uint8_t> body(data + std::min(size, kEncHeaderSize), data + size);

    std::uint32_t status = 0;
    crypto.digest(std::span(header.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), header.headerDigest());
    auto bodyDigest = crypto.startDigest(status);
    bodyDigest->add(body);
    bodyDigest->finish(header.bodyDigest());

    EncryptedFileOuterHeader outer;
    outer.setMagic();
    outer.setKind(kFileKind);
    outer.setLength(static_cast<std::uint32_t>(bodySize + kEncHeaderSize));
    auto fileDigest = crypto.startDigest(status);
    fileDigest->add(header.bytes);
    fileDigest->add(body);
    fileDigest->finish(outer.fileDigest());
    outer.scramble();
    headerScramble(header.bytes);
    BodyChain().forward(body);

    std::vector<std::uint8_t> file;
    file.reserve(outer.bytes.size() + header.bytes.size() + body.size());
    file.insert(file.end(), outer.bytes.begin(), outer.bytes.end());
    file.insert(file.end(), header.bytes.begin(), header.bytes.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1 + kMaxFuzzFile)
        return 0;
    FakeCryptoForFuzz& crypto = fuzzCrypto();
    std::vector<std::uint8_t> file;
    if ((data[0] & 1) == 0) {
        file.assign(data + 1, data + size);
    } else {
        if (size < 4)
            return 0;
        file = seal(data + 4, size - 4, crypto);
        const std::size_t at = (data[1] | (data[2] << 8)) % file.size();
        file[at] ^= data[3];
    }

    MemoryFileForFuzz source(file);
    ZxpEncHeader header;
    if (ReadEncryptedFileHeaders(source, file.size(), header, crypto) == 0) {
        KeyChoice key = fuzzPassphrase();
        const bool keyed = header.passphraseKeyed() || ResolveHeaderKey(header, kFuzzSerial, crypto, key) == 0;
        if (keyed && CheckKey(header, key, crypto) == 0) {
            MemoryFileForFuzz target;
            const std::uint32_t s = DecryptEncryptedFileBody(source, header, target, key, crypto);
            if (s == 0 && target.data.size() != header.plainSize())
                __builtin_trap();
            if (s != 0 && header.plainSize() != 0)
                __builtin_trap();
        }
    }
    MemoryFileForFuzz again(file);
    ZxpEncHeader info;
    (void)ReadEncryptedFileInfo(again, info, crypto);
    return 0;
}
