// The Maildir store beside other programs: saves that follow a flag rename, refuse another writer's
// change, leave old or new at every commit point, and never write through a symbolic link.
#include "TestUtil.h"

#include "mail/host/MaildirName.h"
#include "mail/host/MaildirStore.h"
#include "mail/host/MessageListing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = test::freshFolder("maildir");
        store = std::make_unique<MaildirStore>(root);
        ASSERT_EQ(store->ensureFolder(kInbox), S_OK);
        ASSERT_EQ(store->ensureFolder("Drafts"), S_OK);
    }
    fs::path root;
    std::unique_ptr<MaildirStore> store;
};

TEST_F(StoreTest, CreatesListsAndFindsMessagesByEntryId)
{
    MessageRef ref;
    ASSERT_EQ(store->create("Drafts", bytesOf("Subject: a\n\nbody\n"), "D", ref), S_OK);
    EXPECT_EQ((fs::status(root / ".Drafts" / "tmp").permissions() & fs::perms::all), fs::perms::owner_all);
    // A message a delivery agent left in new/ is listed too.
    test::writeFile(root / "new" / "1.M2P3.host", std::string("Subject: b\n\nx\n"));
    test::writeFile(root / "new" / ".dotfile", std::string("ignored"));
    std::vector<MessageRef> inbox;
    ASSERT_EQ(store->list(kInbox, inbox), S_OK);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].inNew);
    MessageRef found;
    ASSERT_EQ(store->findByEntryId(ref.entryId(), found), S_OK);
    EXPECT_EQ(found.fileName, ref.fileName);
    EXPECT_EQ(store->folders(), (std::vector<std::string>{"Inbox", "Drafts"}));
    EXPECT_EQ(store->list("../etc", inbox), MAPI_E_INVALID_PARAMETER);
}

TEST_F(StoreTest, SaveFollowsAFlagRenameAndRefusesAnotherWritersChange)
{
    MessageRef ref;
    ASSERT_EQ(store->create(kInbox, bytesOf("Subject: a\n\none\n"), "", ref), S_OK);
    LoadedFile loaded;
    ASSERT_EQ(store->load(ref, loaded), S_OK);
    // Another client marks it read: a rename, the file's contents and identity unchanged.
    const fs::path renamed = root / "cur" / composeMaildirName(ref.unique, "S");
    if (test::toolExists("mflag")) {
        int rc = -1;
        test::runCapture({"mflag", "-S", (root / "cur" / ref.fileName).string()}, &rc);
        ASSERT_EQ(rc, 0);
    } else {
        fs::rename(root / "cur" / ref.fileName, renamed);
    }
    ASSERT_TRUE(fs::exists(renamed));
    ASSERT_EQ(store->save(ref, bytesOf("Subject: a\n\ntwo\n"), loaded.identity, &loaded.identity), S_OK);
    EXPECT_EQ(ref.flags, "S");
    EXPECT_EQ(test::readFile(renamed), bytesOf("Subject: a\n\ntwo\n"));
    std::vector<MessageRef> all;
    ASSERT_EQ(store->list(kInbox, all), S_OK);
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(fs::is_empty(root / "tmp"));

    // Another writer replaces the file: the save is refused and the other writer's text stays.
    test::writeFile(renamed, std::string("Subject: a\n\nother writer, longer\n"));
    EXPECT_EQ(store->save(ref, bytesOf("Subject: a\n\nmine\n"), loaded.identity), MAPI_E_OBJECT_CHANGED);
    EXPECT_EQ(test::readFile(renamed), bytesOf("Subject: a\n\nother writer, longer\n"));
    // And a message that has gone is a change as well.
    fs::remove(renamed);
    EXPECT_EQ(store->save(ref, bytesOf("x"), loaded.identity), MAPI_E_OBJECT_CHANGED);
}

