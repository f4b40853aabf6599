// The extension's decoder on what mail does to messages (quoting, several and nested blocks,
// damage), its header queries and its attachment decisions, with the real token agent.
#include "InteropFixture.h"

#include "base/scramble/ByteChain.h"
#include "file-api/Base64.h"
#include "file-api/EncFormat.h"
#include "file-api/Scramble.h"

#include <functional>

using namespace zxp::exch;
using namespace zxp::exch::testing;

namespace {

// Sends messages and files through the extension's encoder and decoder and checks the exact text
// and status that come back. Many cases encode a block, alter it by hand and decode it again;
// withHeader rebuilds a block around a changed key header, so that a field can be tested behind a
// digest that still fits. `scripted` plays the user: its answers are set before a decode, and the
// questions it records show whether anyone was asked. The attachment test works through the shared
// state() and resets its key choice at the end.
constexpr std::string_view kBegin = "------ZXP BEGIN MSG------";
constexpr std::string_view kEnd = "-------ZXP END MSG-------";

// Every line of the text with a prefix before it, as a mail program quotes a reply.
std::string quoteLines(std::string_view text, std::string_view prefix)
{
    std::string out;
    std::size_t start = 0;
    // The prefix also goes before the last piece, even an empty one: "a\r\nb" becomes "> a\r\n>
    // b", and a text that ends in a line break ends in a bare prefix.
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        out.append(prefix);
        out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return out;
        out.append("\r\n");
        start = end + 2;
    }
}

// The block again with its key header changed: the header's digest is recomputed (filtered or
// not) unless `keepDigest`.
std::string withHeader(const std::string& block, const std::function<void(zxp::maf::ZxpEncHeader&)>& change,
                       bool filteredDigest, bool keepDigest = false)
{
    // The base64 run lies between the blank line after the banner and the line break before the
    // end marker.
    const std::size_t bodyStart = block.find("\r\n\r\n") + 4;
    const std::size_t bodyEnd = block.find(std::string("\r\n") + std::string(kEnd));
    std::string run = block.substr(bodyStart, bodyEnd - bodyStart);
    // The line breaks have to go first, so that the header's characters are contiguous.
    StripWhitespace(run);
    zxp::SecureBuffer bytes;
    std::size_t length = 0;
    // The 212 header bytes encode to 284 characters of their own: 70 full groups of three bytes
    // and a last group of two with padding. The ciphertext starts after them, so the header can be
    // replaced without touching it.
    EXPECT_EQ(zxp::maf::Base64DecodeAlloc(std::string_view(run).substr(0, 284), bytes, length), 0u);
    zxp::maf::ZxpEncHeader header;
    std::copy_n(bytes.data(), 212, header.bytes.begin());
    // Fields are readable only once unscrambled. The change, the digest and the scrambling must
    // then follow in this order, since the digest is taken over the changed, unscrambled bytes.
    zxp::maf::headerUnscramble(header.bytes);
    change(header);
    if (!keepDigest) {
        // The digest covers the first 172 bytes, so a change to any of them without this step
        // leaves a digest that no longer fits.
        EXPECT_TRUE(TextDigest(std::span(header.bytes).first<172>(), filteredDigest, header.headerDigest()));
    }
    zxp::maf::headerScramble(header.bytes);
    std::string headerText(284, '\0');
    zxp::maf::base64EncodeTo(header.bytes, headerText.data());
    run.replace(0, 284, headerText);
    // The run is wrapped at 50 characters again and set between the untouched banner and end
    // marker.
    return block.substr(0, bodyStart) + WrapLines(run, 50) + block.substr(bodyEnd);
}

// Encodes with the fixture's key 0 and decodes without naming a key, so the decoder has to find it
// from the block's own header. Tests that need another key or a password call the codec directly.
class CodecCasesTest : public InteropTest
{
protected:
    std::string encode(std::string_view plain)
    {
        const KeyUseRecord use = keyUse(0);
        std::string armoured;
        EXPECT_EQ(EncodeBlock(plain, false, &use, 0, armoured), 0u);
        return armoured;
    }
    std::uint32_t decode(std::string_view armoured, std::string& plain, bool takePartial = false)
    {
        zxp::SecureBuffer out;
        const std::uint32_t s = DecodeText(nullptr, armoured, takePartial, nullptr, false, out);
        // Copied whatever the status is, so after a failure `plain` holds only what the decoder
        // left in its buffer.
        plain = text(out);
        return s;
    }
};

