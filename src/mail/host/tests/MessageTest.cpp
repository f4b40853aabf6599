// Messages as other programs make them, read and written back through the host: fidelity of what is
// not changed, the body rules, properties and what the transport gets.
#include "TestUtil.h"

#include "mail/host/GMimeRef.h"
#include "mail/host/MimeMessage.h"
#include "mail/host/SplicedWrite.h"

#include <gmime/gmime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runCapture;

// The messages are made once for all tests of the suite by a Python script, so python3 has to be
// installed. The tests share the folder and read from it; what they write goes to folders of their
// own.
class MessageCorpus : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = test::freshFolder("corpus");
        // Starts as a failure, so a script that could not be started does not pass for a good run.
        int rc = -1;
        runCapture({"python3", ZXP_MAIL_TEST_DIR "/make_corpus.py", s_dir.string()}, &rc);
        ASSERT_EQ(rc, 0);
    }
    static std::unique_ptr<MimeMessage> load(const std::string& name)
    {
        std::unique_ptr<MimeMessage> m;
        // EXPECT, not ASSERT, as the function returns a value. A failed parse is recorded here and
        // the caller gets whatever the parser left in m.
        EXPECT_EQ(MimeMessage::parse(readFile(s_dir / name), m), S_OK);
        return m;
    }
    // What Python's email package reads from the bytes.
    static std::map<std::string, std::string> pythonRead(const std::vector<std::uint8_t>& bytes)
    {
        // The script reads from a file, so the bytes go through one; this gives a reader that
        // shares no code with the host.
        const fs::path file = test::freshFolder("py") / "m.eml";
        test::writeFile(file, bytes);
        std::map<std::string, std::string> out;
        const std::string text = runCapture({"python3", ZXP_MAIL_TEST_DIR "/read_parts.py", file.string()});
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            const bool attachment = line.starts_with("attachment:");
            // An attachment's name is part of its key and may hold colons, so its line is split at
            // the last one: "attachment:a:b:9" gives "attachment:a:b" and "9". Other lines are
            // split at the first, so "subject:a: b" keeps the value "a: b".
            const std::size_t colon = attachment ? line.rfind(':') : line.find(':');
            if (colon != std::string::npos)
                out[line.substr(0, colon)] = line.substr(colon + 1);
            // A last line without a line feed ends the loop. Adding one to npos would wrap round
            // to zero and read the text again from the start.
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    // Set before the first test of the suite runs and not changed by the tests.
    static inline fs::path s_dir;
};

const char* const kCorpus[] = {"mixed.eml", "qp.eml", "base64.eml", "rfc822.eml", "signed.eml"};

// Other programs wrote these files, with their own folding and encodings. Writing a message anew
// from its parts could change those bytes, and with them break the signature in signed.eml, so an
// unchanged message has to come out as it came in.
TEST_F(MessageCorpus, UnchangedSaveGivesTheSameBytes)
{
    for (const char* name : kCorpus) {
        SCOPED_TRACE(name);
        const auto bytes = readFile(s_dir / name);
        const auto m = load(name);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->modified());
        EXPECT_EQ(m->serialize(), bytes);
    }
}

