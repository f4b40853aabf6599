// Store notifications from what other programs do: mv between folders is a move with both entry
// ids, rm a deletion once the move window passes, mflag a change, a delivery an addition.
#include "TestUtil.h"

#include "mail/host/MaildirName.h"
#include "mail/host/StoreWatch.h"
#include "mail/host/mapi/MapiMessage.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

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
