// A pre-boot user tied to an account end to end: ZxpComm64, a real zxpsrv and a real zxpfde serving
// a disk image with a pre-boot file system. The host stores the record and seals the user's block
// under the account password's digest; a second tie to another account is refused by the service.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "clients/service/ZxpComm.h"
#include "disk/sso/SsoRecord.h"
#include "disk/sso/tests/SsoMachine.h"
#include "formats/disk/UserBlock.h"
#include "formats/disk/UserBlockSeal.h"

namespace zxp::sso {
namespace {

AuthParams recordFor(std::u16string_view user, std::u16string_view domain)
{
    AuthParams r{};
    EXPECT_TRUE(buildAuthParams(user, domain, r));
    return r;
}

TEST(ServiceTie, TheHostStoresTheTieAndTheServiceKeepsItToOneAccount)
{
    testing::SsoMachine machine;
    ASSERT_TRUE(machine.start());
    const auto& preBoot = machine.preBoot;
    constexpr std::uint8_t kSlot = testing::SsoMachine::kSlot;

    const auto login = fde::test::digestOf("login pw");
    const AuthParams tie = recordFor(u"alice", u"CORP.EXAMPLE");
    std::uint32_t st = 0;
    ASSERT_TRUE(devicelink::testing::eventually([&] {
        st = ZXPCOMM_FDE_SetUserAuthParams(u"alice", preBoot.data(), login.data(), 4, 0, tie.data(), 256);
        return st != fde::kResultDiskNotFound && st != fde::kResultNoUsersFile;
    }));
    ASSERT_EQ(st, 0u);

    // The list shows alice as a single-sign-on user now.
    std::vector<std::uint8_t> list(12 + 58 * 254, 0);
    std::uint32_t size = static_cast<std::uint32_t>(list.size());
    ASSERT_EQ(ZXPCOMM_FDE_GetUserList(list.data(), &size), 0u);
    const std::uint8_t* entry = list.data() + 12 + 58 * kSlot;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 4)), "alice");
    EXPECT_EQ(zxp::loadLe32(entry + 32), 4u);

    // The old pre-boot password no longer proves anything; the login password's digest does, but
    // only for the same account.
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"alice", preBoot.data(), login.data(), 4, 0, tie.data(), 256),
              fde::kResultRefused);
    const AuthParams other = recordFor(u"eve", u"CORP.EXAMPLE");
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"alice", login.data(), login.data(), 4, 0, other.data(), 256),
              fde::kResultWrongUser);
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"alice", login.data(), login.data(), 4, 0, tie.data(), 256), 0u)
        << "the same account may tie again";

    // On the disk: the block opens with the login password's digest and holds the record.
    std::vector<std::uint8_t> after = machine.stopAndReadAlice();
    std::uint8_t* stored = after.data();
    ASSERT_TRUE(disk::userblock::OpenInPlace(stored, login.data()));
    EXPECT_EQ(std::memcmp(stored + disk::userblock::kSsoData, tie.data(), tie.size()), 0);
    EXPECT_EQ(zxp::loadLe32(stored + disk::userblock::kType), 4u);
}

} // namespace
} // namespace zxp::sso
