// Store notifications from what other programs do: mv between folders is a move with both entry
// ids (matched by Message-ID when the other client renames or copies), rm a deletion once the move
// window passes, mflag a change, a delivery an addition.
#include "TestUtil.h"

#include "mail/host/MaildirName.h"
#include "mail/host/StoreWatch.h"
#include "mail/host/mapi/MapiMessage.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = StoreNotification::Kind;

// Polls until `count` notifications came or the bound passed.
std::vector<StoreNotification> collect(StoreWatch& watch, std::size_t count, std::chrono::milliseconds bound)
{
    std::vector<StoreNotification> out;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        auto more = watch.poll(100ms);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

TEST(StoreWatchTest, OtherProgramsMovesDeletesFlagsAndDeliveries)
{
    const fs::path root = test::freshFolder("watch");
    MaildirStore store(root);
    ASSERT_EQ(store.ensureFolder(kInbox), S_OK);
    ASSERT_EQ(store.ensureFolder("Archive"), S_OK);
    MessageRef a, b;
    const std::string text = "Subject: x\n\nbody\n";
    ASSERT_EQ(store.create(kInbox, std::vector<std::uint8_t>(text.begin(), text.end()), "", a), S_OK);
    ASSERT_EQ(store.create(kInbox, std::vector<std::uint8_t>(text.begin(), text.end()), "", b), S_OK);
    StoreWatch watch(store, 1s);
    ASSERT_EQ(watch.watchFolder(kInbox), S_OK);
    ASSERT_EQ(watch.watchFolder("Archive"), S_OK);

    // mv to another folder: one move, old and new ids.
    fs::rename(root / "cur" / a.fileName, root / ".Archive" / "cur" / a.fileName);
    auto got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Moved);
    EXPECT_EQ(got[0].oldEntryId, entryIdBytes(kInbox, a.unique));
    EXPECT_EQ(got[0].entryId, entryIdBytes("Archive", a.unique));

    // A flag rename: a change, not a deletion.
    fs::rename(root / "cur" / b.fileName, root / "cur" / composeMaildirName(b.unique, "S"));
    got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Changed);

    // rm: a deletion once the window passed (bounded).
    fs::remove(root / "cur" / composeMaildirName(b.unique, "S"));
    got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Removed);
    EXPECT_EQ(got[0].entryId, entryIdBytes(kInbox, b.unique));

    // A delivery into new/: an addition.
    test::writeFile(root / "tmp" / "1.M1P1.host", text);
    fs::rename(root / "tmp" / "1.M1P1.host", root / "new" / "1.M1P1.host");
    got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Added);
    EXPECT_EQ(got[0].entryId, entryIdBytes(kInbox, "1.M1P1.host"));
}

TEST(StoreWatchTest, MessageIdFromTheHeaderOnly)
{
    const fs::path dir = test::freshFolder("message-id");
    const struct
    {
        const char* text;
        const char* id;
    } cases[] = {
        {"Subject: x\nMessage-ID: <a@example.org>\n\nbody\n", "<a@example.org>"},
        {"Message-Id:\r\n  <b@example.org> \r\nSubject: x\r\n\r\n", "<b@example.org>"},
        {"message-id: <c@example.org>\n", "<c@example.org>"},
        {"Subject: x\n\nMessage-ID: <in-the-body@example.org>\n", ""},
        {"Subject: x\nX-Message-ID: <other@example.org>\n\n", ""},
        {"", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = dir / std::to_string(n++);
        test::writeFile(file, std::string(c.text));
        EXPECT_EQ(readMessageId(file), c.id) << c.text;
    }
    // A FIFO left in a folder gives nothing and does not block.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readMessageId(dir / "fifo"), "");
    EXPECT_EQ(readMessageId(dir / "missing"), "");
}

TEST(StoreWatchTest, ClientsThatRenameOrCopyWhenMovingAreMatchedByMessageId)
{
    if (!test::toolExists("mv") || !test::toolExists("rm"))
        GTEST_SKIP() << "mv or rm missing";
    const fs::path root = test::freshFolder("watch-id");
    MaildirStore store(root);
    ASSERT_EQ(store.ensureFolder(kInbox), S_OK);
    ASSERT_EQ(store.ensureFolder("Archive"), S_OK);
    const auto message = [](const std::string& id) {
        const std::string text = (id.empty() ? "" : "Message-ID: " + id + "\n") + "Subject: x\n\nbody\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    MessageRef renamed, copied, anonymous, duplicate;
    ASSERT_EQ(store.create(kInbox, message("<renamed@example.org>"), "S", renamed), S_OK);
    ASSERT_EQ(store.create(kInbox, message("<copied@example.org>"), "", copied), S_OK);
    ASSERT_EQ(store.create(kInbox, message(""), "", anonymous), S_OK);
    ASSERT_EQ(store.create(kInbox, message("<kept@example.org>"), "", duplicate), S_OK);
    StoreWatch watch(store, 1s);
    ASSERT_EQ(watch.watchFolder(kInbox), S_OK);
    ASSERT_EQ(watch.watchFolder("Archive"), S_OK);
    const fs::path archive = root / ".Archive";

    // mv under a name the other client chose: a move from the old name to the new one.
    int code = -1;
    test::runCapture(
        {"mv", (root / "cur" / renamed.fileName).string(), (archive / "cur" / "9.M9P9.other:2,S").string()}, &code);
    ASSERT_EQ(code, 0);
    auto got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Moved);
    EXPECT_EQ(got[0].oldEntryId, entryIdBytes(kInbox, renamed.unique));
    EXPECT_EQ(got[0].entryId, entryIdBytes("Archive", "9.M9P9.other"));

    // A copy delivered into the other folder first, the original removed after it: one move, and
    // nothing more once the window has passed.
    test::writeFile(archive / "tmp" / "8.M8P8.other", message("<copied@example.org>"));
    fs::rename(archive / "tmp" / "8.M8P8.other", archive / "cur" / "8.M8P8.other:2,");
    EXPECT_TRUE(collect(watch, 1, 200ms).empty());
    test::runCapture({"rm", (root / "cur" / copied.fileName).string()}, &code);
    ASSERT_EQ(code, 0);
    got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Moved);
    EXPECT_EQ(got[0].oldEntryId, entryIdBytes(kInbox, copied.unique));
    EXPECT_EQ(got[0].entryId, entryIdBytes("Archive", "8.M8P8.other"));
    EXPECT_FALSE(watch.pending());

    // Without a Message-ID a renamed file cannot be told from a new one: an addition and a removal.
    test::runCapture(
        {"mv", (root / "cur" / anonymous.fileName).string(), (archive / "cur" / "7.M7P7.other:2,").string()}, &code);
    ASSERT_EQ(code, 0);
    got = collect(watch, 2, 3s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, Kind::Added);
    EXPECT_EQ(got[0].entryId, entryIdBytes("Archive", "7.M7P7.other"));
    EXPECT_EQ(got[1].kind, Kind::Removed);
    EXPECT_EQ(got[1].entryId, entryIdBytes(kInbox, anonymous.unique));

    // A copy whose original stays (the same message filed twice) is an addition once the window passed.
    test::writeFile(archive / "tmp" / "6.M6P6.other", message("<kept@example.org>"));
    fs::rename(archive / "tmp" / "6.M6P6.other", archive / "new" / "6.M6P6.other");
    got = collect(watch, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Added);
    EXPECT_EQ(got[0].entryId, entryIdBytes("Archive", "6.M6P6.other"));
    EXPECT_FALSE(watch.pending());
}

