/*
 * Turns a message number, a drive entry and a few extra values into a complete dialog parameter
 * block. messageParams looks up the static row, lets the message's state override its heading and
 * body numbers, resolves these through detectorText and fills in the drive's values with fillText.
 * Afterwards it adds button captions, the check box text and the link. The table itself is
 * constant, so everything that depends on the situation is decided in messageParams.
 */
#include "media/drive-detector/core/MessageCatalogue.h"

#include "base/ByteOrder.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

namespace ff = folderfilter;

namespace {

using M = Message;
constexpr std::uint32_t kWindowTitle = 341;
constexpr std::uint32_t kRoamTitle = 359;
constexpr std::uint32_t kDontShowText = 108;

// Columns follow MessageRow: message, dialog, heading text, body text, default button,
// dontShowAgain, disablesYes, showDecrypt. Columns left out at the end take the struct's defaults.
// Rows are found by their message, so their order does not matter, except that the first one is
// messageRow's fallback.
const std::vector<MessageRow> kRows = {
    {M::RemoteDesktop, dlg::Info, 341, 156},
    {M::OfferPortableReader, dlg::YesNo, 154, 155, btn::Yes},
    {M::DecryptionPaused, dlg::PauseResume, 153, 152},
    {M::EncryptionPaused, dlg::PauseResume, 151, 150, 0, false, false, true},
    {M::ResumeConversion, dlg::YesNo, 147, 146, btn::Yes},
    {M::ConversionComplete, dlg::Info, 143, 142},
    {M::OptionsReset, dlg::Info, 140, 141},
    {M::EncryptionWillStart, dlg::YesNo, 139, 138, btn::Yes},
    {M::RequiredFileMode, dlg::YesNo, 127, 128, btn::No},
    {M::RequiredFullDisk, dlg::YesNo, 127, 128, btn::No},
    {M::RequiredEither, dlg::YesNo, 127, 128, btn::No},
    {M::DriveConnected, dlg::YesNo, 126, 157, btn::No, true, true},
    {M::ReadOnly, dlg::Info, 125, 124, 0, true},
    {M::Blocked, dlg::Info, 123, 122, 0, true},
    {M::ProtectedByPasswordAndKey, dlg::YesNo, 198, 121, btn::No, true, true},
    {M::EncryptionSetUp, dlg::Info, 120, 119},
    {M::BusNotSupported, dlg::Info, 210, 0},
    {M::FileSystemNotSupported, dlg::Info, 115, 116, 0, true},
    {M::NoFileSystem, dlg::Info, 114, 113},
    {M::KeyInfoCorrupt, dlg::Info, 112, 111},
    {M::DriveNotSupported, dlg::Info, 110, 107, 0, true},
    {M::UnableToRead, dlg::Link, 205, 204, 0, true},
    {M::EncryptedFoldersExist, dlg::Info, 203, 202},
    {M::LoginToDecrypt, dlg::Info, 182, 201},
    {M::LoginToDecryptAsk, dlg::YesNo, 182, 200, btn::Yes},
    {M::LoginToAccessAsk, dlg::YesNo, 198, 197, btn::Yes},
    {M::LoginToEncryptAsk, dlg::YesNoNever, 195, 194, btn::Yes},
    {M::KeyNotAvailable, dlg::Info, 192, 193},
    {M::DiskErrorWarning, dlg::YesNo, 190, 191, btn::No},
    {M::FilesOpen, dlg::Info, 189, 169},
    {M::NoSpaceForReader, dlg::Info, 187, 188},
    {M::NoSpaceForFileMode, dlg::Info, 187, 186},
    {M::SecureDirProblem, dlg::Info, 184, 168},
    {M::WriteProtected, dlg::Info, 185, 165},
    {M::DecryptWarning, dlg::YesNo, 182, 161, btn::No},
    {M::ReaderOutOfDate, dlg::YesNo, 180, 173, btn::No},
    // Removing full-disk encryption erases the drive: No is the default, as for file mode.
    {M::RemoveFullDisk, dlg::YesNo, 175, 160, btn::No},
    {M::ReaderRemoved, dlg::Info, 179, 172},
    {M::ReaderEnabled, dlg::Info, 178, 171},
    {M::ReaderPasswordChanged, dlg::Info, 177, 170},
    {M::EncryptionRemoved, dlg::Info, 176, 106},
    {M::RemoveFileEncryption, dlg::YesNo, 175, 105, btn::No},
    {M::VolumesOnOneDisk, dlg::Info, 117, 118},
};

// Reads the name up to its first zero byte or the end of the field, which is bounded by the offset
// of the next one, so a name that fills the field needs no terminator. Each byte becomes one
// UTF-16 unit.
std::u16string keyName(const DriveEntry& e)
{
    std::u16string text;
    const std::uint8_t* name = e.block.data() + ff::blockoff::keyName;
    for (std::size_t i = 0; i < ff::blockoff::tokenName - ff::blockoff::keyName && name[i] != 0; ++i)
        text.push_back(static_cast<char16_t>(name[i]));
    return text;
}

// Pads with zeros to `width` digits: 0x1A2B with width 8 gives 00001A2B. A wider value is not cut.
std::u16string hex(std::uint32_t value, int width)
{
    return platform::formatWide(u"%0*X", width, value);
}

} // namespace

