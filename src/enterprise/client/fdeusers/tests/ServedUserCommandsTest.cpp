// The user commands against a real zxpsrv and a real zxpfde serving an image with a pre-boot file
// system (the administrator "admin" in slot 0, "alice" in slot 3): every change the server orders
// goes through the client's handlers, the service client library and the service to the driver
// host, and the stored blocks open with the digests the commands carried.
#include "disk/format/StatusBlock.h"
#include "disk/format/UserBlockSeal.h"
#include "disk/sso/tests/SsoMachine.h"
#include "enterprise/client/fdeusers/tests/FdeUsersFixture.h"

namespace zxp::enterprise::testing {
namespace {

class ServedMachine
{
public:
    ServedMachine() : checks(app, ui, SystemCheckCalls(app)), context{fdeUi, SystemFdeCalls()}
    {
        AddFdeUserCommands(checks.Commands(), context, SystemFdeUserCalls());
    }

    std::uint32_t run(std::uint32_t code, std::uint32_t flags, std::span<const std::uint8_t> params)
    {
        std::vector<std::uint8_t> block = commandBlock(code, params, flags);
        CEnterpriseProxyCallbackItem item;
        item.messageId = messageId(static_cast<int>(code));
        item.handled = 1;
        std::array<std::uint8_t, 85> header{};
        CommandCall call{checks, item, block, std::span(block).subspan(kBlockParams), header, {}, {}};
        const CommandEntry* entry = checks.Commands().Find(code);
        if (entry == nullptr)
            return 0xFFFFFFFF;
        const std::uint32_t status = entry->handler(call);
        if (call.postProcess) {
            item.result = 0;
            (void)call.postProcess(item);
        }
        return status;
    }

    std::vector<std::string> listed()
    {
        std::vector<std::string> names;
        if (checks.RefreshFDEUserList() != 0)
            return names;
        for (const std::string name : {"admin", "alice", "bob", "carol"})
            if (checks.FindFDEUserByName(name))
                names.push_back(name);
        return names;
    }

    ClientState app;
    FakeUi ui;
    ServerChecks checks;
    FakeFdeUi fdeUi;
    FdeContext context;
};

void putDigest(SecureBuffer& field, std::span<const std::uint8_t> digest)
{
    std::fill_n(field.data(), 32, 0);
    std::copy_n(digest.begin(), std::min<std::size_t>(digest.size(), 32), field.data());
}

std::vector<std::uint8_t> userParams(const char* user, std::span<const std::uint8_t> userDigest,
                                     std::span<const std::uint8_t> adminDigest, const char* newName = "",
                                     std::span<const std::uint8_t> newDigest = {})
{
    FdeUserCommandParameters p;
    p.adminName = "admin";
    putDigest(p.adminDigest, adminDigest);
    p.userName = user;
    putDigest(p.userDigest, userDigest);
    p.newUserName = newName;
    putDigest(p.newDigest, newDigest);
    p.userRetries = 5;
    p.userRights = 0x03;
    p.recoveryUses = 1;
    return WriteFdeUserCommandParameters(p);
}

// The machine as full-disk encryption leaves it: its status block names an encrypted partition
// (an unused stretch at the end of the image, which nothing here reads).
bool markEncrypted(disk::ZxpfsVolume& volume, std::vector<std::uint8_t>& image)
{
    const disk::ZxpfsLocation status = disk::ZxpfsFindFile(&volume, "statblk", -1, false, true);
    if (status.status != disk::ZxpfsStatus::Ok)
        return false;
    std::uint8_t* block = image.data() + status.sector * 512;
    std::memcpy(block, "ZXSB", 4);
    storeLe32(block + disk::statblk::kFlags, disk::statblk::kFlagEncrypted);
    std::uint8_t* entry = block + disk::statblk::kMbrEntries + disk::statblk::kMbrEntrySize;
    storeLe64(entry, sso::testing::SsoMachine::kSectors - 1024);
    storeLe64(entry + 8, 1024);
    storeLe16(entry + 34, disk::kRegionEncrypted);
    storeLe32(block + disk::statblk::kMbrMode, disk::kModeMbrPartitions);
    return true;
}

bool blockOpens(const std::filesystem::path& image, std::int64_t sector, std::span<const std::uint8_t> digest)
{
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * 512));
    std::vector<std::uint8_t> block(512);
    in.read(reinterpret_cast<char*>(block.data()), 512);
    return disk::userblock::OpenInPlace(block.data(), digest.data());
}

TEST(ServedUserCommands, UsersAreAddedChangedAndRemovedThroughTheService)
{
    sso::testing::SsoMachine machine;
    machine.prepare = markEncrypted;
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));

    const auto adm = machine.adminDigest;
    const auto bobPw = fde::test::digestOf("bob pw");
    // Added directly (no recovery companion), then removed again.
    ASSERT_EQ(client.run(2, 0x01, userParams("bob", bobPw, adm)), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice", "bob"}));
    ASSERT_EQ(client.run(5, 0, userParams("BOB", {}, adm)), 0u) << "found whatever the case";
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice"}));
    EXPECT_EQ(client.run(5, 0, userParams("bob", {}, adm)), kFdeUserNotListed);

    // A wrong administrator's digest changes nothing.
    const auto wrong = fde::test::digestOf("not the password");
    EXPECT_NE(client.run(2, 0x01, userParams("carol", bobPw, wrong)), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin", "alice"}));

    // alice's password, rights, retries and uses set by the administrator.
    const auto alicePw = fde::test::digestOf("alice new pw");
    ASSERT_EQ(client.run(23, 0x02 | 0x04 | 0x20 | 0x40, userParams("alice", {}, adm, "", alicePw)), 0u);

    // The administrator's own password changed; the old one no longer opens slot 0.
    const auto adm2 = fde::test::digestOf("adm 2");
    ASSERT_EQ(client.run(4, 0, userParams("", {}, adm, "", adm2)), 0u);

    const std::filesystem::path image = machine.imagePath;
    const std::int64_t users = machine.usersSector;
    EXPECT_EQ(machine.service->stop(), 0);
    EXPECT_EQ(machine.host->stop(), 0);
    EXPECT_TRUE(blockOpens(image, users, adm2));
    EXPECT_FALSE(blockOpens(image, users, adm));
    EXPECT_TRUE(blockOpens(image, users + sso::testing::SsoMachine::kSlot, alicePw));
}

TEST(ServedUserCommands, DisableLoginsLeavesTheAdministrator)
{
    sso::testing::SsoMachine machine;
    machine.prepare = markEncrypted;
    ASSERT_TRUE(machine.start());
    ServedMachine client;
    ASSERT_TRUE(devicelink::testing::eventually([&] { return client.listed().size() == 2; }));
    ASSERT_EQ(client.run(14, 0, {}), 0u);
    EXPECT_EQ(client.listed(), (std::vector<std::string>{"admin"}));
}

} // namespace
} // namespace zxp::enterprise::testing
