// The request that hands a boot's host the system's root, through the private device's dispatcher: who
// may ask, and what reaches the host's move.
#include "disk/driver/SystemRootRequest.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde {
namespace {

using namespace kernel;

// Each case sends one record through the dispatcher and checks both the result written into it and
// whether the adopter was called.
TEST(SystemRootRequest, OnlyRootMovesTheHostAndOnlyIntoAnAbsoluteFolder)
{
    DriverHost host;
    host.powerSupplyRoot.clear();
    CZXPFDE_Driver context(host);
    std::vector<std::filesystem::path> moves;
    // The adopter refers to the local list, so it has to be replaced before this test ends.
    SetSystemRootAdopter([&](const std::filesystem::path& folder) {
        moves.push_back(folder);
        return kResultSuccess;
    });
    struct Case
    {
        const char* what;
        uid_t uid;
        std::string folder;
        std::uint32_t result;
        // Empty means the adopter must not be called at all.
        std::optional<std::filesystem::path> moved;
    };
    // The last case fills the record with 'a' from the folder's offset to its end, leaving no room
    // for a closing zero.
    const Case cases[] = {
        {"root, with the service's folder", 0, "/var/lib/zentrox-test", kResultSuccess, "/var/lib/zentrox-test"},
        {"root, without a folder: the usual one", 0, "", kResultSuccess, "/var/lib/zentrox"},
        {"the host's own account, privileged but not root", 4711, "/var/lib/zentrox", kResultRefused, std::nullopt},
        {"a relative folder", 0, "var/lib/zentrox", kResultOutOfRange, std::nullopt},
        {"a folder without its end in the record", 0, std::string(kRecordSize - kAdoptStateFolder, 'a'),
         kResultOutOfRange, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        moves.clear();
        // The zero fill ends the shorter folder strings and makes an empty one read as no folder.
        std::vector<std::uint8_t> buffer(kRecordSize, 0);
        zxp::storeLe32(buffer.data(), kRecordSize);
        std::copy(c.folder.begin(), c.folder.end(), buffer.begin() + kAdoptStateFolder);
        ControlRequest request{IOCTL_ZXPFDE_ADOPTSYSTEMROOT, buffer, kRecordSize, kRecordSize, 0};
        ControlPeer peer;
        peer.uid = c.uid;
        // Set in each case, so the user id alone decides between root and the host's own account.
        peer.privileged = true;
        // The dispatch succeeds even for a refused request; the refusal is only in the record's
        // result field.
        ASSERT_EQ(DispatchPrivateRequest(context, peer, request), STATUS_SUCCESS);
        EXPECT_EQ(zxp::loadLe32(buffer.data() + kRecordResult), c.result);
        if (c.moved) {
            ASSERT_EQ(moves.size(), 1u);
            EXPECT_EQ(moves[0], *c.moved);
        } else {
            EXPECT_TRUE(moves.empty());
        }
    }
    // The code must be reachable through the private device alone.
    EXPECT_EQ(FindPublicCode(IOCTL_ZXPFDE_ADOPTSYSTEMROOT), nullptr);

    // A host that serves no root from the boot has nothing to take up.
    SetSystemRootAdopter(nullptr);
    std::vector<std::uint8_t> buffer(kRecordSize, 0);
    zxp::storeLe32(buffer.data(), kRecordSize);
    ControlRequest request{IOCTL_ZXPFDE_ADOPTSYSTEMROOT, buffer, kRecordSize, kRecordSize, 0};
    ControlPeer root;
    root.privileged = true;
    ASSERT_EQ(DispatchPrivateRequest(context, root, request), STATUS_SUCCESS);
    // Without an adopter, even a well-formed request gets its own result, distinct from a refusal.
    EXPECT_EQ(zxp::loadLe32(buffer.data() + kRecordResult), kResultNotServed);
}

} // namespace
} // namespace zxp::fde