const std::vector<MessageRow>& messageCatalogue()
{
    return kRows;
}

const MessageRow& messageRow(Message message)
{
    for (const MessageRow& row : kRows)
        if (row.message == message)
            return row;
    // A message without a row gets the first row, so the returned reference is valid for any
    // input.
    return kRows.front();
}

// Copies the format and replaces each placeholder by the next value, in order. "%c: (%s)" with E
// and Backup gives "E: (Backup)". Inserted values are not scanned again, so a label such as "%s"
// appears as it is.
std::u16string fillText(std::u16string_view format, const std::vector<std::u16string>& values)
{
    std::u16string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign that ends the format has nothing after it to inspect and is copied as
        // text.
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == u'%') {
            out.push_back(u'%');
            i = j;
            continue;
        }
        // Skips a width such as the 08 in %08X; it has no effect here, so values must arrive
        // already formatted.
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9')
            ++j;
        if (j < format.size() &&
            (format[j] == u'c' || format[j] == u's' || format[j] == u'S' || format[j] == u'd' || format[j] == u'X')) {
            // A placeholder without a value left is replaced by nothing, and the count still moves
            // on.
            if (next < values.size())
                out += values[next];
            ++next;
            i = j;
            continue;
        }
        // Not a known placeholder: only the percent sign is copied, and the loop carries on with
        // the character after it, so "50% off" stays whole.
        out.push_back(format[i]);
    }
    return out;
}

MessageParams messageParams(Message message, const DriveEntry& e, const MessageValues& v)
{
    const MessageRow& row = messageRow(message);
    MessageParams p;
    p.dialog = row.dialog;
    p.title = detectorText(message == M::RemoteDesktop ? kRoamTitle : kWindowTitle);
    const std::u16string letter(1, static_cast<char16_t>(e.letter));
    std::uint32_t heading = row.heading;
    std::uint32_t body = row.body;
    switch (message) {
    case M::ResumeConversion:
        // The table holds the texts for encrypting; a decrypting drive swaps both numbers.
        heading = v.decrypting ? 149 : 147;
        body = v.decrypting ? 148 : 146;
        break;
    case M::ConversionComplete:
        heading = v.decrypting ? 145 : 143;
        body = v.decrypting ? 144 : 142;
        break;
    case M::RequiredFileMode:
    case M::RequiredFullDisk:
    case M::RequiredEither:
        // The row's 128 holds only while the policy blocks unencrypted drives. A file-mode request
        // made by the user overrides either choice, so that test has to come second.
        body = (v.policyWord & policy::UnencryptedBlocked) != 0 ? 128 : 129;
        if (message == M::RequiredFileMode && e.requestedByUser)
            body = 332;
        break;
    default:
        break;
    }
    // The first placeholder of a heading receives the drive letter, the second the label.
    p.heading = fillText(detectorText(heading), {letter, e.label});
    switch (message) {
    case M::FileSystemNotSupported:
        p.body = fillText(detectorText(body), {e.fileSystem});
        break;
    case M::ProtectedByPasswordAndKey:
    case M::KeyNotAvailable:
        // Three values in fixed order: key name, key id in 8 hex digits, sub id in 4.
        p.body = fillText(detectorText(body), {keyName(e), hex(loadLe32(e.block.data() + ff::blockoff::keyId), 8),
                                               hex(loadLe16(e.block.data() + ff::blockoff::subId), 4)});
        break;
    case M::NoSpaceForReader:
    case M::NoSpaceForFileMode:
        p.body = fillText(detectorText(body), {platform::formatWide(u"%lld", static_cast<long long>(v.missingBytes))});
        break;
    case M::BusNotSupported:
        // The row's body number is 0 because the body is built here from the bus name.
        p.body = v.busName + u" - " + detectorText(txt::DeviceNotSupported);
        break;
    case M::VolumesOnOneDisk: {
        p.body = detectorText(body);
        // Bit 0 stands for A, so a mask of 0x30 adds the lines E: and F:.
        for (unsigned i = 0; i < kDriveCount; ++i)
            if ((v.letterMask & (1u << i)) != 0)
                p.body += platform::formatWide(u"    %c:\n", static_cast<int>('A' + i));
        // Limits the whole body, text and drive list together, to 511 characters.
        if (p.body.size() > 511)
            p.body.resize(511);
        break;
    }
    default:
        p.body = detectorText(body);
        break;
    }
    if (row.dontShowAgain)
        p.checkText = detectorText(kDontShowText);
    p.yes = detectorText(342);
    p.no = detectorText(343);
    p.never = detectorText(344);
    if (message == M::DiskErrorWarning) {
        // Replaces the captions loaded just above, so this block must stay after them.
        p.yes = u"&Continue";
        p.no = u"&Quit";
    }
    if (message == M::UnableToRead) {
        // The help page; an installation that names none shows no link.
        p.linkAddress = detectorResources().findString(360).value_or(u"");
        p.linkText = detectorText(206);
    }
    p.defaultButton = row.defaultButton;
    p.disableButton = row.disablesYes ? btn::Yes : 0;
    p.showDecrypt = row.showDecrypt;
    return p;
}

} // namespace zxp::rdd
