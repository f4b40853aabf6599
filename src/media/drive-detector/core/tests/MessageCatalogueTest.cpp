// Every message of the catalogue put together for a drive.
#include "media/drive-detector/core/MessageCatalogue.h"

#include <gtest/gtest.h>

#include "base/ByteOrder.h"

namespace zxp::rdd {
namespace {

namespace ff = folderfilter;

// The label carries printf directives and the block a key name, id and sub id, so a text that
// treated drive values as a format string would show it. Key id 0x1234ABCD with sub id 7 must come
// out as 1234ABCD0007.
DriveEntry stick()
{
    DriveEntry e;
    e.letter = 'E';
    e.label = u"STICK %s %n";
    e.fileSystem = u"exFAT";
    const char name[] = "Team key";
    // Eight letters are copied, without the literal's terminating NUL.
    std::copy(name, name + 8, e.block.begin() + ff::blockoff::keyName);
    storeLe32(e.block.data() + ff::blockoff::keyId, 0x1234ABCD);
    storeLe16(e.block.data() + ff::blockoff::subId, 7);
    return e;
}

TEST(MessageCatalogue, EveryRowHasItsTextsAndButtons)
{
    const DriveEntry e = stick();
    // Walking the table itself means that a row added to the catalogue is checked here without
    // touching the test; the trace names the row that failed.
    for (const MessageRow& row : messageCatalogue()) {
        SCOPED_TRACE(static_cast<int>(row.message));
        const MessageParams p = messageParams(row.message, e, {});
        EXPECT_EQ(p.dialog, row.dialog);
        EXPECT_FALSE(p.heading.empty());
        EXPECT_FALSE(p.body.empty());
        EXPECT_EQ(p.title,
                  row.message == Message::RemoteDesktop ? u"Zentrox+ Roam" : u"Zentrox+ Removable Media Encryption");
        // A check box text is present exactly when the row may be silenced.
        EXPECT_EQ(p.checkText.empty(), !row.dontShowAgain);
        // Rows marked disablesYes must name Yes as the button to disable; the others must give 0.
        EXPECT_EQ(p.disableButton, row.disablesYes ? btn::Yes : 0u);
        // Questions that destroy or expose data never default to Yes.
        if (row.message == Message::RemoveFullDisk || row.message == Message::RemoveFileEncryption ||
            row.message == Message::DecryptWarning) {
            EXPECT_EQ(p.defaultButton, btn::No);
        }
    }
}

TEST(MessageCatalogue, ValuesOfTheDriveGoInAsText)
{
    const DriveEntry e = stick();
    // A label holding format directives stays as it is.
    EXPECT_EQ(messageParams(Message::Blocked, e).heading, u"Access to Drive E: (STICK %s %n) is blocked");
    EXPECT_EQ(messageParams(Message::FileSystemNotSupported, e).body,
              u"The drive uses the 'exFAT' File System which is not supported");
    const std::u16string key = messageParams(Message::KeyNotAvailable, e).body;
    EXPECT_NE(key.find(u"Team key"), std::u16string::npos);
    EXPECT_NE(key.find(u"1234ABCD0007"), std::u16string::npos);
    EXPECT_EQ(messageParams(Message::ResumeConversion, e, {.decrypting = true}).heading,
              u"Resume Decryption for Drive E: (STICK %s %n)");
    // The bus name replaces the whole subject of the text, so neither letter nor label appears.
    EXPECT_EQ(messageParams(Message::BusNotSupported, e, {.busName = u"BusTypeSD"}).body,
              u"BusTypeSD - Device Not Supported");
    EXPECT_NE(messageParams(Message::NoSpaceForFileMode, e, {.missingBytes = 4096}).body.find(u"4096 bytes"),
              std::u16string::npos);
    // Bit 0 of the mask is A, so bits 4 and 6 stand for E and G. Each letter gets its own line,
    // indented by four blanks and in rising order.
    const std::u16string volumes =
        messageParams(Message::VolumesOnOneDisk, e, {.letterMask = (1u << 4) | (1u << 6)}).body;
    EXPECT_NE(volumes.find(u"    E:\n    G:\n"), std::u16string::npos);
    EXPECT_EQ(messageParams(Message::RequiredEither, e, {.policyWord = 0x15}).body.find(u"blocked") !=
                  std::u16string::npos,
              true);
    // A copy is changed, because the checks below still need the entry as it was, not asked for by
    // the user.
    DriveEntry asked = e;
    asked.requestedByUser = true;
    EXPECT_EQ(messageParams(Message::RequiredFileMode, asked).body,
              u"The drive needs to be setup for encryption before it can be used\n\nSetup for Encryption Now?");
    const MessageParams disk = messageParams(Message::DiskErrorWarning, e);
    EXPECT_EQ(disk.yes, u"&Continue");
    EXPECT_EQ(disk.no, u"&Quit");
    // Decrypting is offered only where an encryption was paused; with a paused decryption the
    // choice would be pointless.
    EXPECT_TRUE(messageParams(Message::EncryptionPaused, e).showDecrypt);
    EXPECT_FALSE(messageParams(Message::DecryptionPaused, e).showDecrypt);
}

} // namespace
} // namespace zxp::rdd
