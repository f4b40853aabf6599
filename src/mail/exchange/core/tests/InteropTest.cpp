// The extension's codecs against the message-and-file library, both ways, with the real token
// library and its agent: a logged-in key-file with an AES and a Blowfish key.
#include "InteropFixture.h"

#include "file-api/ArmouredMessage.h"
#include "file-api/CoreCrypto.h"

using namespace zxp::exch;
using namespace zxp::exch::testing;

namespace {

// Each case goes through both directions, extension to library and then library to extension. A
// mistake that writer and reader of one side share would not show in a round trip within that
// side.
TEST_F(InteropTest, MessagesPassBothWays)
{
    const Digest password = digestOf(u"mail password");
    struct Case
    {
        const char* name;
        std::string text;
        bool byPassword;
    };
    // The library's text calls take UTF-16, so the UTF-8 cases also cover the conversion; the last
    // one starts with a character that needs a surrogate pair. The literal is split before the "e"
    // because a hexadecimal escape would otherwise take it as another digit.
    const Case cases[] = {
        {"ASCII by key", "Hello,\r\nthe meeting moves to Friday.\r\n", false},
        {"UTF-8 by key",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC 100, \xE6\x97\xA5\xE6\x9C\xAC\r\n",
         false},
        {"ASCII by password", std::string(70000, 'q') + "end", true},
        {"UTF-8 by password", "\xF0\x9F\x94\x91 key", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyUseRecord use = c.byPassword ? passwordUse(password) : keyUse(0);

        std::string armoured;
        ASSERT_EQ(EncodeBlock(c.text, false, &use, 0, armoured), 0u);
        EXPECT_EQ(libDecrypt(armoured, c.byPassword ? &password : nullptr), c.text);

        const std::string fromLibrary = libEncrypt(c.text, c.byPassword ? &password : nullptr, 0);
        // The answer is set in every case, but only a password message may ask for it: one prompt
        // there, none for a key. The list is cleared at the end of each pass so that the count
        // covers one case.
        scripted.password = password;
        zxp::SecureBuffer plain;
        ASSERT_EQ(DecodeText(nullptr, fromLibrary, false, nullptr, false, plain), 0u);
        EXPECT_EQ(text(plain), c.text);
        EXPECT_EQ(scripted.passwordPrompts.size(), c.byPassword ? 1u : 0u);
        scripted.passwordPrompts.clear();
    }
}

TEST_F(InteropTest, TheViewerFlagTravelsBothWays)
{
    const KeyUseRecord use = keyUse(1);
    std::string armoured;
    ASSERT_EQ(EncodeBlock("for your eyes", true, &use, 0, armoured), 0u);
    // The library refuses with a status of its own when the viewer is forbidden, which shows that
    // it found the flag the extension wrote.
    EXPECT_EQ(libDecryptStatus(armoured, nullptr, ZXPMAF_MSG_NEVER_VIEWER), zxp::codes::messagefile::ViewerRequested);

    const std::string fromLibrary = libEncrypt("only in the viewer", nullptr, ZXPMAF_MSG_FORCE_VIEWER);
    zxp::SecureBuffer plain;
    // A status other than 0 does not mean that there is no plaintext here: the text is delivered
    // along with ViewerRequired, so the caller can hand it to the viewer.
    EXPECT_EQ(DecodeText(nullptr, fromLibrary, false, nullptr, false, plain), code::ViewerRequired);
    EXPECT_EQ(text(plain), "only in the viewer");
}

TEST_F(InteropTest, TheMessageKeyChoiceNamesItsKeyInTheHeader)
{
    // The message key from the token, as the key picker leaves it: slot 2 holds the Blowfish key.
    state().tokenSerial = s_serial;
    // This choice is part of the extension's shared state. It is reset before use and again at the
    // end, so that no other test encrypts with it.
    KeyChoice& choice = state().messageKey;
    choice.reset();
    choice.setKeyChosen(true);
    choice.setSlot(2);
    // Only the slot, the chosen flag and the serial in the state are set beforehand. The token
    // serial, algorithm and key id checked below are filled in from the key-file.
    ASSERT_TRUE(FillKeyChoice(choice));
    EXPECT_EQ(choice.tokenSerial(), s_serial);
    EXPECT_EQ(choice.algorithm(), 3u) << "Blowfish";
    EXPECT_EQ(choice.keyId(), s_keys[1].keyId);

    std::string armoured;
    // Without a record of the caller's own, EncodeBlock takes the key from the message choice in
    // the state.
    ASSERT_EQ(EncodeBlock("from the choice", false, nullptr, 0, armoured), 0u);
    EXPECT_EQ(libDecrypt(armoured, nullptr), "from the choice");
    std::vector<std::uint8_t> ref;
    // Header field 128 holds the fourteen bytes of the key reference exactly as KeyChoice::keyRef
    // builds them, so the two can be compared byte by byte.
    ASSERT_EQ(ReadArmouredHeaderField(armoured, 128, ref), 0u);
    const MessageKeyRef chosen = choice.keyRef();
    EXPECT_EQ(ref, std::vector<std::uint8_t>(chosen.bytes.begin(), chosen.bytes.end()));

    // A caller's own record is named in the header, not the message choice (which says Blowfish).
    const KeyUseRecord aes = keyUse(0);
    ASSERT_EQ(EncodeBlock("from the record", false, &aes, 0, armoured), 0u);
    ASSERT_EQ(ReadArmouredHeaderField(armoured, 128, ref), 0u);
    EXPECT_EQ(ref[0], 9) << "AES";
    // The key id follows the algorithm (4 bytes), the attribute (4) and the sub-id (2), hence
    // offset 10.
    EXPECT_EQ(zxp::loadLe32(ref.data() + 10), s_keys[0].keyId);
    std::vector<std::uint8_t> token;
    ASSERT_EQ(ReadArmouredHeaderField(armoured, 32, token), 0u);
    // Field 32 names the token, not the key. Both keys lie in the same key-file, so it matches the
    // token id of the choice although the message used the other key.
    EXPECT_EQ(token, std::vector<std::uint8_t>(choice.tokenId().begin(), choice.tokenId().end()));
    EXPECT_EQ(libDecrypt(armoured, nullptr), "from the record");
    choice.reset();
}

TEST_F(InteropTest, FilesPassBothWaysAtEverySize)
{
    // The sizes sit on both sides of likely block limits: 65535 and 65536 differ by one byte,
    // 1310700 is exactly 20 times 65535, and 1310701 adds a single byte to that. The last is 5
    // MiB.
    const std::size_t sizes[] = {1, 65535, 65536, 1310700, 1310701, 5u << 20};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size);
        const fs::path plain = dir() / "plain.bin";
        writeAll(plain, content);

        // From the second size on, all the targets exist from the pass before, so each writer and
        // reader has to replace an existing file.
        const fs::path ours = dir() / "ours.zxp";
        ASSERT_EQ(writeWithKey(plain, ours, 0), 0u);
        const fs::path back = dir() / "back.bin";
        ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(ours).c_str(), w(back).c_str(), nullptr), 0u);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on failure,
        // which can be megabytes of binary data.
        EXPECT_TRUE(readAll(back) == content);

        const fs::path theirs = dir() / "theirs.zxp";
        // The library encrypts with the Blowfish key while the extension used the AES key above,
        // so each pass covers both ciphers, one in each direction.
        EncryptionParams params{38, 0, 1, s_keys[1].keyId, s_keys[1].keySubId, {}};
        ASSERT_EQ(ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(plain).c_str(), w(theirs).c_str(), &params), 0u);
        const fs::path again = dir() / "again.bin";
        ASSERT_EQ(ReadEncryptedFile(theirs, again), 0u);
        EXPECT_TRUE(readAll(again) == content);
    }

    // An empty file is nothing to encrypt for either.
    const fs::path empty = dir() / "empty.bin";
    writeAll(empty, "");
    // Both sides refuse an empty source, each with its own status code, so the two codes cannot be
    // compared with each other.
    EXPECT_EQ(writeWithKey(empty, dir() / "empty.zxp", 0), code::NothingToProcess);
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
    EXPECT_EQ(ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(empty).c_str(), w(dir() / "e.zxp").c_str(), &params),
              zxp::codes::messagefile::SourceEmpty);
}

