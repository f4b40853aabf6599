/*
 * Converts file names to the UTF-16 path block and back without losing a byte. The sender runs
 * pathToBlockText on each path and encodePathBlock on the results; shredPathsFromBlock undoes both
 * with decodePathBlock and blockTextToPath, then drops relative paths and the roots to be left
 * out. The two text functions must change together, as both rely on the same escape range for
 * stray bytes.
 */
#include "desktop/shredder/PathBlock.h"

#include "base/ByteOrder.h"

#include <sys/stat.h>

namespace zxp::shredder {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t utf8SequenceAt(const std::string& s, std::size_t i, char32_t& cp)
{
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms and surrogates are refused because they would not come back as the same
    // bytes. C0 AF would decode to 2F and return as one byte; ED B2 80 would give U+DC80, which
    // blockTextToPath takes for the escaped byte 80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::u16string pathToBlockText(const std::filesystem::path& path)
{
    const std::string& s = path.native();
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8SequenceAt(s, i, cp);
        if (len == 0) {
            // Bytes below 0x80 are valid alone, so the unit made here lies in DC80 to DCFF: byte
            // E9 becomes DCE9. Only one byte is skipped, so a valid sequence right after it is
            // still found.
            out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(s[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves F600 here, which splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::filesystem::path blockTextToPath(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Pairs are tested first, since a low half can fall in the escape range: D83D DCA9 is
        // U+1F4A9, not a stray byte A9.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00)); // an escaped byte
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            appendUtf8(out, 0xFFFD); // a lone surrogate nobody of ours wrote
        } else {
            appendUtf8(out, c);
        }
    }
    return std::filesystem::path(std::move(out));
}

std::vector<std::uint8_t> encodePathBlock(std::span<const std::u16string> paths)
{
    // One terminator per path is counted, and the closing one adds the last 2 bytes: "a" and "bc"
    // give 5 units and 12 bytes. An empty path must not be passed, as decodePathBlock would take
    // it for the end of the list.
    std::size_t chars = 0;
    for (const auto& p : paths)
        chars += p.size() + 1;
    std::vector<std::uint8_t> block(2 * chars + 2, 0);
    std::size_t at = 0;
    for (const auto& p : paths) {
        for (char16_t c : p) {
            storeLe16(block.data() + at, c);
            at += 2;
        }
        at += 2; // the terminator is already zero
    }
    return block;
}

std::vector<std::u16string> decodePathBlock(std::span<const std::uint8_t> block)
{
    std::vector<std::u16string> out;
    std::u16string current;
    for (std::size_t at = 0; at + 1 < block.size(); at += 2) {
        const char16_t c = loadLe16(block.data() + at);
        if (c != 0) {
            current.push_back(c);
            continue;
        }
        if (current.empty())
            return out;
        out.push_back(std::move(current));
        // A moved-from string has no promised content, so it is emptied before the next path.
        current.clear();
    }
    return out; // no closing empty string: the unterminated rest is dropped
}

std::vector<std::filesystem::path> shredPathsFromBlock(std::span<const std::uint8_t> block,
                                                       const EncryptedFolderCheck& isEncryptedFolder)
{
    std::vector<std::filesystem::path> out;
    for (const auto& s : decodePathBlock(block)) {
        std::filesystem::path path = blockTextToPath(s);
        // A relative path would depend on the working directory of the receiving program, so it is
        // dropped.
        if (path.is_absolute() && !isRootLeftOut(path, isEncryptedFolder))
            out.push_back(std::move(path));
    }
    return out;
}

bool isRootLeftOut(const std::filesystem::path& path, const EncryptedFolderCheck& isEncryptedFolder)
{
    return isFileSystemRoot(path) && !(isEncryptedFolder && isEncryptedFolder(path));
}

bool isFileSystemRoot(const std::filesystem::path& path)
{
    struct stat self
    {};
    struct stat parent
    {};
    // lstat does not follow a final link, so a link to a mount point is no root.
    if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return false;
    if (::lstat((path / "..").c_str(), &parent) != 0)
        return false;
    // The parent of "/" is itself, so the inode matches; a mount point such as a separate /home
    // differs from its parent in device.
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

} // namespace zxp::shredder