TEST_F(CodecCasesTest, QuotedBlocksDecodeQuoted)
{
    const std::string block = encode("line one\r\nline two");
    const std::string reply = "On Monday you wrote:\r\n" + quoteLines(block, "> ") + "\r\n> \r\nThanks";
    std::string plain;
    ASSERT_EQ(decode(reply, plain), 0u);
    // The decoded lines take over the block's quote prefix, after a line that holds the prefix
    // alone. The expected text also fixes the line ends: the last decoded line ends in a bare \n,
    // the others in \r\n.
    EXPECT_EQ(plain, "On Monday you wrote:\r\n> \r\n> line one\r\n> line two\n> \r\n> \r\nThanks");

    // The same key header, quoted or not.
    zxp::maf::ZxpEncHeader plainHeader;
    zxp::maf::ZxpEncHeader quotedHeader;
    ASSERT_TRUE(ReadArmouredHeader(block, plainHeader));
    ASSERT_TRUE(ReadArmouredHeader(reply, quotedHeader));
    // The quote prefix must be taken off before the base64 is read, or these bytes would differ.
    EXPECT_EQ(plainHeader.bytes, quotedHeader.bytes);

    // A block whose marker line starts the text with the prefix.
    ASSERT_EQ(decode(quoteLines(block, "> "), plain), 0u);
    EXPECT_EQ(plain, "> \r\n> line one\r\n> line two\n> ");
}

TEST_F(CodecCasesTest, EveryBlockOfATextIsDecoded)
{
    const std::string a = encode("first secret");
    const std::string b = encode("second secret");
    std::string plain;
    ASSERT_EQ(decode("Intro\r\n" + a + "\r\nmiddle\r\n" + b + "\r\nOutro", plain), 0u);
    // A block that follows other text comes out with an extra line break before its plaintext. One
    // that starts the text does not, as the "kept" case below shows.
    EXPECT_EQ(plain, "Intro\r\n\r\nfirst secret\r\nmiddle\r\n\r\nsecond secret\r\nOutro");

    // A block inside another block's plaintext comes out in the next round.
    const std::string outer = encode("Outer text\r\n" + encode("inner secret"));
    ASSERT_EQ(decode(outer, plain), 0u);
    EXPECT_EQ(plain, "Outer text\r\n\r\ninner secret");
    EXPECT_TRUE(scripted.questions.empty());
}

TEST_F(CodecCasesTest, ALaterFailureKeepsWhatWasDecrypted)
{
    const std::string a = encode("kept");
    std::string b = encode("damaged");
    b[b.size() - kEnd.size() - 5] ^= 0x01; // a ciphertext character: the body digest fails
    const std::string both = a + "\r\n" + b;
    std::string plain;

    // With takePartial set, the failure after a success is accepted silently: status 0, the first
    // block decrypted and the damaged one left armoured in the text.
    ASSERT_EQ(decode(both, plain, true), 0u);
    EXPECT_TRUE(plain.starts_with("kept\r\n------ZXP BEGIN MSG------"));
    EXPECT_TRUE(scripted.questions.empty());

    // Without takePartial the user decides. A refusal returns the damaged block's own error, and
    // consent returns 0 with the partial text.
    scripted.answers = {false};
    EXPECT_EQ(decode(both, plain), code::IntegrityFailed);
    scripted.answers = {true};
    EXPECT_EQ(decode(both, plain), 0u);
    EXPECT_TRUE(plain.starts_with("kept\r\n"));
    EXPECT_EQ(scripted.questions.size(), 2u);

    // Without an earlier success the error stands, and nobody is asked.
    EXPECT_EQ(decode(b + "\r\n" + a, plain, true), code::IntegrityFailed);
    EXPECT_EQ(scripted.questions.size(), 2u);
}