// Reads each kind of message through the accessors: encoded headers, bodies in several encodings,
// attachments by index, an embedded message and a signed one.
TEST_F(MessageCorpus, ReadsHeadersBodiesAndAttachments)
{
    const auto mixed = load("mixed.eml");
    EXPECT_EQ(mixed->subject(), "Grüße aus Köln — a mixed message");
    EXPECT_EQ(mixed->bodyFormat(), BodyFormat::Html);
    EXPECT_EQ(mixed->plainBody().value_or(""), "Hello,\nthis is the plain body with ümlauts.\n");
    EXPECT_NE(mixed->htmlBody().value_or("").find("<b>HTML</b>"), std::string::npos);
    const auto from = mixed->addresses(AddressField::From);
    ASSERT_EQ(from.size(), 1u);
    EXPECT_EQ(from[0].name, "Jörg Sender");
    EXPECT_EQ(mixed->recipients(),
              (std::vector<std::string>{"ann@example.org", "bob@example.org", "carol@example.org"}));
    EXPECT_EQ(mixed->date().value_or(0), 1796115600); // 2026-12-01 09:00 UTC
    const auto atts = mixed->attachments();
    ASSERT_EQ(atts.size(), 2u);
    EXPECT_EQ(atts[1].fileName, "Résumé final.pdf");
    std::vector<std::uint8_t> data;
    ASSERT_EQ(mixed->attachmentData(0, data), S_OK);
    // The bytes 0 to 255 repeated would show any damage to binary data; the part has 10240 of
    // them.
    EXPECT_EQ(data.size(), 256u * 40);
    std::size_t size = 0;
    ASSERT_EQ(mixed->attachmentSize(0, size), S_OK);
    EXPECT_EQ(size, data.size());
    // Indexes start at zero, so with two attachments 2 is the first one past the end.
    EXPECT_EQ(mixed->attachmentSize(2, size), MAPI_E_NOT_FOUND);
    // Decoded straight into a file: the same bytes.
    const auto decoded = test::freshFolder("decoded") / "part";
    {
        const int fd = ::open(decoded.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mixed->writeAttachment(0, fd), S_OK);
        // The refused call must not write anything either: the file is compared with the first
        // attachment's bytes after it is closed.
        EXPECT_EQ(mixed->writeAttachment(2, fd), MAPI_E_NOT_FOUND);
        ::close(fd);
    }
    EXPECT_EQ(readFile(decoded), data);
    // A size once counted is not kept past a change of the attachment.
    ASSERT_EQ(mixed->replaceAttachment(0, "new.bin", "application/octet-stream", std::vector<std::uint8_t>(7, 1)),
              S_OK);
    // Without forgetting the count taken above, this would still say 10240.
    ASSERT_EQ(mixed->attachmentSize(0, size), S_OK);
    EXPECT_EQ(size, 7u);

    EXPECT_EQ(load("base64.eml")->subject(), "Привет");
    EXPECT_NE(load("qp.eml")->plainBody().value_or("").find("déjà vu"), std::string::npos);

    const auto forwarded = load("rfc822.eml");
    const auto fwd = forwarded->attachments();
    ASSERT_EQ(fwd.size(), 1u);
    // A forwarded message is listed as an attachment with a method of its own, which tells the
    // caller to use embeddedMessage. Its raw bytes can still be had through attachmentData.
    EXPECT_EQ(fwd[0].method, ATTACH_EMBEDDED_MSG);
    std::unique_ptr<MimeMessage> inner;
    ASSERT_EQ(forwarded->embeddedMessage(0, inner), S_OK);
    EXPECT_EQ(inner->subject(), "the attached one");
    EXPECT_EQ(inner->plainBody().value_or(""), "inner body\n");
    std::vector<std::uint8_t> innerBytes;
    ASSERT_EQ(forwarded->attachmentData(0, innerBytes), S_OK);
    ASSERT_EQ(forwarded->attachmentSize(0, size), S_OK);
    // The size of an embedded message has to be that of the bytes attachmentData gives.
    EXPECT_EQ(size, innerBytes.size());

    const auto signedMessage = load("signed.eml");
    EXPECT_EQ(signedMessage->plainBody().value_or(""), "signed text   "); // the last line break is the boundary's
    EXPECT_EQ(signedMessage->attachments().size(), 1u);                   // the signature
}