TEST_F(StoreTest, AKillAtEveryCommitPointLeavesTheOldOrTheNewFile)
{
    for (const CommitPoint point : {CommitPoint::TempCreated, CommitPoint::DataWritten, CommitPoint::DataSynced,
                                    CommitPoint::Renamed, CommitPoint::FolderSynced}) {
        SCOPED_TRACE(static_cast<int>(point));
        MessageRef ref;
        ASSERT_EQ(store->create(kInbox, bytesOf("old\n"), "S", ref), S_OK);
        LoadedFile loaded;
        ASSERT_EQ(store->load(ref, loaded), S_OK);
        const pid_t pid = ::fork();
        if (pid == 0) {
            (void)store->save(ref, bytesOf("new\n"), loaded.identity, nullptr, [point](CommitPoint reached) {
                if (reached == point)
                    ::_exit(9);
                return true;
            });
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
        MessageRef again = ref;
        ASSERT_EQ(store->load(again, loaded), S_OK);
        const std::string text(loaded.bytes.begin(), loaded.bytes.end());
        EXPECT_TRUE(text == "old\n" || text == "new\n") << text;
        EXPECT_EQ(text, point >= CommitPoint::Renamed ? "new\n" : "old\n");
        ASSERT_EQ(store->hardDelete(again), S_OK);
        for (const auto& entry : fs::directory_iterator(root / "tmp"))
            fs::remove(entry.path()); // what a killed writer leaves in tmp/ is never listed
    }
}

TEST_F(StoreTest, SymlinkedMessagesAreReadOnlyAndMovesKeepTheUniqueName)
{
    const fs::path outside = test::freshFolder("outside") / "target.eml";
    test::writeFile(outside, std::string("Subject: linked\n\nx\n"));
    fs::create_symlink(outside, root / "cur" / "9.M9P9.host:2,S");
    MessageRef link{std::string(kInbox), "9.M9P9.host", "", false, ""};
    LoadedFile loaded;
    ASSERT_EQ(store->load(link, loaded), S_OK);
    EXPECT_TRUE(loaded.readOnly);
    EXPECT_EQ(store->save(link, bytesOf("changed"), loaded.identity), MAPI_E_NO_ACCESS);
    EXPECT_EQ(store->move(link, "Trash"), MAPI_E_NO_ACCESS);
    ASSERT_EQ(store->hardDelete(link), S_OK);
    EXPECT_EQ(test::readFile(outside), bytesOf("Subject: linked\n\nx\n"));

    MessageRef ref;
    ASSERT_EQ(store->create(kInbox, bytesOf("m\n"), "S", ref), S_OK);
    const std::string unique = ref.unique;
    ASSERT_EQ(store->move(ref, "Trash"), S_OK);
    EXPECT_EQ(ref.folder, "Trash");
    EXPECT_EQ(ref.unique, unique);
    EXPECT_TRUE(fs::exists(root / ".Trash" / "cur" / ref.fileName));
    MessageRef clash;
    ASSERT_EQ(store->create(kInbox, bytesOf("m\n"), "", clash), S_OK);
    fs::copy_file(root / "cur" / clash.fileName, root / ".Trash" / "cur" / composeMaildirName(clash.unique, ""));
    EXPECT_EQ(store->move(clash, "Trash"), MAPI_E_COLLISION);
}

// The listing reads a message only up to the blank line that ends its header, wherever in the file
// that falls, and finds the message again after another program renamed it.
TEST_F(StoreTest, HeaderLoadStopsAtTheFirstEmptyLine)
{
    // The first line feed of this header is the last byte of the first read piece (4096 bytes), the
    // blank line the first byte of the next.
    const std::string straddle = "X-Pad: " + std::string(4096 - 8, 'p') + "\n";
    const struct
    {
        std::string file, header;
    } cases[] = {
        {"Subject: a\nFrom: b\n\nbody\n\nmore\n", "Subject: a\nFrom: b\n\n"},
        {"Subject: a\r\nFrom: b\r\n\r\nbody\r\n", "Subject: a\r\nFrom: b\r\n\r\n"},
        {"Subject: no body\n", "Subject: no body\n"},
        {"Subject: cut", "Subject: cut"},
        {"\nonly a body\n", "\n"},
        {"", ""},
        {straddle + "\nbody", straddle + "\n"},
        {"X-Long: " + std::string(10000, 'y') + "\n\n" + std::string(20000, 'b'),
         "X-Long: " + std::string(10000, 'y') + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.substr(0, 40));
        MessageRef ref;
        ASSERT_EQ(store->create(kInbox, bytesOf(c.file), "", ref), S_OK);
        // The listing's reader, which opens each file within the folder's directories, reads the same.
        const HeaderReader reader(*store, kInbox);
        for (const bool listing : {false, true}) {
            std::vector<std::uint8_t> header{'o', 'l', 'd'};
            MessageRef copy = ref;
            ASSERT_EQ(listing ? reader.load(copy, header) : store->loadHeader(copy, header), S_OK);
            EXPECT_EQ(std::string(header.begin(), header.end()), c.header);
        }
        ASSERT_EQ(store->hardDelete(ref), S_OK);
    }

    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "listing" : "one message");
        MessageRef ref;
        ASSERT_EQ(store->create(kInbox, bytesOf("Subject: renamed\n\nx\n"), "", ref), S_OK);
        const HeaderReader reader(*store, kInbox);
        const auto load = [&](MessageRef& r, std::vector<std::uint8_t>& h) {
            return listing ? reader.load(r, h) : store->loadHeader(r, h);
        };
        fs::rename(root / "cur" / ref.fileName, root / "cur" / composeMaildirName(ref.unique, "RS"));
        std::vector<std::uint8_t> header;
        ASSERT_EQ(load(ref, header), S_OK);
        EXPECT_EQ(header, bytesOf("Subject: renamed\n\n"));
        EXPECT_EQ(ref.flags, "RS");
        fs::remove(root / "cur" / ref.fileName);
        EXPECT_EQ(load(ref, header), MAPI_E_NOT_FOUND);

        // Something other than a file under a message's name is refused, not waited on or read.
        MessageRef fifo{std::string(kInbox), "2.M1P1.fifo", "2.M1P1.fifo:2,", false, ""};
        ASSERT_EQ(::mkfifo((root / "cur" / fifo.fileName).c_str(), 0600), 0);
        EXPECT_EQ(load(fifo, header), MAPI_E_NO_ACCESS);
        fs::remove(root / "cur" / fifo.fileName);
    }
}

