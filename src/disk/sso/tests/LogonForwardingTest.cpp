/*
 * Checks which logons and password changes are passed on to the disk encryption service, and what
 * is sent with them. Each test hands notifyLogon or notifyPasswordChange a FakeCalls, which
 * supplies the hook record and the user list and keeps what was sent. Its marks for a handled
 * logon and change last as long as the object, so one object plays one boot and the order of calls
 * on it matters. The last test reads user lists through hookUser directly, with heads and sizes
 * that do not agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/ByteOrder.h"
#include "disk/sso/LogonForwarding.h"

namespace zxp::sso {
namespace {

// A user list as the service hands it: "LUEF", count at 8, 58-byte entries (used at 0, name at 4,
// type at 32, user index at 53).
struct ListEntry
{
    // At most 20 bytes of it reach the list.
    std::string name;
    std::uint32_t type = 0;
    std::uint8_t index = 0;
    bool used = true;
};

// The count goes into the head as given, whatever the number of entries, and the size may cut the
// list short, so a test can build a list that contradicts itself.
std::vector<std::uint8_t> userList(const std::vector<ListEntry>& entries, std::uint32_t count, std::size_t size)
{
    std::vector<std::uint8_t> list(size, 0);
    if (size >= 12) {
        storeLe32(list.data(), 0x4645554C);
        storeLe32(list.data() + 8, count);
    }
    // An entry is written only if it fits whole. With 185 bytes the third one, which would end at
    // 12 + 3 * 58 = 186, is left out.
    for (std::size_t i = 0; i < entries.size() && 12 + (i + 1) * 58 <= size; ++i) {
        std::uint8_t* e = list.data() + 12 + i * 58;
        storeLe32(e, entries[i].used ? 1 : 0);
        // Fills bytes 4 to 23 of the entry at most, so byte 24 stays zero and ends even a name
        // that was cut.
        std::memcpy(e + 4, entries[i].name.data(), std::min<std::size_t>(entries[i].name.size(), 20));
        storeLe32(e + 32, entries[i].type);
        e[53] = entries[i].index;
    }
    return list;
}

// By default the hook's index 3 leads to carol, whose type 4 makes her a single sign-on user, so
// an ordinary logon of hers is sent. Tests spoil one of these conditions at a time.
class FakeCalls : public ProviderCalls
{
public:
    std::vector<ListEntry> users{{"admin", 0, 0}, {"carol", 4, 3}};
    std::uint8_t hookIndex = 3;
    std::uint8_t hookFlags = 0;
    bool inUse = true;
    bool logon = false, change = false;
    std::optional<std::u16string> recordedUser;
    struct Sent
    {
        std::string preBootUser;
        std::vector<std::uint8_t> preBootDigest, windowsDigest;
        AuthParams record;
    };
    std::vector<Sent> sent;
    std::vector<std::u16string> changes; // "user:old>new"

    bool hookInfo(std::span<std::uint8_t, 90> record) override
    {
        record[0] = hookFlags;
        record[16] = hookIndex;
        // Bytes 42 to 61 hold the digest of the pre-boot password; the repeated value makes it
        // easy to recognise when it is sent on.
        std::memset(record.data() + 42, 0xD1, 20);
        return true;
    }
    std::optional<std::uint32_t> userLimit() override { return 8; }
    bool userList(std::vector<std::uint8_t>& buffer) override
    {
        // Named with its namespace because this method hides the free function. The new list keeps
        // the size the caller chose.
        buffer = sso::userList(users, static_cast<std::uint32_t>(users.size()), buffer.size());
        return true;
    }
    void setUserAuthParams(const std::string& user, std::span<const std::uint8_t> pre,
                           std::span<const std::uint8_t> win, const AuthParams& record) override
    {
        sent.push_back({user, {pre.begin(), pre.end()}, {win.begin(), win.end()}, record});
    }
    bool encryptionInUse() override { return inUse; }
    void changePassword(const std::u16string& user, std::u16string_view oldPassword,
                        std::u16string_view newPassword) override
    {
        changes.push_back(user + u":" + std::u16string(oldPassword) + u">" + std::u16string(newPassword));
    }
    bool logonHandled() override { return logon; }
    bool changeHandled() override { return change; }
    std::optional<std::u16string> handledUser() override { return recordedUser; }
    void recordLogon(std::u16string_view user, std::u16string_view) override
    {
        // Sets both marks together: the first stops a second plain logon, and the user name ties
        // later changes to this account.
        logon = true;
        recordedUser = std::u16string(user);
    }
    void recordChange() override { change = true; }
};

// An interactive logon, type 2, at a local station: the starting point that the cases below alter.
const LogonContext kLocal{u"MSV1_0:Interactive", true, 2, u"S-1-5-21-1"};
const LogonAccount kCarol{u"CORP", u"carol", u"Winter-2026"};
// The same account with its old password. Passed as the last argument of notifyLogon, it says that
// the logon changed the password; a null pointer there says that it did not.
const LogonAccount kCarolBefore{u"CORP", u"carol", u"Autumn-2026"};

TEST(LogonForwarding, TheFirstLogonOfABootSendsTheRecordOnce)
{
    FakeCalls calls;
    ASSERT_TRUE(notifyLogon(calls, kLocal, kCarol, nullptr));
    ASSERT_EQ(calls.sent.size(), 1u);
    EXPECT_EQ(calls.sent[0].preBootUser, "carol");
    EXPECT_EQ(calls.sent[0].preBootDigest, std::vector<std::uint8_t>(20, 0xD1)) << "the hook's digest";
    const SecureBuffer digest = credentialDigest(u"Winter-2026");
    EXPECT_TRUE(std::equal(digest.span().begin(), digest.span().end(), calls.sent[0].windowsDigest.begin()));
    AuthParams expected{};
    ASSERT_TRUE(buildAuthParams(u"carol", u"CORP", expected));
    EXPECT_EQ(calls.sent[0].record, expected);
    EXPECT_EQ(calls.recordedUser, u"carol");

    EXPECT_FALSE(notifyLogon(calls, kLocal, kCarol, nullptr)) << "a second logon of the boot";
    // The changed password lets this logon through although the boot's logon is already marked as
    // handled, and it sets the mark for the change.
    EXPECT_TRUE(notifyLogon(calls, kLocal, kCarol, &kCarolBefore)) << "a logon that changed the password";
    EXPECT_EQ(calls.sent.size(), 2u);
    EXPECT_TRUE(calls.change);
}

TEST(LogonForwarding, OnlyInteractiveLogonsOfSingleSignOnUsersAreSent)
{
    const struct
    {
        const char* what;
        // Carol is users[1], so the cases that touch the list spoil her entry.
        std::function<void(FakeCalls&, LogonContext&, LogonAccount&)> change;
        bool sent;
    } cases[] = {
        {"Kerberos", [](auto&, auto& c, auto&) { c.authType = u"kerberos:interactive"; }, true},
        {"remote interactive", [](auto&, auto& c, auto&) { c.logonType = 10; }, true},
        {"network logon", [](auto&, auto& c, auto&) { c.logonType = 3; }, false},
        {"another package", [](auto&, auto& c, auto&) { c.authType = u"NTLM:Network"; }, false},
        {"su or sudo", [](auto&, auto& c, auto&) { c.interactiveStation = false; }, false},
        {"not a single sign-on user", [](auto& f, auto&, auto&) { f.users[1].type = 0; }, false},
        {"any user the hook asks for", [](auto& f, auto&, auto&) { f.users[1].type = 0, f.hookFlags = 0x10; }, true},
        {"no entry with the hook's index", [](auto& f, auto&, auto&) { f.hookIndex = 9; }, false},
        {"an unused entry", [](auto& f, auto&, auto&) { f.users[1].used = false; }, false},
        {"names too long for the record", [](auto&, auto&, auto& a) { a.domain = std::u16string(120, u'd'); }, false},
    };
    for (const auto& c : cases) {
        // New objects for each case, or the mark left by a sent logon would make the later ones
        // fail.
        FakeCalls calls;
        LogonContext context = kLocal;
        LogonAccount account = kCarol;
        c.change(calls, context, account);
        EXPECT_EQ(notifyLogon(calls, context, account, nullptr), c.sent) << c.what;
        EXPECT_EQ(calls.sent.size(), c.sent ? 1u : 0u) << c.what;
        // A refused logon must leave the mark unset, so that a later logon that does qualify can
        // still be sent.
        EXPECT_EQ(calls.logon, c.sent) << c.what << ": only a sent logon counts as handled";
    }
}

TEST(LogonForwarding, PasswordChangesFollowTheBootsAccountOnly)
{
    FakeCalls calls;
    ASSERT_TRUE(notifyPasswordChange(calls, kLocal, kCarol, kCarolBefore)) << "anyone while none is recorded";
    EXPECT_EQ(calls.changes, std::vector<std::u16string>{u"carol:Autumn-2026>Winter-2026"});

    // Set by hand in place of a logon, and in capitals to differ from the account's own spelling.
    calls.recordedUser = u"CAROL";
    EXPECT_TRUE(notifyPasswordChange(calls, kLocal, kCarol, kCarolBefore)) << "names compare in any case";
    const LogonAccount dave{u"CORP", u"dave", u"x"};
    EXPECT_FALSE(notifyPasswordChange(calls, kLocal, dave, kCarolBefore)) << "another account of this boot";
    // A changed password does not lift the rule about the account: no logon is marked as handled
    // here, yet dave is refused.
    EXPECT_FALSE(notifyLogon(calls, kLocal, dave, &kCarolBefore));
    // One from the call before any user was recorded and one from CAROL; dave's attempts added
    // nothing.
    EXPECT_EQ(calls.changes.size(), 2u);

    FakeCalls plain;
    plain.inUse = false;
    EXPECT_FALSE(notifyPasswordChange(plain, kLocal, kCarol, kCarolBefore)) << "no encryption in use";
    FakeCalls other;
    other.users[1].type = 0;
    // With this flag a logon of a user of type 0 is sent, as the table above shows, but a password
    // change is not.
    other.hookFlags = 0x10;
    EXPECT_FALSE(notifyPasswordChange(other, kLocal, kCarol, kCarolBefore)) << "a change needs a single sign-on user";
    EXPECT_TRUE(other.changes.empty());
}

TEST(LogonForwarding, TheUserListIsReadWithinItsBounds)
{
    const std::vector<ListEntry> users{{"admin", 0, 0}, {"carol", 4, 1}, {"twentyonecharacters!!", 4, 2}};
    const struct
    {
        const char* what;
        // The count is what the head claims, the limit what the service allows; the size below is
        // what the buffer really holds.
        std::uint32_t count, limit;
        std::size_t size;
        std::uint8_t index;
        std::optional<std::string> name;
    } cases[] = {
        {"within everything", 3, 8, 12 + 3 * 58, 1, "carol"},
        {"a count past the limit", 3, 1, 12 + 3 * 58, 1, std::nullopt},
        {"a count past the buffer", 200, 254, 12 + 2 * 58 + 57, 2, std::nullopt},
        {"an unterminated name", 3, 8, 12 + 3 * 58, 2, "twentyonecharacters!"},
        {"no head", 3, 8, 11, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto list = userList(users, c.count, c.size);
        // A count of 200 is within the limit of 254, but 185 bytes hold just two whole entries, so
        // index 2 must not be read from the cut third one.
        const auto found = hookUser(list, c.limit, c.index);
        EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, c.name) << c.what;
    }
}

} // namespace
} // namespace zxp::sso