struct Sink final : om::RefCounted<mapi::IMAPIAdviseSink>, om::ApplicationEvents
{
    HRESULT QueryInterface(const om::Guid&, void**) override { return E_NOINTERFACE; }
    std::uint32_t OnNotify(const std::vector<mapi::MapiNotification>& notifications) override
    {
        for (const auto& n : notifications)
            events.push_back(n.eventType);
        return 0;
    }
    void NewMailEx(const std::u16string& ids) override { newMail.push_back(ids); }
    std::vector<std::uint32_t> events;
    std::vector<std::u16string> newMail;
};

TEST(StoreWatchTest, AdviseSinksGetWhatTheyAskedFor)
{
    MailHostSettings settings;
    settings.maildir = test::freshFolder("advise");
    om::ComPtr<om::HostApplication> app(om::HostApplication::create(settings));
    om::ComPtr<mapi::MapiSession> session(new mapi::MapiSession(app.get()));
    om::ComPtr<Sink> all(new Sink()), one(new Sink());
    std::uint32_t appCookie = 0, c1 = 0, c2 = 0;
    ASSERT_EQ(app->AdviseApplicationEvents(all.get(), &appCookie), S_OK);
    ASSERT_EQ(session->Advise({}, mapi::fnevNewMail | mapi::fnevObjectDeleted, all.get(), &c1), S_OK);
    const auto watched = entryIdBytes(kInbox, "2.M2P2.host");
    ASSERT_EQ(session->Advise(watched, mapi::fnevObjectDeleted | mapi::fnevObjectMoved, one.get(), &c2), S_OK);
    session->Deliver({{StoreNotification::Kind::Added, entryIdBytes(kInbox, "1.M1P1.host"), {}},
                      {StoreNotification::Kind::Moved, entryIdBytes("Archive", "2.M2P2.host"), watched},
                      {StoreNotification::Kind::Removed, entryIdBytes(kInbox, "3.M3P3.host"), {}}});
    EXPECT_EQ(all->events, (std::vector<std::uint32_t>{mapi::fnevNewMail, mapi::fnevObjectDeleted}));
    EXPECT_EQ(one->events, std::vector<std::uint32_t>{mapi::fnevObjectMoved});
    ASSERT_EQ(all->newMail.size(), 1u);
    EXPECT_EQ(all->newMail[0], platform::toUtf16Lossy(hexFromBin(entryIdBytes(kInbox, "1.M1P1.host"))));
    ASSERT_EQ(session->Unadvise(c2), S_OK);
    EXPECT_EQ(session->Unadvise(c2), MAPI_E_NOT_FOUND);
    (void)app->UnadviseApplicationEvents(appCookie);
}

} // namespace
} // namespace zxp::mail