// The listing's summary, read from the header block alone, says what the parsed message says: for the
// corpus and for headers that test the unfolding, the field names and the first-field rule.
TEST_F(MessageCorpus, SummaryFromTheHeaderAgreesWithTheParsedMessage)
{
    // The expected values come from the full parser, not from constants, so both ways must agree
    // even where a header is odd.
    std::vector<std::string> messages;
    for (const char* name : kCorpus) {
        const auto bytes = readFile(s_dir / name);
        messages.emplace_back(bytes.begin(), bytes.end());
    }
    // In turn: encoded words in two encodings across a fold, a blank before the colon, field names
    // in other cases and a comma inside quotes; then two subjects, a group of addresses, a date
    // that cannot be read and a From line in the body; then a name that merely ends in Subject,
    // folds with tabs and a value starting on the next line; then a header block without an empty
    // line after it; and last an empty header block, with a subject that is already body text.
    messages.insert(messages.end(),
                    {
                        "Subject: =?utf-8?q?Bericht_=C3=BC?=\r\n =?utf-8?b?w6TDtg==?= tail\r\nFROM : \"Doe, "
                        "Jane\" <jane@example.org>, bob@example.org\r\ndate: Tue, 01 Dec 2026 10:00:00 +0100\r\n\r\nx",
                        "Subject: first\nSubject: second\nFrom: Group: a@example.org, b@example.org;\nX-Date: no\n"
                        "Date: not a date\n\nFrom: body@example.org\n",
                        "X-Subject: not this\nSubject:\tfolded\n\tover\n  three lines \nFrom:\n <late@example.org>\n\n",
                        "Date: Mon, 14 Dec 2026 12:00:00 GMT\n",
                        "\nSubject: in the body\n",
                    });
    for (const std::string& text : messages) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        std::unique_ptr<MimeMessage> parsed;
        ASSERT_EQ(MimeMessage::parse(bytes, parsed), S_OK);
        const MessageSummary summary = MimeMessage::summarize(bytes);
        EXPECT_EQ(summary.subject, parsed->subject());
        // Both are optional, so a missing or unreadable date has to be missing on both sides.
        EXPECT_EQ(summary.date, parsed->date());
        const auto from = parsed->addresses(AddressField::From);
        // Ends the test when the counts differ, as the loop below uses one index for both lists.
        ASSERT_EQ(summary.from.size(), from.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
            EXPECT_EQ(summary.from[i].name, from[i].name);
            EXPECT_EQ(summary.from[i].address, from[i].address);
        }
    }
}

// The limit is inclusive: a message of exactly that size is read, one byte more is refused with
// file_too_large. The same holds for a stream of unknown length and for a file.
TEST(MessageBytesTest, ReadsPipesAndFilesWholeAndRefusesMoreThanTheLimit)
{
    std::vector<std::uint8_t> payload(3u << 20);
    // The product alone repeats every 256 bytes. The added block number shifts the pattern every
    // 4096, so blocks that are swapped or read twice show up.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    for (const std::size_t limit : {payload.size(), payload.size() - 1}) {
        int fds[2]; // a stream socket, so the writer gets EPIPE, not a signal, when the reader stops early
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Three megabytes do not fit into the socket's buffer, so writing and reading have to go
        // on at the same time; on one thread the send would wait for a reader that never comes.
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < payload.size()) {
                const ssize_t n = ::send(fds[1], payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
                // Also the way out when the reader has stopped at its limit and closed its end.
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        // The stream takes over the descriptor, so the fclose below closes it and there is no
        // separate close.
        std::FILE* in = ::fdopen(fds[0], "rb");
        MessageBytes bytes;
        const std::error_code ec = MessageBytes::read(in, limit, bytes);
        // Must come before the join. When the reader stops early, the writer is still waiting in
        // send, and closing this end is what lets it go; joining first would hang.
        std::fclose(in);
        writer.join();
        if (limit == payload.size()) {
            EXPECT_FALSE(ec) << ec.message();
            // With both ends given for both ranges, a difference in length fails too.
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.span().begin(), bytes.span().end()));
        } else {
            EXPECT_EQ(ec, std::errc::file_too_large);
            // After a refusal the part already read must not be left for the caller to use.
            EXPECT_TRUE(bytes.empty());
        }
    }
    const auto file = test::freshFolder("bytes") / "message";
    test::writeFile(file, payload);
    MessageBytes bytes;
    EXPECT_EQ(MessageBytes::readFile(file, payload.size() - 1, bytes), std::errc::file_too_large);
    // An error code is false when there was no error.
    ASSERT_FALSE(MessageBytes::readFile(file, payload.size(), bytes));
    EXPECT_EQ(bytes.toVector(), payload);
    EXPECT_EQ(MessageBytes::readFile(file.parent_path() / "absent", 10, bytes), std::errc::no_such_file_or_directory);
}

