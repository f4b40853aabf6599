#include "enterprise/client/core/HelperOps.h"

#include "enterprise/client/core/Identity.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zxp::enterprise {
namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(HelperOps, TheUserListIsFetchedAtItsSizeAndReadWithinItsBounds)
{
    std::uint32_t askedSize = 0;
    FdeListCalls calls;
    calls.userLimit = [](std::uint32_t& limit) {
        limit = 2;
        return 0u;
    };
    calls.userList = [&askedSize](std::uint8_t* buffer, std::uint32_t& size) {
        askedSize = size;
        if (size < 12 + 58 * 2)
            return 0u;
        std::vector<std::uint8_t> list(size, 0);
        put32(list, 8, 200); // claims far more users than the list holds
        put32(list, 12, 1);
        std::memcpy(list.data() + 16, "administrator-with-a-long-name", 24);
        put32(list, 12 + 32, 4);
        put32(list, 12 + 58, 2);
        std::memcpy(list.data() + 12 + 58 + 4, "jo", 2);
        list[12 + 58 + 52] = 3; // companion slot
        list[12 + 58 + 53] = 1; // user index
        std::memcpy(buffer, list.data(), size);
        return 0u;
    };
    FdeUserListBuffer buffer;
    ASSERT_EQ(GetFDEUserList(buffer, calls), 0u);
    EXPECT_EQ(askedSize, 13u + 58 * 2);
    EXPECT_EQ(buffer.limit, 2u);
    const std::vector<FdeListedUser> users = FdeUserListEntries(buffer.bytes, buffer.limit);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, "administrator-with-a"); // 20 bytes at most
    EXPECT_EQ(users[0].authType, 4u);
    EXPECT_EQ(users[1].name, "jo");
    EXPECT_EQ(users[1].assocSlot, 3u);
    EXPECT_EQ(users[1].userIndex, 1u);
    // A larger limit than the buffer holds reads no further than the buffer.
    EXPECT_EQ(FdeUserListEntries(buffer.bytes, 50).size(), 2u);
    EXPECT_TRUE(FdeUserListEntries(std::span(buffer.bytes).first(11), 2).empty());

    // A limit of 0 asks for the 13-byte list; failures leave no list.
    calls.userLimit = [](std::uint32_t& limit) {
        limit = 0;
        return 0u;
    };
    ASSERT_EQ(GetFDEUserList(buffer, calls), 0u);
    EXPECT_EQ(askedSize, 13u);
    calls.userList = [](std::uint8_t*, std::uint32_t&) { return 0xC0010009u; };
    EXPECT_EQ(GetFDEUserList(buffer, calls), 0xC0010009u);
    EXPECT_TRUE(buffer.bytes.empty());
    EXPECT_EQ(buffer.limit, 0u);
}

TEST(HelperOps, SingleSignOnSendsTheRecordAndTheDigest)
{
    const std::array<std::uint8_t, 20> credential{1, 2, 3};
    std::vector<std::uint8_t> sentRecord, sentDigest;
    std::u16string sentUser;
    const SetUserAuthParamsCall send = [&](std::u16string_view fdeUser, std::span<const std::uint8_t, 20> cred,
                                           std::span<const std::uint8_t, 20> digest, std::uint32_t authType,
                                           std::uint32_t flags, std::span<const std::uint8_t> record) {
        sentUser = fdeUser;
        EXPECT_EQ(cred[2], 3);
        EXPECT_EQ(authType, 4u);
        EXPECT_EQ(flags, 0u);
        sentDigest.assign(digest.begin(), digest.end());
        sentRecord.assign(record.begin(), record.end());
        return 0u;
    };
    ASSERT_EQ(SetFDEUserSSOParams(u"jo", u"joanna", u"EXAMPLE", u"abc", credential, send), 0u);
    EXPECT_EQ(sentUser, u"jo");
    ASSERT_EQ(sentRecord.size(), 256u);
    // SHA-1("abc")
    EXPECT_EQ(sentDigest[0], 0xA9);
    EXPECT_EQ(sentDigest[19], 0x9D);
    EXPECT_EQ(SetFDEUserSSOParams(u"jo", std::u16string(100, u'u'), std::u16string(30, u'd'), u"abc", credential, send),
              0xC00B000Cu);
}

TEST(HelperOps, AutoLoginAndLockType)
{
    AutoLoginCalls calls;
    bool enabled = false;
    calls.update = [](std::uint32_t serial, const std::uint8_t*) { return serial == 1 ? 0u : 0xC01C0005u; };
    calls.enable = [&enabled](bool on) { return enabled = on, false; };
    const std::uint8_t credential[48] = {};
    EXPECT_EQ(UpdateAutoLoginCredential(1, credential, calls), 0xC01C0001u);
    EXPECT_TRUE(enabled);
    enabled = false;
    EXPECT_EQ(UpdateAutoLoginCredential(2, credential, calls), 0xC01C0005u);
    EXPECT_FALSE(enabled);

    struct Case
    {
        std::uint32_t profile;
        bool roaming, storeKnown, local;
        std::uint32_t type;
    };
    const Case cases[] = {
        {0, false, true, true, 1}, {0, false, true, false, 2}, {kProfileRoaming, false, true, true, 2},
        {0, true, true, true, 2},  {0, false, false, true, 2},
    };
    for (const Case& c : cases) {
        LockTypeSources s;
        s.profileType = [&c](std::uint32_t& t) { return t = c.profile, true; };
        s.roamingMode = [&c] { return c.roaming; };
        s.tokenStoreFolder = [&c](std::filesystem::path& p) { return p = "/store", c.storeKnown; };
        s.onLocalDisk = [&c](const std::filesystem::path&) { return c.local; };
        EXPECT_EQ(GetKeyFileLockType(s), c.type);
    }
    // The real medium of a folder on this machine's temporary place is not a removable one.
    const LockTypeSources real = SystemLockTypeSources();
    EXPECT_NO_THROW(real.onLocalDisk(std::filesystem::temp_directory_path()));
}

TEST(HelperOps, SystemErrorTexts)
{
    EXPECT_EQ(SystemErrorText(2), u"No such file or directory");
    EXPECT_EQ(SystemErrorText(0xC00B0012), u"Error 0xC00B0012");
}

} // namespace
} // namespace zxp::enterprise
