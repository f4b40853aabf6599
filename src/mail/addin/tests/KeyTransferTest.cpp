// The add-in's key-transfer commands in process, against the real key-transfer library and token
// agent: what Request attaches, that a cancelled key choice sends nothing, and that no private
// folder or half-written file is left behind on any path.
#include "AddinFixture.h"

#include "clients/keytransfer/ZxpKtw.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/KeyTransfer.h"
#include "mail/host/MaildirStore.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/UiConstants.h"

namespace zxp::mail::addin::testing {
namespace {

class KeyTransferTest : public AddinTest
{
protected:
    void SetUp() override
    {
        AddinTest::SetUp();
        temp = test::freshFolder("tmp");
    }
    om::ComPtr<om::_MailItem> draft()
    {
        om::ComPtr<om::_MailItem> item;
        EXPECT_EQ(app->CreateMailItem(item.put()), S_OK);
        (void)item->put_To(u"bob@example.org");
        (void)item->put_Subject(u"your key");
        return item;
    }
    std::vector<std::u16string> names(om::_MailItem* item)
    {
        std::vector<std::u16string> out;
        for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
            om::AttachmentDetails d;
            EXPECT_EQ(item->GetAttachment(i, d), S_OK);
            out.push_back(d.fileName);
        }
        return out;
    }
    bool tempEmpty() const { return fs::is_empty(temp); }

    fs::path temp;
};

TEST_F(KeyTransferTest, RequestAttachesTheRequestAndItsReadmeAndACancelledChoiceSendsNothing)
{
    zxp::testing::ScopedVariable tmpdir("TMPDIR", temp.string());
    auto item = draft();
    ASSERT_EQ(RequestKeyForItem(nullptr, item.get()), 0u);
    const auto attached = names(item.get());
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_TRUE(attached[0].ends_with(u".zxr")) << platform::toUtf8Lossy(attached[0]);
    EXPECT_EQ(attached[1], u"README.txt");
    ASSERT_EQ(item->SaveAttachmentAsFile(2, temp / "readme"), S_OK);
    const auto readme = test::readFile(temp / "readme");
    EXPECT_EQ(std::string(readme.begin(), readme.end()), platform::toUtf8Lossy(loadText(str::RequestReadme)));
    fs::remove(temp / "readme");
    EXPECT_TRUE(tempEmpty());

    // The request as received; the user closes the key picker: no reply, no report, nothing left.
    bool cancelled = false;
    zxp::ui::testing::whenModal(
        [&](QWidget* modal) { cancelled = zxp::ui::testing::clickControl(modal, zxp::ui::IDCANCEL); });
    EXPECT_EQ(IssueKeyForRequest(nullptr, app.get(), item.get()), ZXPKTW_CANCELLED);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(scripted.errors.empty());
    EXPECT_TRUE(tempEmpty());
    std::vector<MessageRef> drafts;
    (void)MaildirStore(app->settings().maildir).list(app->settings().draftsFolder, drafts);
    EXPECT_TRUE(drafts.empty());

    // Without a .zxu the update command reports the missing file and changes nothing.
    EXPECT_NE(ImportKeyUpdate(nullptr, item.get()), 0u);
    ASSERT_EQ(scripted.errors.size(), 1u);
    EXPECT_EQ(scripted.errors[0].text, u"Error 0x2 encountered whilst trying to open file.");
    EXPECT_TRUE(tempEmpty());
}

TEST_F(KeyTransferTest, ARequestThatCannotBeWrittenIsNeverAttached)
{
    // No private folder can be made where the temporary folder is a file.
    test::writeFile(temp / "file", std::string("x"));
    zxp::testing::ScopedVariable tmpdir("TMPDIR", (temp / "file").string());
    auto item = draft();
    EXPECT_NE(RequestKeyForItem(nullptr, item.get()), 0u);
    EXPECT_EQ(item->AttachmentCount(), 0);
    ASSERT_EQ(scripted.errors.size(), 1u);
    EXPECT_TRUE(scripted.errors[0].text.starts_with(u"Error 0x")) << platform::toUtf8Lossy(scripted.errors[0].text);
}

} // namespace
} // namespace zxp::mail::addin::testing
