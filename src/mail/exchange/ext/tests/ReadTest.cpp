// Reading through the extension: a received message is decrypted in the store while its read
// window is open and put back as it was when the window goes, wherever it was moved meanwhile; a
// host that died leaves a record the next load restores from.
#include "ExtensionFixture.h"

#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/exchange/ext/ReadWatch.h"
#include "mail/host/MaildirName.h"
#include "mail/host/StoreWatch.h"

#include <chrono>
#include <csignal>
#include <cstdio>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;

namespace {

// Line ends as the store writes them: a restored body reads back with the same lines.
std::string lf(std::string s)
{
    std::erase(s, '\r');
    return s;
}

class ReadTest : public ExtensionTest
{
protected:
    void SetUp() override
    {
        ExtensionTest::SetUp();
        ExtensionSettings settings;
        settings.autoDecrypt = 1;
        StoreSettings(settings);
        for (const auto& f : fs::directory_iterator(PendingRestoreFolder()))
            fs::remove(f.path());
    }
    // A received message in Inbox whose body is the library's armoured text; its entry id.
    std::vector<std::uint8_t> receive(const std::string& plain, const Digest* password = nullptr)
    {
        const std::string armour = libEncrypt(plain, password, 0);
        const std::string mime = "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: s\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                                 armour + "\r\n";
        mail::MessageRef ref;
        EXPECT_EQ(app->store().create(
                      "Inbox", std::span(reinterpret_cast<const std::uint8_t*>(mime.data()), mime.size()), "S", ref),
                  mail::S_OK);
        original = armour + "\n";
        std::erase(original, '\r');
        return ref.entryId();
    }
    ComPtr<mapi::MapiMessage> openEntry(const std::vector<std::uint8_t>& id)
    {
        ComPtr<mapi::MapiMessage> m;
        EXPECT_EQ(session->OpenEntry(id, m.put()), mail::S_OK);
        return m;
    }
    // What the store holds under the unique name of `id`, in `folder`.
    std::unique_ptr<mail::MimeMessage> stored(const std::vector<std::uint8_t>& id, const std::string& folder = "Inbox")
    {
        mail::MessageRef ref;
        mail::LoadedFile file;
        std::unique_ptr<mail::MimeMessage> m;
        if (app->store().find(folder, mail::parseEntryId(id)->unique, ref) != mail::S_OK ||
            app->store().load(ref, file) != mail::S_OK || mail::MimeMessage::parse(file.bytes, m) != mail::S_OK)
            return nullptr;
        return m;
    }
    static std::size_t pendingRecords()
    {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& f : fs::directory_iterator(PendingRestoreFolder()))
            ++n;
        return n;
    }
    // What the store watch saw, handed to the advise sinks as the host's loop does.
    void deliver(mail::StoreWatch& watch)
    {
        for (int i = 0; i < 40; ++i) {
            auto notes = watch.poll(std::chrono::milliseconds(100));
            session->Deliver(notes);
            if (!notes.empty() && !watch.pending())
                return;
        }
    }
    std::string original;
};

TEST_F(ReadTest, DecryptedWhileOpenAndPutBackWhenTheWindowGoes)
{
    const auto id = receive("Quarterly figures\nare attached.");
    ComPtr<mapi::MapiMessage> m = openEntry(id);
    auto window = install(ext::EECONTEXT_READNOTEMESSAGE, m.get());
    ASSERT_EQ(window->installed, mail::S_OK);
    ASSERT_EQ(window->events->OnRead(window->callback), mail::S_OK);
    EXPECT_EQ(window->events->OnReadComplete(window->callback, 0), mail::S_OK);
    auto shown = stored(id);
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->htmlBody().value_or("").find("<SPAN>are attached.</SPAN>"), std::string::npos);
    EXPECT_FALSE(shown->plainBody()); // the armoured text is not shown beside it
    EXPECT_EQ(pendingRecords(), 1u);
    MessageKeyRef reply;
    EXPECT_EQ(GetReplyKey(m.get(), reply), 0);
    EXPECT_EQ(reply.keyId(), s_keys[0].keyId);

    window.reset(); // the read window closes
    auto back = stored(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(lf(back->plainBody().value_or("")), original);
    EXPECT_FALSE(back->htmlBody());
    EXPECT_EQ(pendingRecords(), 0u);
}

