// The extension's encrypted-file reader under any file: outer header, lengths, key header and both
// digests are checked from the bytes alone, with nobody logged in, so no key is ever used. A file
// that passes them must be one whose lengths agree.
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchServices.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

class NoToken : public zxp::exch::ExtensionServices
{
public:
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) override
    {
        serial = 0;
        loggedIn = false;
        return 0;
    }
    std::uint32_t enterPassword(WindowHandle, std::u16string_view, std::span<std::uint8_t, 20>) override
    {
        return 0x401C000A;
    }
};

// A private folder for the input and output, removed when the run ends.
struct Scratch
{
    Scratch()
    {
        std::string t = (std::filesystem::temp_directory_path() / "zxpexch-fuzz-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr)
            std::abort();
        folder = t;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
};

std::filesystem::path scratch()
{
    static const Scratch s;
    return s.folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::exch;
    static NoToken services;
    setServices(&services);
    const std::filesystem::path source = scratch() / "input.zxp";
    const std::filesystem::path target = scratch() / "output.bin";
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const std::uint32_t status = ReadEncryptedFile(source, target);
    // Only a file that passed every check gets as far as asking for its key.
    if ((status == 0xC021000E || status == 0x80210006) && (size < 246 || !HasEncryptedFileSignature(source)))
        std::abort();
    if (status == 0)
        std::abort();
    return 0;
}