// What encrypting a message does to it: the body is replaced by armoured text, while the subject
// and the attachments have to stay. Readers other than the host judge the result.
TEST_F(MessageCorpus, ChangedBodyKeepsAttachmentsAndHeadersAndLeavesNoOtherForm)
{
    const auto before = pythonRead(readFile(s_dir / "mixed.eml"));
    const auto m = load("mixed.eml");
    m->setPlainBody("-----BEGIN ARMOURED-----\r\nabc\r\n-----END ARMOURED-----\r\n");
    EXPECT_EQ(m->bodyFormat(), BodyFormat::Plain);
    const auto bytes = m->serialize();
    const auto after = pythonRead(bytes);
    // The script prints a line break as a backslash and an n, so a body stays on one line of its
    // output. Each CRLF counts as one break.
    EXPECT_EQ(after.at("plain"), "-----BEGIN ARMOURED-----\\nabc\\n-----END ARMOURED-----");
    EXPECT_EQ(after.at("html"), "no");
    EXPECT_EQ(after.at("subject"), before.at("subject"));
    // Just the attachments are compared, by name and value; the body is meant to differ. The
    // presence check comes first because at() throws on a missing key.
    for (const auto& [key, value] : before) {
        if (key.starts_with("attachment")) {
            ASSERT_TRUE(after.count(key)) << key;
            EXPECT_EQ(after.at(key), value) << key;
        }
    }
    // mblaze reads the same parts.
    if (test::toolExists("mshow")) {
        // A second outside reader, used where mshow is installed; without it the test passes on
        // the Python reader alone.
        const fs::path file = test::freshFolder("mshow") / "m.eml";
        test::writeFile(file, bytes);
        const std::string parts = runCapture({"mshow", "-t", file.string()});
        EXPECT_NE(parts.find("text/plain"), std::string::npos) << parts;
        EXPECT_EQ(parts.find("text/html"), std::string::npos) << parts;
        EXPECT_NE(parts.find("blob.bin"), std::string::npos) << parts;
    }
}

// Builds the message up from nothing, so the body is set once with no attachment and once beside
// one; these give different MIME structures.
TEST_F(MessageCorpus, HtmlOnlyAndAttachmentOnlyMessagesTakeABody)
{
    std::unique_ptr<MimeMessage> m = MimeMessage::create();
    m->setHtmlBody("<p>x</p>");
    EXPECT_EQ(m->bodyFormat(), BodyFormat::Html);
    m->setPlainBody("plain now");
    EXPECT_EQ(m->bodyFormat(), BodyFormat::Plain);
    // A plain body takes the place of the HTML; it is not put beside it as an alternative.
    EXPECT_FALSE(m->htmlBody());
    const std::vector<std::uint8_t> data = {1, 2, 3};
    m->addAttachment("a.bin", "application/octet-stream", data);
    // Now the message has an attachment, which has to stay while the body around it is replaced by
    // two alternatives.
    m->setHtmlBody("<p>html</p>", std::string_view("text"));
    EXPECT_EQ(m->plainBody().value_or(""), "text");
    ASSERT_EQ(m->attachments().size(), 1u);
    std::unique_ptr<MimeMessage> reread;
    ASSERT_EQ(MimeMessage::parse(m->serialize(), reread), S_OK);
    EXPECT_EQ(reread->htmlBody().value_or(""), "<p>html</p>");
    std::vector<std::uint8_t> back;
    ASSERT_EQ(reread->attachmentData(0, back), S_OK);
    EXPECT_EQ(back, data);
    // Removal is tried on the message read back, whose parts come from the parser and not from the
    // setters.
    ASSERT_EQ(reread->removeAttachment(0), S_OK);
    EXPECT_TRUE(reread->attachments().empty());
}