TEST_F(ReadTest, MovedDeletedOrSavedWhileOpen)
{
    ASSERT_EQ(app->store().ensureFolder("Inbox"), mail::S_OK);
    ASSERT_EQ(app->store().ensureFolder("Work"), mail::S_OK);
    mail::StoreWatch watch(app->store(), std::chrono::milliseconds(500));
    ASSERT_EQ(watch.watchFolder("Inbox"), mail::S_OK);
    ASSERT_EQ(watch.watchFolder("Work"), mail::S_OK);

    // Moved by another program: restored where it is now.
    {
        const auto id = receive("moved text");
        ComPtr<mapi::MapiMessage> m = openEntry(id);
        auto window = install(ext::EECONTEXT_READNOTEMESSAGE, m.get());
        ASSERT_EQ(window->events->OnRead(window->callback), mail::S_OK);
        mail::MessageRef ref;
        ASSERT_EQ(app->store().find("Inbox", mail::parseEntryId(id)->unique, ref), mail::S_OK);
        const auto from = *app->store().pathOf(ref);
        fs::rename(from, app->store().folderPath("Work").value() / "cur" / from.filename());
        deliver(watch);
        window.reset();
        auto back = stored(id, "Work");
        ASSERT_TRUE(back);
        EXPECT_EQ(lf(back->plainBody().value_or("")), original);
        EXPECT_FALSE(stored(id, "Inbox"));
        EXPECT_EQ(pendingRecords(), 0u);
    }
    // Deleted by another program: nothing is written again.
    {
        const auto id = receive("deleted text");
        ComPtr<mapi::MapiMessage> m = openEntry(id);
        auto window = install(ext::EECONTEXT_READNOTEMESSAGE, m.get());
        ASSERT_EQ(window->events->OnRead(window->callback), mail::S_OK);
        mail::MessageRef ref;
        ASSERT_EQ(app->store().find("Inbox", mail::parseEntryId(id)->unique, ref), mail::S_OK);
        fs::remove(*app->store().pathOf(ref));
        deliver(watch);
        window.reset();
        EXPECT_FALSE(stored(id, "Inbox"));
        EXPECT_FALSE(stored(id, "Work"));
        EXPECT_EQ(pendingRecords(), 0u);
    }
    // "Saved Decrypted": the text stays decrypted, nothing is pending.
    {
        ExtensionSettings settings = CurrentSettings();
        settings.autoSave = 1;
        StoreSettings(settings);
        const auto id = receive("kept text");
        ComPtr<mapi::MapiMessage> m = openEntry(id);
        auto window = install(ext::EECONTEXT_READNOTEMESSAGE, m.get());
        ASSERT_EQ(window->events->OnRead(window->callback), mail::S_OK);
        window.reset();
        EXPECT_NE(stored(id)->htmlBody().value_or("").find("kept text"), std::string::npos);
        EXPECT_EQ(pendingRecords(), 0u);
    }
}

TEST_F(ReadTest, MessagesThatAreNotDecryptedAutomatically)
{
    // A password message, a message the store cannot change, and automatic decryption off.
    const Digest password = digestOf(u"pw");
    const auto pw = receive("by password", &password);
    ComPtr<mapi::MapiMessage> m = openEntry(pw);
    EXPECT_EQ(install(ext::EECONTEXT_READNOTEMESSAGE, m.get())->events->OnRead(nullptr), mail::S_FALSE);
    {
        auto window = install(ext::EECONTEXT_READNOTEMESSAGE, m.get());
        EXPECT_EQ(window->events->OnRead(window->callback), mail::S_FALSE);
    }
    EXPECT_EQ(lf(stored(pw)->plainBody().value_or("")), original);

    const auto id = receive("read only");
    mail::MessageRef ref;
    ASSERT_EQ(app->store().find("Inbox", mail::parseEntryId(id)->unique, ref), mail::S_OK);
    const fs::path file = *app->store().pathOf(ref);
    const fs::path real = dir() / "elsewhere.eml";
    fs::rename(file, real);
    fs::create_symlink(real, file);
    ComPtr<mapi::MapiMessage> linked = openEntry(id);
    {
        auto window = install(ext::EECONTEXT_READNOTEMESSAGE, linked.get());
        EXPECT_EQ(window->events->OnRead(window->callback), mail::S_FALSE);
    }
    EXPECT_EQ(readAll(real).find("read only"), std::string::npos);
    EXPECT_EQ(pendingRecords(), 0u);

    StoreSettings(ExtensionSettings{});
    const auto off = receive("not asked for");
    ComPtr<mapi::MapiMessage> plain = openEntry(off);
    auto window = install(ext::EECONTEXT_READNOTEMESSAGE, plain.get());
    EXPECT_EQ(window->events->OnRead(window->callback), mail::S_FALSE);
    EXPECT_EQ(lf(stored(off)->plainBody().value_or("")), original);
}