TEST_F(InteropTest, PasswordFilesPassBothWays)
{
    const Digest password = digestOf(u"file password");
    const std::string content = pattern(100000);
    const fs::path plain = dir() / "plain.bin";
    writeAll(plain, content);

    const fs::path ours = dir() / "ours.zxp";
    std::array<std::uint8_t, 6> tokenId{};
    // kPasswordSlot takes the place of a slot number and makes the writer use the digest; the key
    // reference is passed empty.
    ASSERT_EQ(WriteEncryptedFile(plain, ours, tokenId, MessageKeyRef(), kPasswordSlot, password, 0, nullptr), 0u);
    const fs::path back = dir() / "back.bin";
    ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(ours).c_str(), w(back).c_str(), password.data()), 0u);
    EXPECT_TRUE(readAll(back) == content);

    const fs::path theirs = dir() / "theirs.zxp";
    EncryptionParams params{38, 0, 0, 0, 0, {}};
    std::copy(password.begin(), password.end(), params.passphraseDigest);
    ASSERT_EQ(ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(plain).c_str(), w(theirs).c_str(), &params), 0u);
    // The library was handed the digest directly, but the extension has to ask for it. Exactly one
    // prompt, with the wording for files, must result.
    scripted.password = password;
    ASSERT_EQ(ReadEncryptedFile(theirs, dir() / "again.bin"), 0u);
    EXPECT_TRUE(readAll(dir() / "again.bin") == content);
    ASSERT_EQ(scripted.passwordPrompts.size(), 1u);
    EXPECT_EQ(scripted.passwordPrompts[0], u"Enter password for this file.");

    // A wrong password is named as such; the partial target is the caller's to delete.
    scripted.password = digestOf(u"not it");
    EXPECT_EQ(ReadEncryptedFile(theirs, dir() / "wrong.bin"), code::WrongPassword);
    EXPECT_TRUE(fs::exists(dir() / "wrong.bin"));
    // Without a scripted password the prompt counts as cancelled, which has a status of its own
    // and must not be taken for a wrong password.
    scripted.password.reset();
    EXPECT_EQ(ReadEncryptedFile(theirs, dir() / "cancel.bin"), code::PasswordCancelled);
}

TEST_F(InteropTest, TheLibrarysGoldenMessageAndFileRead)
{
    // Round trips would still pass if writer and reader changed together. These stored files do
    // not change with the code, so they show when older data can no longer be read.
    const fs::path data = ZXP_MAF_TEST_DATA;
    scripted.password = digestOf(u"golden passphrase");
    ASSERT_EQ(ReadEncryptedFile(data / "golden.txt.zxp", dir() / "golden.txt"), 0u);
    const std::string golden = readAll(dir() / "golden.txt");
    EXPECT_EQ(golden.size(), 70000u);
    EXPECT_TRUE(golden.starts_with("Line 0 of the Zentrox+ golden file.\n"));

    zxp::SecureBuffer plain;
    // The password set for the file also opens the message, so it must stay in place between the
    // two reads.
    ASSERT_EQ(DecodeText(nullptr, readAll(data / "golden-message.txt"), false, nullptr, false, plain), 0u);
    EXPECT_EQ(text(plain), "Zentrox+ golden message: \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC.\r\n");
}

} // namespace