// A snapshot holds both forms of the body but not the attachments, so the message can be changed
// in between and restored without touching them.
TEST_F(MessageCorpus, BodySnapshotRestoresTheBodyItWasTakenFrom)
{
    const auto m = load("mixed.eml");
    const auto snapshot = m->bodySnapshot();
    const auto plain = m->plainBody();
    const auto html = m->htmlBody();
    m->setPlainBody("decrypted text");
    ASSERT_EQ(m->restoreBodySnapshot(snapshot), S_OK);
    EXPECT_EQ(m->plainBody(), plain);
    EXPECT_EQ(m->htmlBody(), html);
    EXPECT_EQ(m->attachments().size(), 2u);
    std::vector<std::uint8_t> broken = snapshot;
    // Cut short by three bytes, the snapshot must be recognised as damaged and not restored in
    // part.
    broken.resize(broken.size() - 3);
    EXPECT_EQ(m->restoreBodySnapshot(broken), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(m->restoreBodySnapshot(std::vector<std::uint8_t>{'x'}), MAPI_E_CORRUPT_DATA);
}

// The stored form and the sent form differ on purpose: the store keeps the properties and the Bcc,
// and neither may be seen by those who get the message.
TEST_F(MessageCorpus, PropertiesSurviveReloadAndNeverReachTheTransport)
{
    const auto m = load("mixed.eml");
    m->setProperty({namedKey(PS_PUBLIC_STRINGS, "ZxpEncrypted"), PT_BOOLEAN, true});
    // 300 bytes are 400 base64 symbols, much longer than a usual header line, so this also tests
    // that long values survive being written and parsed.
    m->setProperty({taggedKey(0x59090102), PT_BINARY, std::vector<std::uint8_t>(300, 0xAB)});
    ASSERT_EQ(m->setAddresses(AddressField::Bcc, {{"Hidden", "hidden@example.org"}}), S_OK);
    std::unique_ptr<MimeMessage> reread;
    ASSERT_EQ(MimeMessage::parse(m->serialize(), reread), S_OK);
    // Checked before find is dereferenced, which would fail on a missing property.
    ASSERT_EQ(reread->properties().all().size(), 2u);
    EXPECT_EQ(reread->properties().find(namedKey(PS_PUBLIC_STRINGS, "ZxpEncrypted"))->value, PropertyData{true});
    // The Bcc survives in the store, as the host still needs it to know whom to send to.
    EXPECT_EQ(reread->recipients().back(), "hidden@example.org");

    const auto wire = reread->serializeForTransport();
    const std::string text(wire.begin(), wire.end());
    EXPECT_EQ(text.find("X-Zentrox-Property"), std::string::npos);
    EXPECT_EQ(text.find("hidden@example.org"), std::string::npos);
    // Shows that the searches above found nothing because the headers were taken out, not because
    // the text is empty.
    EXPECT_NE(text.find("Subject:"), std::string::npos);
    EXPECT_EQ(pythonRead(wire).at("plain"), "Hello,\\nthis is the plain body with ümlauts.");
}

// Three ways to the same content are compared: attachmentData gives the reference, and
// attachmentSize and writeAttachment have to agree with it. The bodies include damaged base64 on
// purpose; what it decodes to is not fixed here, just that all three say the same.
TEST(MimeMessageTest, AttachmentSizeAndSavedFileAgreeWithTheDecodedContent)
{
    // Well-formed base64 is sized from its text and saved decoded in large blocks; anything else is
    // counted and saved through the decoding stream. Both must give what decoding gives.
    std::vector<std::string> bodies = {
        "AAEC\r\n",
        "AAE=\r\n",
        "AA==\r\n",
        "AAECAwQF\r\nBgcI\r\n",
        "AAECAwQF\nBgc=\n\n\n",
        "AA=\r\n=\r\n",
        "",
        "\r\n",
        " AAEC \tAwQF\r\n",
        "AA=A\r\n",
        "A\r\n",
        "AB!C\r\n",
        "AAAA===\r\n",
        "AAE\r\n",
        "=AAA\r\n",
        "AAECAwQFBg==\r\n",
        "AAEC\r\n.\r\n",
        "AA==AAEC\r\n",
    };
    std::string large; // more than one of the blocks it is saved in, with a short last line
    // Each line has 64 symbols for 48 bytes. 30000 of them make 1440000 bytes, and the two short
    // lines added below make it 1440004.
    for (int i = 0; i < 30000; ++i)
        large += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n";
    bodies.push_back(large + "MDEy\r\nMw==\r\n");
    // Padding inside the text, wherever the scan meets it: in the first sixteen-byte lanes, in a later
    // round of them, in the tail after the last whole lane.
    bodies.push_back(std::string(20, 'A') + "AE==" + std::string(40, 'A') + "\r\n");
    // A full line takes 66 characters with its line end, so 5000 is symbol 50 of its line, the
    // third of a group of four. The padding stands where a group may have it, but more text
    // follows, so the content does not end there.
    bodies.push_back(large.substr(0, 5000) + "A=" + large.substr(5002) + "MDEy\r\n");
    // 32 symbols fill two whole lanes, which leaves the padding to the tail.
    bodies.push_back(std::string(32, 'A') + "AA=A\r\n");
    // Large enough to be decoded in pieces side by side: lines of whole groups, cut between lines;
    // and lines of 66 symbols, where a cut can fall inside a group and the text is decoded in one.
    std::string whole, split;
    // The first text has lines of 76 symbols, 57 bytes each, so a cut at a line end falls between
    // groups. The second takes a line of 64 symbols, its line end and two symbols more; repeated,
    // that makes lines of 66, which leave half a group over.
    for (int i = 0; i < 240000; ++i) {
        whole += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n";
        split += large.substr(0, 68);
    }
    bodies.push_back(whole + "OTo=\r\n");
    bodies.push_back(split + "MDE=\r\n");
    for (const std::string& body : bodies) {
        // Shows line ends as escapes, and just the start of a body that may be many megabytes
        // long.
        SCOPED_TRACE(::testing::PrintToString(body.substr(0, 40)));
        // The text part is the body, so the base64 part is attachment 0. The line end before the
        // closing boundary belongs to the boundary, not to the content.
        const std::string text = std::string("From: a@example.org\r\nMIME-Version: 1.0\r\n"
                                             "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                             "Content-Type: text/plain\r\n\r\nbody\r\n--b\r\n"
                                             "Content-Type: application/octet-stream\r\n"
                                             "Content-Transfer-Encoding: base64\r\n"
                                             "Content-Disposition: attachment; filename=a.bin\r\n\r\n") +
                                 body + "\r\n--b--\r\n";
        std::unique_ptr<MimeMessage> m;
        ASSERT_EQ(MimeMessage::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), m),
                  S_OK);
        std::vector<std::uint8_t> decoded;
        // Comes first, as the size and the saved file are measured against it.
        ASSERT_EQ(m->attachmentData(0, decoded), S_OK);
        std::size_t size = 0;
        ASSERT_EQ(m->attachmentSize(0, size), S_OK);
        EXPECT_EQ(size, decoded.size());
        const fs::path saved = test::freshFolder("saved") / "a.bin";
        const int fd = ::open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(m->writeAttachment(0, fd), S_OK);
        ::close(fd);
        EXPECT_EQ(readFile(saved), decoded);
    }
}

