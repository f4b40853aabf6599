/*
 * Turns header data already read from encrypted files or from one encrypted folder into the text
 * and control states of the encryption page. The work has two stages: summarizeFiles or
 * summarizeFolder builds an EncryptionPageRecord, and encryptionPageView turns that record into
 * what each control shows. The stages share nothing but the record, whose folderPage flag picks
 * the wording and the controls. hideOptionToApply goes the other way, from the box's state back to
 * a value to write.
 */
#include "desktop/shell/EncryptionPage.h"

#include "desktop/shell/InfoTip.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"
#include "ui/resources/Format.h"

#include <cstdio>
#include <tuple>

namespace zxp::shell {

namespace {

// Tuples compare field by field from the left, so the year decides first and the milliseconds
// last. The day of the week is left out because it follows from the date and would upset the
// order.
auto order(const win::SYSTEMTIME& t)
{
    return std::make_tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

bool sameIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97); other characters must match
    // exactly, whatever the locale.
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Only exactly 1 takes the singular text, so a count of 0 reads as a plural.
std::u16string counted(std::uint32_t one, std::uint32_t several, std::uint32_t n)
{
    return ui::res::formatText(text(n == 1 ? one : several), {static_cast<std::uint64_t>(n)});
}

} // namespace

// Works in one pass. The first readable key file sets the reference key, the algorithm and the key
// name, and later key files are only compared with it. Password files add to the count, size and
// times but leave the key fields alone.
EncryptionPageRecord summarizeFiles(const std::vector<HeaderRead>& headers, std::uint32_t others,
                                    const KeyNameLookup& keyName)
{
    EncryptionPageRecord r;
    r.other = others;
    bool keySeen = false;
    bool timeSeen = false;
    std::uint32_t refKeyId = 0;
    std::uint16_t refKeySubId = 0;
    for (const HeaderRead& h : headers) {
        if (h.status != 0) {
            ++r.other;
            continue;
        }
        ++r.encrypted;
        r.totalSize += h.plainSize;
        if (h.password) {
            r.passwordSeen = true;
            r.encryptionType = text(txt::PasswordType);
            // Both branches test for the other kind, so a selection is found to be mixed whichever
            // kind comes first.
            if (keySeen)
                r.mixed = true;
        } else {
            r.encryptionType = text(txt::KeyType);
            char serial[16];
            // Eight and four hex digits, zero-padded: key 0x1A2B with sub-key 3 gives
            // "00001A2B0003". With the terminator that is 13 of the 16 bytes.
            std::snprintf(serial, sizeof serial, "%08X%04X", unsigned(h.keyId), unsigned(h.keySubId));
            r.keySerial = platform::toUtf16Lossy(serial);
            r.keyId = h.keyId;
            r.keySubId = h.keySubId;
            if (!keySeen) {
                keySeen = true;
                refKeyId = h.keyId;
                refKeySubId = h.keySubId;
                r.algorithm = h.algorithm;
                // The lookup may be an empty function, which counts as a key without a known name.
                const auto name = keyName ? keyName(h.keyId, h.keySubId) : std::nullopt;
                r.keyName = name ? *name : text(txt::UnknownKey);
            } else {
                if (h.keyId != refKeyId || h.keySubId != refKeySubId)
                    r.variousKeys = true;
                if (!sameIgnoringCase(h.algorithm, r.algorithm))
                    r.variousAlgorithms = true;
            }
            if (r.passwordSeen)
                r.mixed = true;
        }
        // Without timeSeen the zeroed firstTime would sort before every real time and never be
        // replaced.
        if (!timeSeen || order(h.time) < order(r.firstTime))
            r.firstTime = h.time;
        if (!timeSeen || order(h.time) > order(r.lastTime))
            r.lastTime = h.time;
        timeSeen = true;
    }
    r.total = r.encrypted + r.other;
    return r;
}

EncryptionPageRecord summarizeFolder(const std::filesystem::path& folder, const FolderRead& read, bool loggedIn,
                                     const KeyNameLookup& keyName)
{
    EncryptionPageRecord r;
    r.folderPage = true;
    r.folder = folder;
    r.encrypted = 1;
    r.total = 1;
    r.keyId = read.keyId;
    r.keySubId = read.keySubId;
    r.algorithm = read.algorithm;
    r.encryptionType = text(txt::KeyType);
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X%04X", unsigned(read.keyId), unsigned(read.keySubId));
    r.keySerial = platform::toUtf16Lossy(serial);
    r.hideFlags = read.hidden ? hide::Hidden : hide::Shown;
    if (!loggedIn)
        r.hideFlags |= hide::Locked;
    // The lookup is asked only when logged in, so a missing name means either no login or a
    // key-file without the key. The two cases are told apart by keyMissing below.
    const auto name = loggedIn && keyName ? keyName(read.keyId, read.keySubId) : std::nullopt;
    r.keyName = name ? *name : text(txt::UnknownKey);
    if (!name) {
        // Adds to the shown or hidden bit rather than replacing it: a hidden folder without its
        // key gets 0x80000001, so the box is ticked but cannot be changed.
        r.hideFlags |= hide::Locked;
        r.keyMissing = loggedIn;
    }
    // Markers keep the time in UTC; the page shows the user's local time.
    const auto point = platform::timePointFromUtcSystemTime(read.time);
    const auto local = point ? platform::localSystemTime(*point) : std::nullopt;
    // A time that cannot be converted is shown as stored, in UTC.
    r.firstTime = r.lastTime = local ? *local : read.time;
    return r;
}

std::optional<int> hideOptionToApply(int boxState)
{
    if (boxState == ui::BST_CHECKED)
        return 1;
    if (boxState == ui::BST_UNCHECKED)
        return 0;
    return std::nullopt;
}

EncryptionPageView encryptionPageView(const EncryptionPageRecord& r)
{
    EncryptionPageView v;
    const std::u16string encrypted = r.folderPage ? counted(txt::EncryptedFolder, txt::EncryptedFolders, r.encrypted)
                                                  : counted(txt::EncryptedFile, txt::EncryptedFiles, r.encrypted);
    const std::u16string other = r.folderPage ? counted(txt::OtherFolder, txt::OtherFolders, r.other)
                                              : counted(txt::OtherFile, txt::OtherFiles, r.other);
    if (r.encrypted != 0 && r.other != 0) {
        v.firstCount = encrypted;
        v.secondCount = other;
    } else {
        // With one kind only, its count moves up to the first line and the second stays empty. An
        // empty selection shows the count of 0 others.
        v.firstCount = r.encrypted != 0 ? encrypted : other;
    }
    if (r.mixed) {
        v.type = text(txt::MixedType);
    } else {
        v.type = r.encryptionType;
        // A mixed selection keeps the default of true, since its key files still have details to
        // show.
        v.keyDetails = !r.passwordSeen;
    }
    v.keyName = r.variousKeys ? text(txt::VariousKeys) : r.keyName;
    v.keySerial = r.variousKeys ? text(txt::VariousKeys) : r.keySerial;
    v.algorithm = r.variousAlgorithms ? text(txt::VariousAlgorithms) : r.algorithm;
    if (r.encrypted < 2)
        v.encryptedOn = formatTipTime(r.firstTime);
    else
        v.encryptedOn = text(txt::Between) + u" " + formatTipTime(r.firstTime) + u"\n" + text(txt::And) + u" " +
                        formatTipTime(r.lastTime);
    if (r.folderPage) {
        v.hideBox = true;
        // Hidden is tested first and wins if both bits are set. With neither bit the state is
        // undecided, and only then does the box take three states.
        v.hideState = r.hideFlags & hide::Hidden  ? ui::BST_CHECKED
                      : r.hideFlags & hide::Shown ? ui::BST_UNCHECKED
                                                  : ui::BST_INDETERMINATE;
        v.hideTristate = v.hideState == ui::BST_INDETERMINATE;
        v.hideEnabled = (r.hideFlags & hide::Locked) == 0;
        v.warning = r.keyMissing;
        return v;
    }
    v.size = formatByteSize(r.totalSize);
    if (r.encrypted > 1)
        v.size += u" " + text(txt::Combined);
    return v;
}

} // namespace zxp::shell
