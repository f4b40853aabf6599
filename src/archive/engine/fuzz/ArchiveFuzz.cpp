// The readers of what other people's archives hold, under crafted bytes: the first byte picks the
// reader. 0: the central directory (open) and every member through the member reader with a
// stand-in cipher; 1: the key reference in the comment; 2: a member key record. Nothing may crash,
// hang or read outside its input; refusals are ZipException or FileException.
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/KeyRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace {

class XorCipher : public zxp::archive::BufferCipher
{
public:
    std::uint32_t transform(const zxp::archive::ZpkKeyContext&, std::uint8_t* data, std::uint32_t length,
                            std::uint64_t offset) override
    {
        for (std::uint32_t i = 0; i < length; ++i)
            data[i] ^= static_cast<std::uint8_t>(offset + i);
        return 0;
    }
};

void readArchive(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::archive;
    const int fd = ::memfd_create("zxp-archive-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return;
    }
    XorCipher cipher;
    ArchiveEngine engine(cipher);
    try {
        engine.open("/proc/self/fd/" + std::to_string(fd), OpenMode::ReadOnly);
        ArchiveKeyRef ref;
        (void)ReadArchiveKeyRef(engine, ref);
        for (std::size_t i = 0; i < engine.memberCount() && i < 64; ++i) {
            (void)readMemberRecord(engine.member(i).extra);
            ZpkKeyContext key;
            key.tokenContext[0] = key.keyContext[0] = 1;
            engine.setKeyContext(key);
            std::vector<std::uint8_t> out;
            try {
                (void)engine.extractToMemory(i, out);
            } catch (const ZipException&) {
                engine.closeMember(true);
            }
            if (out.size() > engine.member(i).uncompressedSize)
                std::abort(); // never more than the member says it holds
        }
    } catch (const ZipException&) {
    } catch (const FileException&) {
    }
    engine.close(CloseMode::AfterException);
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::archive;
    if (size < 1)
        return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 3) {
    case 0:
        readArchive(body, length);
        break;
    case 1: {
        ArchiveKeyRef ref;
        const std::uint32_t r = decodeArchiveKeyRef(std::string_view(reinterpret_cast<const char*>(body), length), ref);
        if (r != 0 && r != kKeyRefNone && r != kKeyRefInvalid)
            std::abort();
        if (r == 0 && ref.keyName[16] != 0)
            std::abort();
        break;
    }
    default: {
        const auto record = readMemberRecord({body, length});
        if (record && record->recordSize != length)
            std::abort();
        break;
    }
    }
    return 0;
}