TEST_F(CodecCasesTest, HeaderVersionsAndDamage)
{
    const std::string block = encode("versioned");
    std::string plain;
    // The version decides which digest is expected. 0x00010000 needs the filtered one, so the same
    // version with an unfiltered digest fails next.
    const std::string old = withHeader(
        block, [](auto& h) { h.setVersion(0x00010000); }, true);
    ASSERT_EQ(decode(old, plain), 0u);
    EXPECT_EQ(plain, "versioned");
    EXPECT_EQ(decode(withHeader(
                         block, [](auto& h) { h.setVersion(0x00010000); }, false),
                     plain),
              code::IntegrityFailed);
    // Refused although it carries the unfiltered digest that version 0x00010001 passes with.
    EXPECT_EQ(decode(withHeader(
                         block, [](auto& h) { h.setVersion(0x00010002); }, false),
                     plain),
              code::IntegrityFailed);
    // The flags change but the old digest stays, so the mismatch is caught before the flags count.
    EXPECT_EQ(decode(withHeader(
                         block, [](auto& h) { h.setFlags(4); }, false, true),
                     plain),
              code::IntegrityFailed);

    // A size that disagrees with the ciphertext asks before going on.
    const std::string resized = withHeader(
        block, [](auto& h) { h.setPlainSize(3); }, false);
    scripted.answers = {false};
    // The header now claims 3 bytes where the plaintext has 9. Refusing gives a status of its own;
    // agreeing returns all 9 bytes, so the claimed size does not cut the text.
    EXPECT_EQ(decode(resized, plain), code::SizeMismatchDeclined);
    scripted.answers = {true};
    ASSERT_EQ(decode(resized, plain), 0u);
    EXPECT_EQ(plain, "versioned");

    // Too short to hold a header, or no end marker.
    EXPECT_EQ(decode(std::string(kBegin) + "\r\nbanner\r\n\r\nQUJD\r\n" + std::string(kEnd), plain),
              code::DecryptFailed);
    EXPECT_EQ(decode(std::string(kBegin) + "\r\nno end", plain), code::NotEncrypted);
    EXPECT_EQ(decode("", plain), code::NotEncrypted);
}

TEST_F(CodecCasesTest, WrongKeysAreNamed)
{
    std::string armoured;
    const KeyUseRecord byPassword = passwordUse(digestOf(u"right"));
    ASSERT_EQ(EncodeBlock("by password", false, &byPassword, 0, armoured), 0u);
    std::string plain;
    scripted.password = digestOf(u"wrong");
    EXPECT_EQ(decode(armoured, plain), code::WrongPassword);
    // One prompt for one decode: a wrong password is reported at once and not asked for again.
    ASSERT_EQ(scripted.passwordPrompts.size(), 1u);
    EXPECT_EQ(scripted.passwordPrompts[0], u"Enter password for this data.");
    // With no password scripted the prompt counts as cancelled, which has a different status from
    // a wrong password.
    scripted.password.reset();
    EXPECT_EQ(decode(armoured, plain), code::PasswordCancelled);

    // The header names the AES key; decoding with the Blowfish one is a wrong key on a key-file.
    const std::string byKey = encode("by key");
    const KeyUseRecord other = keyUse(1);
    zxp::SecureBuffer out;
    // A key passed in is used in place of the one the header names, and the mismatch is reported
    // as a key-file error, not a password error.
    EXPECT_EQ(DecodeText(nullptr, byKey, false, &other, false, out), code::WrongKeyFileKey);
    // The single-block decoder must report the same status as the whole-text one.
    EXPECT_EQ(DecodeBlock(byKey, &other, out), code::WrongKeyFileKey);
}

