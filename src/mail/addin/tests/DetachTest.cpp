// Detach Attachments against the real message-and-file library: only encrypted attachments are
// decrypted into the chosen folder, under their names without ".zxp", and nothing there is replaced.
#include "AddinFixture.h"
#include "ItemDoubles.h"

#include "mail/addin/AddinTexts.h"
#include "mail/addin/DetachAttachments.h"

#include <fstream>

namespace zxp::mail::addin::testing {
namespace {

class DetachTest : public AddinTest
{
protected:
    // The bytes of `plain` encrypted with the test key.
    std::string encrypted(const std::string& plain)
    {
        const fs::path folder = test::freshFolder("encrypt");
        std::ofstream(folder / "f") << plain;
        EncryptionParams params{38, 0, 1, s_keyId, s_keySubId, {}};
        EXPECT_EQ(ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT,
                                      platform::toUtf16Lossy((folder / "f").string()).c_str(),
                                      platform::toUtf16Lossy((folder / "f.zxp").string()).c_str(), &params),
                  0u);
        const auto bytes = test::readFile(folder / "f.zxp");
        return {bytes.begin(), bytes.end()};
    }
    om::ComPtr<om::_MailItem> received(const std::vector<std::pair<std::string, std::string>>& attachments)
    {
        std::string m =
            "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=mixed\r\n\r\n--mixed\r\nContent-Type: text/plain\r\n\r\nx\r\n";
        for (const auto& [name, data] : attachments)
            m += attachmentPart("filename=\"" + name + "\"", data);
        return itemFrom(m + "--mixed--\r\n");
    }
};

TEST_F(DetachTest, OnlyEncryptedAttachmentsAreDecryptedIntoTheChosenFolder)
{
    auto item =
        received({{"report.pdf.zxp", encrypted("report")}, {"notes.txt", "notes"}, {"../../up.zxp", encrypted("up")}});
    const fs::path out = test::freshFolder("out");
    scripted.folderAnswer = out;
    EXPECT_EQ(DetachAttachments(nullptr, item.get()), 2u);
    const auto report = test::readFile(out / "report.pdf");
    EXPECT_EQ(std::string(report.begin(), report.end()), "report");
    EXPECT_TRUE(fs::exists(out / "up")) << "a sender's folder part never leaves the chosen folder";
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
    ASSERT_EQ(scripted.boxes.size(), 1u);
    EXPECT_EQ(scripted.boxes[0].text, u"2 attachments detached.");

    // Again: both targets exist, so nothing is replaced, each is reported and no completion shows.
    scripted.boxes.clear();
    EXPECT_EQ(DetachAttachments(nullptr, item.get()), 0u);
    EXPECT_EQ(scripted.errors.size(), 2u);
    EXPECT_TRUE(scripted.boxes.empty());

    // No folder chosen: nothing happens.
    scripted.folderAnswer.reset();
    EXPECT_EQ(DetachAttachments(nullptr, item.get()), 0u);
}

} // namespace
} // namespace zxp::mail::addin::testing