TEST_F(StoreTest, ALargeListingIsSummarizedInOrderAsMessageByMessage)
{
    // Enough messages that the listing is read on several threads; some in new/, some renamed or
    // gone after the listing, one that is no file.
    constexpr int kMessages = 2500;
    for (int i = 0; i < kMessages; ++i) {
        const std::string unique = std::to_string(1700000000 + i) + ".M1P1.list";
        const std::string text = "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                                 "@example.org>\nSubject: =?utf-8?q?Nr=2E_" + std::to_string(i) +
                                 "_=C3=BC?=\nDate: Tue, 01 Dec 2026 10:" + std::to_string(10 + i % 50) +
                                 ":00 +0100\n\nbody\n";
        const bool inNew = i % 7 == 0;
        test::writeFile(root / (inNew ? "new" : "cur") / (inNew ? unique : composeMaildirName(unique, "S")), text);
    }
    ASSERT_EQ(::mkfifo((root / "cur" / "1699999999.M1P1.fifo:2,").c_str(), 0600), 0);
    std::vector<MessageRef> refs;
    ASSERT_EQ(store->list(kInbox, refs), S_OK);
    ASSERT_EQ(refs.size(), kMessages + 1u);
    for (std::size_t i = 1; i < refs.size(); i += 97) {
        const fs::path from = *store->pathOf(refs[i]);
        if (i % 2)
            fs::rename(from, root / "cur" / composeMaildirName(refs[i].unique, "RS"));
        else
            fs::remove(from);
    }

    std::vector<MessageRef> listed = refs;
    const std::vector<std::optional<MessageSummary>> summaries = summarizeMessages(*store, kInbox, listed);
    ASSERT_EQ(summaries.size(), refs.size());
    std::vector<std::uint8_t> header;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        SCOPED_TRACE(refs[i].fileName);
        const bool readable = store->loadHeader(refs[i], header) == S_OK;
        ASSERT_EQ(summaries[i].has_value(), readable);
        EXPECT_EQ(listed[i].fileName, refs[i].fileName);
        if (!readable)
            continue;
        const MessageSummary one = MimeMessage::summarize(header);
        EXPECT_EQ(summaries[i]->subject, one.subject);
        ASSERT_EQ(summaries[i]->from.size(), 1u);
        EXPECT_EQ(summaries[i]->from[0].name, one.from[0].name);
        EXPECT_EQ(summaries[i]->from[0].address, one.from[0].address);
        EXPECT_EQ(summaries[i]->date, one.date);
    }
    EXPECT_FALSE(summaries[0].has_value()); // the FIFO sorts first
    EXPECT_EQ(summaries[1]->subject, "Nr. 0 \u00fc");
}

} // namespace
} // namespace zxp::mail
