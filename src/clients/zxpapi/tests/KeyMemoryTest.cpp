// Key schedules live only in pages that are locked and left out of dumps: after keys are made and
// used, no other readable mapping of the process holds the key, in the byte order a schedule keeps
// it or with its words turned round.
#include "clients/zxpapi/LockedMemory.h"
#include "clients/zxpapi/Transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace zxp::zxpapi;

namespace {

struct Mapping
{
    std::uintptr_t start = 0, end = 0;
    std::string name;
};

// Readable mappings whose pages a core dump would carry.
std::vector<Mapping> dumpableMappings()
{
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping current;
    bool readable = false;
    while (std::getline(smaps, line)) {
        if (line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            std::string flag;
            bool dontDump = false;
            while (flags >> flag)
                dontDump = dontDump || flag == "dd";
            if (readable && !dontDump)
                out.push_back(current);
            continue;
        }
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space ||
            line.find_first_not_of("0123456789abcdef") != dash)
            continue;
        current.start = std::stoull(line.substr(0, dash), nullptr, 16);
        current.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        readable = line.size() > space + 1 && line[space + 1] == 'r';
        const auto slash = line.find_first_of("/[");
        current.name = slash == std::string::npos ? "" : line.substr(slash);
    }
    return out;
}

// Where, outside locked dump-free pages, any of the needles appears; empty when nowhere.
std::string findOutsideLockedPages(const std::vector<LockedBuffer>& needles)
{
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return "cannot read /proc/self/mem";
    std::string found;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (const Mapping& m : dumpableMappings()) {
        if (m.name == "[vvar]" || m.name == "[vsyscall]" || m.name.rfind("[vvar", 0) == 0)
            continue;
        const std::size_t overlap = 64;
        for (std::uintptr_t at = m.start; at < m.end && found.empty();) {
            const std::size_t want = std::min<std::uintptr_t>(chunk.size(), m.end - at);
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            for (const auto& needle : needles) {
                const auto hit =
                    std::search(chunk.begin(), chunk.begin() + got, needle.data(), needle.data() + needle.size());
                if (hit != chunk.begin() + got) {
                    std::ostringstream where;
                    where << std::hex << (at + static_cast<std::uintptr_t>(hit - chunk.begin())) << " in "
                          << (m.name.empty() ? "an anonymous mapping" : m.name);
                    found = where.str();
                }
            }
            at += static_cast<std::size_t>(got) > overlap && static_cast<std::size_t>(got) == want
                      ? static_cast<std::size_t>(got) - overlap
                      : static_cast<std::size_t>(got);
        }
        if (!found.empty())
            break;
    }
    ::close(mem);
    return found;
}

// The key as it is, and with every 4-byte word reversed (a schedule kept in big-endian words). Kept in
// locked pages themselves, so that the search does not find its own needles.
std::vector<LockedBuffer> keyForms(const std::uint8_t* key, std::size_t size)
{
    std::vector<LockedBuffer> forms;
    forms.emplace_back(key, size);
    forms.emplace_back(key, size);
    for (std::size_t i = 0; i + 4 <= size; i += 4)
        std::reverse(forms[1].data() + i, forms[1].data() + i + 4);
    return forms;
}

LockedBuffer randomKey()
{
    LockedBuffer key(kKeyMaterialSize);
    std::random_device rd;
    for (std::size_t i = 0; i < key.size(); ++i)
        key.data()[i] = static_cast<std::uint8_t>(rd());
    return key;
}

// An AES schedule begins with the key itself. (Blowfish mixes its key into its tables, and 3DES keeps
// subkeys, so neither shows its key this way; both keep their schedules inside the locked object.)
TEST(KeyMemory, AesKeySchedulesStayInLockedPages)
{
    LockedBuffer key = randomKey();
    auto stream =
        KeyStream::create(Algorithm::Aes, std::span<const std::uint8_t, kKeyMaterialSize>(key.data(), key.size()));
    ASSERT_NE(stream, nullptr);
    std::array<std::uint8_t, kIvSize> iv{};
    std::vector<std::uint8_t> data(4096, 0x5A);
    ASSERT_TRUE(stream->apply(IvView(iv), 3, data.data(), data.data(), data.size()));
    EXPECT_EQ(findOutsideLockedPages(keyForms(key.data(), key.size())), "");
}

// What the client's passphrase cache keeps for each digest and IV (in a locked entry of its own).
TEST(KeyMemory, PassphraseKeyStreamsStayInLockedPages)
{
    LockedBuffer material = randomKey();
    const DigestView digest(material.data(), kDigestSize);
    std::array<std::uint8_t, kIvSize> iv{};
    iv[0] = 7;
    auto stream = passphraseKeyStream(digest, IvView(iv));
    ASSERT_NE(stream, nullptr);
    std::vector<std::uint8_t> data(100, 1);
    ASSERT_TRUE(stream->apply(IvView(iv), 0, data.data(), data.data(), data.size()));
    const LockedBuffer key = derivePassphraseKey(digest, IvView(iv));
    EXPECT_EQ(findOutsideLockedPages(keyForms(key.data(), key.size())), "");
}

} // namespace
