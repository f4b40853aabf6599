/*
 * Splits and builds Maildir file names, and packs a folder and unique name into an entry
 * identifier and back. plainText underlies the checks on both file and folder names. Going back
 * from the text form takes binFromHex and then parseEntryId, which checks both halves again before
 * returning them. The only state kept between calls is the atomic counter in newUniqueName.
 */
#include "mail/host/MaildirName.h"

#include "base/HexDigits.h"
#include "platform/sys/Random.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <unistd.h>

namespace zxp::mail {
namespace {

bool plainText(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the control test;
        // the cast lets UTF-8 names through.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '/';
    });
}

} // namespace

std::optional<MaildirName> parseMaildirName(std::string_view fileName)
{
    if (fileName.empty() || fileName.front() == '.' || fileName.size() > 255 || !plainText(fileName))
        return std::nullopt;
    MaildirName out;
    const std::size_t colon = fileName.find(':');
    // Without a colon the whole name is the unique part and hasInfo stays false, which
    // parseEntryId relies on.
    if (colon == std::string_view::npos) {
        out.unique = std::string(fileName);
        return out;
    }
    const std::string_view info = fileName.substr(colon + 1);
    // A colon in first place would leave the unique part empty.
    if (colon == 0 || info.substr(0, 2) != "2,")
        return std::nullopt;
    out.unique = std::string(fileName.substr(0, colon));
    out.flags = normaliseFlags(info.substr(2));
    out.hasInfo = true;
    return out;
}

std::string normaliseFlags(std::string_view flags)
{
    std::string out(flags);
    std::sort(out.begin(), out.end());
    // std::unique drops only neighbouring repeats, so the sort must come first: "SFS" becomes
    // "FSS", then "FS".
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string composeMaildirName(std::string_view unique, std::string_view flags)
{
    // The info part is written even without flags: "abc" and "" give "abc:2,", which parses back
    // with hasInfo true.
    return std::string(unique) + ":2," + normaliseFlags(flags);
}

bool hasFlag(std::string_view flags, char flag)
{
    return flags.find(flag) != std::string_view::npos;
}

std::string newUniqueName()
{
    // Shared by all threads, so two calls in the same microsecond of one process still get
    // different Q parts.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    std::uint32_t random = 0;
    (void)platform::fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the text ends in
    // a null even if a long name is cut.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::snprintf(host, sizeof host, "localhost");
    std::string hostText;
    // A raw '/' would split the path, and a raw ':' would be taken by parseMaildirName as the
    // start of the info part.
    for (const char* p = host; *p != '\0'; ++p) {
        if (*p == '/')
            hostText += "\\057";
        else if (*p == ':')
            hostText += "\\072";
        else
            hostText += *p;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "%lld.M%lldP%dQ%lluR%08x.", static_cast<long long>(seconds.count()),
                  static_cast<long long>(micros.count()), static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(++counter), random);
    return buf + hostText;
}

std::uint32_t messageFlags(std::string_view maildirFlags, bool inDrafts, bool hasAttachments)
{
    // Other flag letters have no effect: "FS" outside Drafts with attachments gives 0x01 | 0x10 =
    // 0x11.
    std::uint32_t flags = 0;
    if (hasFlag(maildirFlags, 'S'))
        flags |= 0x01;
    if (inDrafts || hasFlag(maildirFlags, 'D'))
        flags |= 0x08;
    if (hasAttachments)
        flags |= 0x10;
    return flags;
}

std::vector<std::uint8_t> entryIdBytes(std::string_view folder, std::string_view unique)
{
    // The first '/' marks the split when reading back, so the folder must not contain one;
    // isValidFolderName rules that out.
    std::vector<std::uint8_t> out(folder.begin(), folder.end());
    out.push_back('/');
    out.insert(out.end(), unique.begin(), unique.end());
    return out;
}

std::string hexFromBin(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += hexDigitChar(b >> 4, true);
        out += hexDigitChar(b, true);
    }
    return out;
}

std::string entryIdHex(std::string_view folder, std::string_view unique)
{
    // For example, "Inbox" and "a" give "496E626F782F61", where 2F is the slash.
    return hexFromBin(entryIdBytes(folder, unique));
}

std::optional<std::vector<std::uint8_t>> binFromHex(std::string_view hex)
{
    // Each byte takes two digits, so an odd length can't be decoded, and halving it would silently
    // drop the last digit.
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    if (!decodeHexBytes(hex.data(), out.data(), out.size()))
        return std::nullopt;
    return out;
}

bool isValidFolderName(std::string_view name)
{
    // The empty test must come first, since front() and back() need at least one character.
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.' || !plainText(name))
        return false;
    // Two dots in a row mean an empty component, as in "Work..Projects"; dots at either end were
    // refused above.
    return name.find("..") == std::string_view::npos;
}

std::optional<EntryIdParts> parseEntryId(const std::vector<std::uint8_t>& bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    EntryIdParts out{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    if (!isValidFolderName(out.folder))
        return std::nullopt;
    const auto name = parseMaildirName(out.unique);
    // A name with flags is refused because flags change by renaming, and an identifier holding
    // them would stop matching. A second '/' has already failed in parseMaildirName.
    if (!name || name->hasInfo)
        return std::nullopt;
    return out;
}

} // namespace zxp::mail