TEST_F(CodecCasesTest, HeaderFieldsBySelector)
{
    std::string armoured;
    const KeyUseRecord use = keyUse(1);
    ASSERT_EQ(EncodeBlock("twelve bytes", true, &use, 0x100, armoured), 0u);
    zxp::maf::ZxpEncHeader header;
    ASSERT_TRUE(ReadArmouredHeader(armoured, header));

    struct Case
    {
        std::uint32_t selector;
        std::size_t at;
        std::size_t size;
    };
    // Each single-bit selector picks one byte range of the unscrambled header, given here as
    // selector, offset and size. The last case sets bit 16 as well and must still return the field
    // of selector 8.
    const Case cases[] = {{1, 0, 4},     {2, 24, 4},     {4, 48, 4},     {8, 72, 4},     {16, 96, 16},    {32, 132, 6},
                          {64, 138, 20}, {128, 158, 14}, {256, 172, 20}, {512, 192, 20}, {0x10008, 72, 4}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> field;
        ASSERT_EQ(ReadArmouredHeaderField(armoured, c.selector, field), 0u) << c.selector;
        EXPECT_EQ(field, std::vector<std::uint8_t>(header.bytes.begin() + static_cast<std::ptrdiff_t>(c.at),
                                                   header.bytes.begin() + static_cast<std::ptrdiff_t>(c.at + c.size)))
            << c.selector;
    }
    EXPECT_EQ(header.version(), 0x00010001u);
    EXPECT_EQ(header.plainSize(), 12u);
    // The caller passed 0x100; bit 0 is added by the encoder.
    EXPECT_EQ(header.flags(), 0x101u);
    EXPECT_EQ(header.tokenSerial(), s_serial);
    EXPECT_EQ(header.keyId(), s_keys[1].keyId);
    EXPECT_GE(header.time().wYear, 2024);

    std::vector<std::uint8_t> field;
    // Selector 3 is 1 and 2 together. Fields cannot be combined, so it is refused.
    EXPECT_EQ(ReadArmouredHeaderField(armoured, 3, field), code::Failed);
    EXPECT_EQ(ReadArmouredHeaderField("just a plain message", 8, field), code::NoArmouredBody);
    // Markers with nothing between them count as a block with an unreadable header, which is a
    // different status from a text without any block.
    EXPECT_EQ(ReadArmouredHeaderField(std::string(kBegin) + "\r\n" + std::string(kEnd), 8, field), code::Failed);
}

TEST_F(CodecCasesTest, AttachmentsAreEncryptedOnce)
{
    // PrepareAttachment is given no key. It works from the token serial and key choice in the
    // shared state, so both must be complete before the first call.
    state().tokenSerial = s_serial;
    KeyChoice& choice = state().attachmentKey;
    choice.reset();
    choice.setKeyChosen(true);
    choice.setSlot(1);
    ASSERT_TRUE(FillKeyChoice(choice));

    const fs::path plain = dir() / "report.pdf";
    writeAll(plain, pattern(3000));
    std::string target = (dir() / "out-report.pdf").string();
    // The target is both input and output: the name comes back with .zxp added when the file was
    // encrypted.
    ASSERT_EQ(PrepareAttachment(plain, target, nullptr), 0u);
    EXPECT_TRUE(target.ends_with("out-report.pdf.zxp"));
    ASSERT_EQ(ReadEncryptedFile(target, dir() / "back.pdf"), 0u);
    EXPECT_TRUE(readAll(dir() / "back.pdf") == readAll(plain));

    // Already encrypted: attached as it is.
    std::string again = (dir() / "again.zxp").string();
    // The content decides here, not the name: a file that already has the signature is copied byte
    // for byte and keeps its target name.
    ASSERT_EQ(PrepareAttachment(target, again, nullptr), 0u);
    EXPECT_EQ(again, (dir() / "again.zxp").string());
    EXPECT_TRUE(readAll(again) == readAll(target));

    // Named .zxp but not encrypted: it gets a second .zxp.
    const fs::path fake = dir() / "fake.zxp";
    writeAll(fake, "not an encrypted file");
    std::string fakeTarget = (dir() / "sent-fake.zxp").string();
    ASSERT_EQ(PrepareAttachment(fake, fakeTarget, nullptr), 0u);
    EXPECT_TRUE(fakeTarget.ends_with("sent-fake.zxp.zxp"));
    EXPECT_TRUE(HasEncryptedFileSignature(fakeTarget));

    // Key transfers, archives and empty files go as they are; an empty .zxp has nothing to encrypt.
    const fs::path empty = dir() / "empty.bin";
    writeAll(empty, "");
    for (const char* name : {"key.zxr", "update.zxu", "archive.zpk", "empty.txt"}) {
        std::string t = (dir() / (std::string("sent-") + name)).string();
        // The first three names are given the unencrypted fake.zxp, which was encrypted above
        // under another target name. It is therefore the target's extension that lets them through
        // unchanged. The fourth has an ordinary extension and passes because its source is empty.
        const fs::path source = std::string_view(name) == "empty.txt" ? empty : fake;
        ASSERT_EQ(PrepareAttachment(source, t, nullptr), 0u) << name;
        EXPECT_TRUE(t.ends_with(name)) << name;
        EXPECT_TRUE(readAll(t) == readAll(source)) << name;
    }
    std::string emptyZxp = (dir() / "empty.zxp").string();
    EXPECT_EQ(PrepareAttachment(empty, emptyZxp, nullptr), code::NothingToProcess);
    // The choice outlives this test, so it is cleared for those that follow.
    choice.reset();
}