// What the transport was handed before it wrote the message once: the stored form read back, its Bcc
// taken out and written again. The bytes sent must not change with the shorter road.
std::vector<std::uint8_t> storedFormWrittenAgain(const MimeMessage& m)
{
    // A stored form that cannot be parsed gives an empty result. The test has already made sure
    // the sent bytes are not empty, so such a failure cannot pass as a match.
    std::unique_ptr<MimeMessage> copy;
    if (MimeMessage::parse(m.serialize(), copy) != S_OK)
        return {};
    copy->removeHeader("Bcc");
    return copy->serializeForTransport();
}

// Each case changes a message in its own way, writes it for the transport and compares the bytes
// with the long way. That way is the reference, so a change in either one shows.
TEST_F(MessageCorpus, TransportBytesAreThoseOfTheStoredFormWrittenAgain)
{
    const std::vector<std::uint8_t> blob(70000, 0x5A);
    // One with a name, one without and one long enough to be folded, so taking out the Bcc has to
    // take its continuation lines too.
    const std::vector<MailAddress> hidden = {{"Hidden One", "h1@example.org"},
                                             {"", "h2@example.org"},
                                             {"A Rather Long Display Name To Fold", "folded.recipient@example.org"}};
    struct Case
    {
        const char* name;
        const char* file; // nullptr: a new message
        // Runs on the loaded or new message. An ASSERT inside leaves just this function, and the
        // test goes on with the comparison after the failure is recorded.
        std::function<void(MimeMessage&)> change;
    };
    const Case cases[] = {
        {"unchanged", "mixed.eml", [](MimeMessage&) {}},
        {"unchanged signed", "signed.eml", [](MimeMessage&) {}},
        {"unchanged embedded", "rfc822.eml", [](MimeMessage&) {}},
        {"subject", "qp.eml", [](MimeMessage& m) { m.setSubject("Neu: Grüße"); }},
        {"bcc and properties", "mixed.eml",
         [&](MimeMessage& m) {
             ASSERT_EQ(m.setAddresses(AddressField::Bcc, hidden), S_OK);
             m.setProperty({namedKey(PS_PUBLIC_STRINGS, "ZxpEncrypted"), PT_BOOLEAN, true});
         }},
        {"bcc before other headers", "base64.eml",
         [&](MimeMessage& m) {
             ASSERT_EQ(m.setAddresses(AddressField::Bcc, hidden), S_OK);
             // Set after the Bcc, so that the field to be left out is not the last one and what
             // follows it has to stay.
             m.setHeader("X-After", "kept");
         }},
        {"attachment replaced", "mixed.eml",
         [&](MimeMessage& m) {
             ASSERT_EQ(m.replaceAttachment(0, "data.bin.zxp", "application/octet-stream", blob), S_OK);
         }},
        {"attachment added and body", "mixed.eml",
         [&](MimeMessage& m) {
             m.addAttachment("more.bin", "application/octet-stream", blob);
             m.setPlainBody("------ZXP BEGIN MSG------\nAAAA\n-------ZXP END MSG-------\n");
         }},
        {"html with alternative", "qp.eml", [](MimeMessage& m) { m.setHtmlBody("<p>x</p>", "x"); }},
        {"embedded replaced", "rfc822.eml",
         [&](MimeMessage& m) {
             // The inner message has a Bcc of its own. The search for a hidden address at the end
             // covers the whole text, so it must not go out with the attachment either.
             auto inner = MimeMessage::create();
             inner->setPlainBody("inner");
             ASSERT_EQ(inner->setAddresses(AddressField::Bcc, hidden), S_OK);
             ASSERT_EQ(m.replaceEmbeddedMessage(0, *inner), S_OK);
         }},
        {"new with bcc", nullptr,
         [&](MimeMessage& m) {
             ASSERT_EQ(m.setAddresses(AddressField::To, {{"", "to@example.org"}}), S_OK);
             ASSERT_EQ(m.setAddresses(AddressField::Bcc, hidden), S_OK);
             m.setPlainBody("body");
             m.addAttachment("a.bin", "application/octet-stream", blob);
             m.addAttachment("b.txt", "text/plain", std::vector<std::uint8_t>{'h', 'i'});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MimeMessage> m = c.file != nullptr ? load(c.file) : MimeMessage::create();
        ASSERT_TRUE(m);
        c.change(*m);
        // Written before the reference is made from the same message, so the transport form cannot
        // profit from anything done for it.
        const std::vector<std::uint8_t> wire = m->serializeForTransport();
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire, storedFormWrittenAgain(*m));
        EXPECT_EQ(std::string(wire.begin(), wire.end()).find("h2@example.org"), std::string::npos);
    }
}

// A line break taken from a subject or a name must not start a new header field. Texts are encoded
// and keep the break; an address has no such encoding and is refused.
TEST(MimeMessageTest, ValuesWithLineBreaksAreEncodedNeverRaw)
{
    auto m = MimeMessage::create();
    m->setSubject("Hi\r\nBcc: evil@example.org");
    m->setPlainBody("body");
    EXPECT_EQ(m->setAddresses(AddressField::To, {{"A\r\nB", "ann@example.org"}}), S_OK);
    // The refused call leaves the recipients set just before: at the end Ann is still the one
    // recipient.
    EXPECT_EQ(m->setAddresses(AddressField::To, {{"", "ann@example.org\r\nBcc: x@y"}}), MAPI_E_INVALID_PARAMETER);
    const auto bytes = m->serialize();
    const std::string text(bytes.begin(), bytes.end());
    // Looks for the field at the start of a line, since the same letters inside an encoded value
    // do no harm.
    EXPECT_EQ(text.find("\nBcc:"), std::string::npos) << text;
    std::unique_ptr<MimeMessage> back;
    ASSERT_EQ(MimeMessage::parse(bytes, back), S_OK);
    // The whole value comes back, so the break was encoded and not cut off or replaced.
    EXPECT_EQ(back->subject(), "Hi\r\nBcc: evil@example.org");
    EXPECT_EQ(back->recipients(), std::vector<std::string>{"ann@example.org"});
}

TEST(MimeMessageTest, RefusesWhatIsNoMessageOrTooLarge)
{
    std::unique_ptr<MimeMessage> m;
    // Untouched anonymous pages: the size alone must refuse it, before anything is read or copied.
    const std::size_t size = kMaxMessageBytes + 1;
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    EXPECT_EQ(MimeMessage::parse(std::span(static_cast<const std::uint8_t*>(pages), size), m), MAPI_E_TOO_BIG);
    ::munmap(pages, size);
    // Text without a header block still parses as a message without headers; it just has no body parts
    // to lose.
    const std::string junk = "\x01\x02 not a message";
    // Either outcome is accepted, but a failure must leave no message behind.
    EXPECT_TRUE(MimeMessage::parse(std::vector<std::uint8_t>(junk.begin(), junk.end()), m) == S_OK || m == nullptr);
}

// GMime's own output is made first and serves as the reference; the spliced output then has to
// match it byte for byte.
TEST(SplicedWriteTest, AttachmentsHeldRawComeOutAsGMimeWritesThem)
{
    // The base64 put where the marker was must give GMime's own bytes whatever the attachment's
    // length leaves on its last line, for several attachments at several depths, and on threads
    // for a large one; the parts keep their own content.
    g_mime_init();
    // A base64 line holds 57 bytes in 76 symbols. 56, 57 and 58 lie just below, at and above one
    // full line, and 114 fills two; 1, 2 and 3 give two, one and no padding characters. The last
    // size is a little over nine megabytes.
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{56}, std::size_t{57}, std::size_t{58},
          std::size_t{113}, std::size_t{114}, std::size_t{1000}, (std::size_t{9} << 20) + 2}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> data(size);
        // The content comes from a simple generator seeded with the size, so it looks random but
        // is the same in each run, and a failure can be repeated.
        std::uint32_t x = static_cast<std::uint32_t>(size);
        for (std::uint8_t& b : data)
            b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        // Builds one attachment from raw bytes. The wrapper is marked as not encoded and the part
        // as base64, so the encoding is done when the message is written. The local references can
        // go at the end, as the part and the wrapper hold their own.
        auto leaf = [](std::span<const std::uint8_t> bytes) {
            GMimePart* part = g_mime_part_new_with_type("application", "octet-stream");
            GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
                reinterpret_cast<const char*>(bytes.data()), static_cast<gsize>(bytes.size())));
            GObjectRef<GMimeDataWrapper> content(
                g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
            g_mime_part_set_content(part, content.get());
            g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
            g_mime_part_set_filename(part, "a.bin");
            // The reference that came with the new part is handed over here, so it must not be
            // released elsewhere.
            return GObjectRef<GMimePart>(part);
        };
        GObjectRef<GMimeMessage> message(g_mime_message_new(TRUE));
        GObjectRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        GObjectRef<GMimeMultipart> inner(g_mime_multipart_new_with_subtype("mixed"));
        GObjectRef<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
        g_mime_text_part_set_text(text.get(), "The figures.\n");
        // The second attachment has at most 70 bytes, no more than two lines, and sits one level
        // deeper than the first.
        auto first = leaf(data), second = leaf(std::span(data).first(std::min<std::size_t>(size, 70)));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(first.get()));
        g_mime_multipart_add(inner.get(), GMIME_OBJECT(second.get()));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(inner.get()));
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
        // Borrowed from the part, not a reference of its own; kept to compare the pointer at the
        // end.
        GMimeDataWrapper* own = g_mime_part_get_content(first.get());

        GObjectRef<GMimeStream> reference(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), nullptr, reference.get());
        // The array belongs to the stream, which stays alive until the end of this pass.
        const GByteArray* expected = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(reference.get()));
        // The second round shows that writing once leaves the message fit to be written again.
        for (int round = 0; round < 2; ++round) {
            std::size_t spliced = 0;
            const MessageBytes written = writeSpliced(GMIME_OBJECT(message.get()), 0, 1, &spliced);
            // Both attachments are counted, the one in the nested part included, and the text part
            // is not.
            EXPECT_EQ(spliced, 2u);
            // Ends the test on a difference in length, so the comparison below cannot read past
            // the shorter one.
            ASSERT_EQ(written.size(), expected->len);
            EXPECT_EQ(std::memcmp(written.data(), expected->data, expected->len), 0);
        }
        // The same object, not just equal content: whatever stood in for it during the writing has
        // been taken out again.
        EXPECT_EQ(g_mime_part_get_content(first.get()), own);
    }
}

} // namespace
} // namespace zxp::mail
