// The extension's ways into the store: drafts found and deleted by entry id, attachments from
// memory, the draft-state property, and printing a decrypted copy that is never stored.
#include "ExtensionFixture.h"

#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/host/MaildirName.h"

#include <QPrinter>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;

namespace {

using StoreAccessTest = ExtensionTest;

// Counts regular files lying directly in a "cur" or "new" directory at whatever depth, so messages
// in subfolders are included and a file still in "tmp" is not.
std::size_t messagesInStore(const fs::path& maildir)
{
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(maildir))
        if (e.is_regular_file() &&
            (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new"))
            ++n;
    return n;
}

TEST_F(StoreAccessTest, DraftsAreFoundAndDeletedByEntryId)
{
    ComPtr<mapi::MapiMessage> draft;
    ASSERT_EQ(session->CreateMessage(draft.put()), mail::S_OK);
    draft->message().setPlainBody("draft");
    // Starts at a value other than the expected 0, so the check below proves that AttachBlob wrote
    // the number.
    std::uint32_t number = 99;
    const std::string blob = "README";
    ASSERT_TRUE(AttachBlob(draft.get(), number, "README.TXT",
                           std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size())));
    EXPECT_EQ(number, 0u);
    ASSERT_TRUE(SetStoredParamsFlag(draft.get(), "ZXPStoredParams", 64));
    ASSERT_EQ(draft->SaveChanges(0), mail::S_OK);
    std::vector<mapi::SPropValue> id;
    // Read after SaveChanges, so the id is that of the saved draft, which the lookups below need.
    ASSERT_EQ(draft->GetProps({mail::PR_ENTRYID}, id), mail::S_OK);
    const std::string hex = mail::hexFromBin(std::get<std::vector<std::uint8_t>>(id[0].value));

    struct Case
    {
        bool remove;
        std::string hex;
        std::uint32_t result;
    };
    // The rows run in order against one store. The fourth deletes the draft, and the last two
    // depend on that: a second delete reports DraftNotFound and a search finds nothing. Result 0
    // means "not found" when remove is false but "deleted" when it is true.
    const Case cases[] = {
        {false, hex, 1u},
        {false, "00", 0u},
        {true, "zz", zxp::codes::exchange::NoMemory},
        {true, hex, 0u},
        {true, hex, zxp::codes::exchange::DraftNotFound},
        {false, hex, 0u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindOrDeleteDraft(session.get(), c.remove, c.hex), c.result) << c.remove << " " << c.hex;
    EXPECT_EQ(messagesInStore(dir() / "Maildir"), 0u);
}

TEST_F(StoreAccessTest, ADecryptedCopyIsPrintedButNeverStored)
{
    const std::string mime = "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: Figures\r\n\r\narmoured\r\n";
    mail::MessageRef ref;
    ASSERT_EQ(app->store().create("Inbox", std::span(reinterpret_cast<const std::uint8_t*>(mime.data()), mime.size()),
                                  "S", ref),
              mail::S_OK);
    // Counted after the source message is created, so equality after printing means that the copy
    // added no message.
    const std::size_t before = messagesInStore(dir() / "Maildir");
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString((dir() / "copy.pdf").string()));
    ASSERT_TRUE(PrintDecryptedCopy(session.get(), mail::hexFromBin(ref.entryId()), u"the decrypted figures", &printer));
    // Searching backwards from position 0 can match only at 0, so this tests that the file begins
    // with "%PDF".
    EXPECT_EQ(readAll(dir() / "copy.pdf").rfind("%PDF", 0), 0u);
    EXPECT_EQ(messagesInStore(dir() / "Maildir"), before);
    EXPECT_FALSE(PrintDecryptedCopy(session.get(), "00", u"x", &printer));
}

} // namespace