TEST_F(CodecCasesTest, DamagedFilesAreRefusedBeforeDecrypting)
{
    const fs::path plain = dir() / "plain.bin";
    writeAll(plain, pattern(70000));
    const fs::path good = dir() / "good.zxp";
    ASSERT_EQ(writeWithKey(plain, good, 0), 0u);
    const std::string bytes = readAll(good);

    // The outer length one off, with the scramble redone.
    std::string lengthOff = bytes;
    {
        auto* p = reinterpret_cast<std::uint8_t*>(lengthOff.data());
        // The 24 bytes from offset 10 are scrambled as one chain, and the length is the first four
        // of them, low byte first. Changing it without undoing and redoing the chain would garble
        // the other fields too, and the case would no longer test the length alone.
        zxp::scramble::ChainUnscramble(zxp::maf::kScrambleSeed, p + 10, 24);
        zxp::storeLe32(p + 10, zxp::loadLe32(p + 10) + 1);
        zxp::scramble::ChainScramble(zxp::maf::kScrambleSeed, p + 10, 24);
    }
    std::string bodyFlipped = bytes;
    // Offset 300 lies in the ciphertext and offset 40 in the key header, so each flip is caught by
    // a different digest.
    bodyFlipped[300] ^= 0x40;
    std::string headerFlipped = bytes;
    headerFlipped[40] ^= 0x01;
    std::string signature = bytes;
    signature[2] = 'Y';

    struct Case
    {
        const char* name;
        std::string content;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"length one off", lengthOff, code::NotEncrypted},
        {"one byte appended", bytes + "x", code::NotEncrypted},
        {"cut short", bytes.substr(0, bytes.size() - 1), code::NotEncrypted},
        {"outer header only", bytes.substr(0, 20), code::ReadFailed},
        {"signature", signature, code::NotEncrypted},
        {"key header", headerFlipped, code::IntegrityFailed},
        {"body", bodyFlipped, code::IntegrityFailed},
    };
    for (const Case& c : cases) {
        const fs::path damaged = dir() / "damaged.zxp";
        writeAll(damaged, c.content);
        const fs::path out = dir() / "out.bin";
        EXPECT_EQ(ReadEncryptedFile(damaged, out), c.status) << c.name;
        // The target exists but is empty, so it is created or emptied even for a refused file.
        // That also keeps the cases independent, as they share one output name.
        EXPECT_EQ(fs::file_size(out), 0u) << c.name << ": nothing decrypted";
    }

    // The target is never reached through a symlink.
    const fs::path elsewhere = dir() / "elsewhere.bin";
    writeAll(elsewhere, "keep me");
    fs::create_symlink(elsewhere, dir() / "link.bin");
    // Refused with the same status as a missing source, and the file behind the link must keep its
    // content.
    EXPECT_EQ(ReadEncryptedFile(good, dir() / "link.bin"), code::ReaderOpen);
    EXPECT_EQ(readAll(elsewhere), "keep me");
    EXPECT_EQ(ReadEncryptedFile(dir() / "missing.zxp", dir() / "x.bin"), code::ReaderOpen);
}

} // namespace