TEST_F(ReadTest, AHostThatDiedLeavesARecordTheNextLoadRestoresFrom)
{
    const auto id = receive("left behind");
    mail::MessageRef ref;
    ASSERT_EQ(app->store().find("Inbox", mail::parseEntryId(id)->unique, ref), mail::S_OK);
    const fs::path file = *app->store().pathOf(ref);
    fs::path decryptedCopy, recordCopy, record;
    {
        ComPtr<mapi::MapiMessage> m = openEntry(id);
        auto window = install(ext::EECONTEXT_READNOTEMESSAGE, m.get());
        ASSERT_EQ(window->events->OnRead(window->callback), mail::S_OK);
        // What a killed host leaves on disk: the decrypted message and the pending record.
        ASSERT_EQ(pendingRecords(), 1u);
        record = fs::directory_iterator(PendingRestoreFolder())->path();
        EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        decryptedCopy = dir() / "decrypted.eml";
        recordCopy = dir() / "record";
        fs::copy_file(*app->store().pathOf(ref), decryptedCopy);
        fs::copy_file(record, recordCopy);
    }
    // The crash: the decrypted file back in the store (moved to Work meanwhile), the record too.
    ASSERT_EQ(app->store().ensureFolder("Work"), mail::S_OK);
    fs::remove(file);
    const fs::path moved = app->store().folderPath("Work").value() / "cur" / file.filename();
    fs::copy_file(decryptedCopy, moved);
    fs::copy_file(recordCopy, record);
    ASSERT_NE(readAll(moved).find("left behind"), std::string::npos);

    open("11.0.8217.0"); // the next host loads the extension
    EXPECT_EQ(pendingRecords(), 0u);
    auto back = stored(id, "Work");
    ASSERT_TRUE(back);
    EXPECT_EQ(lf(back->plainBody().value_or("")), original);

    // A record whose message is gone is dropped.
    fs::copy_file(recordCopy, record);
    fs::remove(moved);
    open("11.0.8217.0");
    EXPECT_EQ(pendingRecords(), 0u);
}

TEST_F(ReadTest, AHostKilledWhileAMessageIsDecryptedLeavesItForTheNextLoad)
{
    const auto id = receive("killed while shown");
    std::FILE* child = ::popen(("exec " + std::string(ZXP_READ_WINDOW_HOST) + " '" + (dir() / "Maildir").string() +
                                "' " + mail::hexFromBin(id) + " & echo $!")
                                   .c_str(),
                               "r");
    ASSERT_NE(child, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
    const pid_t pid = static_cast<pid_t>(std::atoi(line));
    char said[64] = {};
    const bool ready = std::fgets(said, sizeof said, child) != nullptr && std::string(said) == "ready\n";
    ::kill(pid, SIGKILL);
    ::pclose(child);
    ASSERT_TRUE(ready) << said;
    // What the killed host left: the plaintext in the store and its pending record.
    EXPECT_NE(stored(id)->htmlBody().value_or("").find("killed while shown"), std::string::npos);
    EXPECT_EQ(pendingRecords(), 1u);
    open("11.0.8217.0");
    EXPECT_EQ(pendingRecords(), 0u);
    EXPECT_EQ(lf(stored(id)->plainBody().value_or("")), original);
}

} // namespace
