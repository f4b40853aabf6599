// The workstation key opens what the server sent this workstation only inside the service: for the
// client of a managed machine at its console (or an administrator), once per message id.
#include "outside/service/WorkstationUpdates.h"
#include "outside/service/tests/ServiceFixture.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "platform/registry/RegistryKey.h"

#include <openssl/sha.h>

#include <fstream>

namespace zxp::service::testing {
namespace {

constexpr std::string_view kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// What the server does: the region encrypted under the workstation key, counter from the id.
std::vector<std::uint8_t> serverSeal(const std::array<std::uint8_t, 32>& key, std::string_view id,
                                     std::vector<std::uint8_t> plain)
{
    std::array<std::uint8_t, 32> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest.data());
    EXPECT_EQ(enterprise::DecryptAesCtr(key, std::span<const std::uint8_t, 16>(digest.data(), 16), plain), 0u);
    return plain;
}

class WorkstationUpdateTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        driver.secret.fill(0x6B);
        options.decryptedUpdates = platform::placePath(platform::Place::MachineState) / "ids";
        options.atConsole = [this](pid_t, uid_t) { return atConsole; };
    }
    void manage(std::uint32_t active)
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"DeploymentActive", active), win::ERROR_SUCCESS);
    }
    std::uint32_t decrypt(const Caller& caller, std::string_view id, const std::vector<std::uint8_t>& region,
                          std::vector<std::uint8_t>* plain)
    {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()}).bytes(region);
        std::vector<std::uint8_t> out;
        const std::uint32_t st = call(caller, Op::FdeDecryptWorkstationUpdate, std::move(w), &out);
        if (plain != nullptr && st == 0) {
            WireReader in(out);
            const auto bytes = in.bytes(region.size());
            plain->assign(bytes.begin(), bytes.end());
        }
        return st;
    }

    std::optional<bool> atConsole = true;
};

TEST_F(WorkstationUpdateTest, TheClientAtTheConsoleOfAManagedMachineOpensEachUpdateOnce)
{
    std::array<std::uint8_t, 32> key{};
    key.fill(0x6B);
    std::vector<std::uint8_t> plain(200);
    std::copy(kId.begin(), kId.end(), plain.begin());
    plain[189 - 153] = 2; // the update type
    const std::vector<std::uint8_t> sealed = serverSeal(key, kId, plain);

    // Unmanaged: refused, and the id is not spent.
    manage(0);
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kAccessDenied);
    manage(1);
    // A caller outside the console's session is refused.
    atConsole = false;
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kAccessDenied);
    atConsole = std::nullopt;
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kAccessDenied);

    atConsole = true;
    std::vector<std::uint8_t> opened;
    ASSERT_EQ(decrypt(user(), kId, sealed, &opened), 0u);
    EXPECT_EQ(opened, plain);
    // A replay is refused, by this service and by the next one.
    EXPECT_EQ(decrypt(user(), kId, sealed, nullptr), kUpdateAlreadyDecrypted);
    EXPECT_EQ(decrypt(admin(), kId, sealed, nullptr), kUpdateAlreadyDecrypted);
    DecryptedUpdateIds reloaded(options.decryptedUpdates);
    EXPECT_TRUE(reloaded.seen(kId));

    // Ids that are not 36 printable characters open nothing.
    EXPECT_EQ(decrypt(user(), kId.substr(1), sealed, nullptr), kUpdateBadMessageId);
    std::string spaced(kId);
    spaced[3] = ' ';
    EXPECT_EQ(decrypt(admin(), spaced, sealed, nullptr), kUpdateBadMessageId);
}

TEST_F(WorkstationUpdateTest, TheRecoveryFileIsTheServicesOwn)
{
    const std::string text = "eyJDUkMiOiAxfQo=";
    auto store = [&](const Caller& caller) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return call(caller, Op::EsWriteRecoveryFile, std::move(w));
    };
    const std::filesystem::path file =
        platform::placePath(platform::Place::MachineState) / "Zentrox+" / "fdeconvert.txt";
    manage(0);
    EXPECT_EQ(store(user()), kAccessDenied);
    EXPECT_FALSE(std::filesystem::exists(file));
    manage(1);
    atConsole = false;
    EXPECT_EQ(store(user()), kAccessDenied);
    atConsole = true;
    ASSERT_EQ(store(user()), 0u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace
} // namespace zxp::service::testing
