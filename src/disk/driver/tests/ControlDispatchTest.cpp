/*
 * Calls the private and public control dispatch routines directly, with no socket between, and
 * checks what each caller gets back as status, byte count and record. The `send` helper builds one
 * record, picks the peer to match the routine and returns the buffer as the handler left it. The
 * fixture supplies the driver context that the handlers work on, without loading the driver. A
 * last test, which needs no context, walks the relay rules and holds each against the public and
 * private code tables.
 */
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde {
namespace {

using namespace kernel;

// `record` is the buffer taken back after dispatch. `result()` reads four bytes at `kRecordResult`
// without a length check, so it is for answers from full-sized records.
struct Answer
{
    NTSTATUS status;
    std::uint32_t information;
    std::vector<std::uint8_t> record;
    std::uint32_t result() const { return zxp::loadLe32(record.data() + kRecordResult); }
};

// A request whose record says `sizeField`, sent with the given lengths.
Answer send(NTSTATUS (*dispatch)(CZXPFDE_Driver&, const ControlPeer&, ControlRequest&), CZXPFDE_Driver& context,
            std::uint32_t code, std::uint32_t inputLength, std::uint32_t outputLength, std::uint32_t sizeField)
{
    // One buffer carries both the request and the answer, so the longer length sizes it: input 0
    // with output 1237 gives 1237 zero bytes.
    std::vector<std::uint8_t> buffer(std::max(inputLength, outputLength), 0);
    if (inputLength >= 4)
        zxp::storeLe32(buffer.data(), sizeField);
    ControlRequest request{code, buffer, inputLength, outputLength, 0};
    // The private device only ever hands requests of privileged peers to its routine.
    ControlPeer peer;
    peer.privileged = dispatch == DispatchPrivateRequest;
    const NTSTATUS status = dispatch(context, peer, request);
    return {status, request.information, buffer};
}

class ControlDispatch : public ::testing::Test
{
protected:
    ControlDispatch() : m_context(host()) {}
    static DriverHost host()
    {
        DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }
    // gtest builds a new fixture for each test, so passive mode set in one test does not reach the
    // next.
    CZXPFDE_Driver m_context;
};

TEST_F(ControlDispatch, LengthAndSizeChecksComeBeforeAnyHandler)
{
    struct Case
    {
        const char* name;
        bool publicDevice;
        std::uint32_t code;
        std::uint32_t input;
        std::uint32_t output;
        std::uint32_t sizeField;
        NTSTATUS expected;
    };
    // The length rows sit one byte either side of 1237. The two large codes fail although all
    // their lengths agree, because the record size belongs to the code. The read code passes with
    // input 0 and size field 0, as its output length is what counts.
    const Case cases[] = {
        {"private short", false, IOCTL_ZXPFDE_GETVERSION, 1236, 1237, 1237, STATUS_BUFFER_TOO_SMALL},
        {"private long", false, IOCTL_ZXPFDE_GETVERSION, 1238, 1237, 1237, STATUS_BUFFER_OVERFLOW},
        {"private size field", false, IOCTL_ZXPFDE_GETVERSION, 1237, 1237, 1236, STATUS_INVALID_PARAMETER},
        {"private large code in a small record", false, 0x800420B4, 1237, 1237, 1237, STATUS_BUFFER_TOO_SMALL},
        {"public short output of a read code", true, IOCTL_ZXPFDE_PUB_GETVERSION, 0, 1236, 0, STATUS_BUFFER_TOO_SMALL},
        {"public input of a read code is not looked at", true, IOCTL_ZXPFDE_PUB_GETVERSION, 0, 1237, 0, STATUS_SUCCESS},
        {"public size field", true, 0x80042040, 1237, 1237, 4096, STATUS_INVALID_PARAMETER},
        {"public large code in a small record", true, 0x800520C4, 1237, 1237, 1237, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        const Answer a = send(c.publicDevice ? DispatchPublicRequest : DispatchPrivateRequest, m_context, c.code,
                              c.input, c.output, c.sizeField);
        EXPECT_EQ(a.status, c.expected) << c.name;
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(a.information, 0u) << c.name;
        }
    }
}

TEST_F(ControlDispatch, BothDevicesReportTheDriverVersion)
{
    // The public code is sent with no input and the private one with a full record, yet both
    // answers have the same layout.
    for (bool publicDevice : {false, true}) {
        const Answer a = publicDevice
                             ? send(DispatchPublicRequest, m_context, IOCTL_ZXPFDE_PUB_GETVERSION, 0, 1237, 0)
                             : send(DispatchPrivateRequest, m_context, IOCTL_ZXPFDE_GETVERSION, 1237, 1237, 1237);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.information, kRecordSize);
        EXPECT_EQ(a.result(), 0u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(zxp::loadLe32(a.record.data() + 520 + 4 * i), kDriverVersion[i]);
    }
}

TEST_F(ControlDispatch, CodesNotServedNeverComeBackAsSuccess)
{
    // An unserved code still completes with STATUS_SUCCESS and a full record; the refusal is in
    // the result field, so a caller that looks at the status alone would miss it.
    const Answer priv = send(DispatchPrivateRequest, m_context, 0x80042FFC, 1237, 1237, 1237);
    EXPECT_EQ(priv.status, STATUS_SUCCESS);
    EXPECT_EQ(priv.information, kRecordSize);
    EXPECT_EQ(priv.result(), kResultNotServed);

    const Answer pub = send(DispatchPublicRequest, m_context, 0x80052FFC, 1237, 1237, 1237);
    EXPECT_EQ(pub.status, STATUS_SUCCESS);
    EXPECT_EQ(pub.information, kRecordSize);
    EXPECT_EQ(pub.result(), kResultRefused);
}

TEST_F(ControlDispatch, PassiveModeRefusesThePublicDeviceButNotThePrivateVersion)
{
    m_context.passiveMode = true;
    const Answer pub = send(DispatchPublicRequest, m_context, IOCTL_ZXPFDE_PUB_GETVERSION, 0, 1237, 0);
    EXPECT_EQ(pub.result(), kResultPassiveMode);
    // The record went in zeroed, so a zero here shows that no version was written next to the
    // passive mode result.
    EXPECT_EQ(zxp::loadLe32(pub.record.data() + 520), 0u);
    const Answer priv = send(DispatchPrivateRequest, m_context, IOCTL_ZXPFDE_GETVERSION, 1237, 1237, 1237);
    EXPECT_EQ(priv.result(), 0u);
}

// What the service forwards for a caller is held to the host's own rule: a public code keeps the
// public device's rule, and every forwarded code is one the host serves.
TEST(RelayedCallers, TheServicesRuleForEachCodeIsTheHosts)
{
    for (const RelayRule& rule : kRelayRules) {
        SCOPED_TRACE(::testing::Message() << std::hex << rule.code << " " << rule.sub);
        const ControlCode* pub = FindPublicCode(rule.code);
        const ControlCode* priv = FindPrivateCode(rule.code);
        // The checks below use whichever entry was found, so a rule whose code is in neither table
        // has to end the test here.
        ASSERT_TRUE(pub != nullptr || priv != nullptr);
        EXPECT_NE(RelayRuleFor(rule.code, rule.sub), std::nullopt);
        // The peers are compared where the code is in the public table alone and has a handler; a
        // code that is in both tables skips this comparison.
        if (pub != nullptr && pub->handler != nullptr && priv == nullptr) {
            EXPECT_EQ(rule.who == RelayedCaller::Anyone, pub->peers == CodePeers::Anyone);
        }
        // What changes the disks or the pre-boot side is never for anyone (the pre-check only reads;
        // it runs under the lock for a stable disk table; a password change and a single-sign-on
        // binding are authorised by the user's current password, which the host checks).
        if (rule.sub == kEverySub && (pub != nullptr ? pub : priv)->changesState &&
            rule.code != IOCTL_ZXPFDE_PRECHECK && rule.code != IOCTL_ZXPFDE_CHANGEPASSWORD &&
            rule.code != IOCTL_ZXPFDE_SETUSERSSODATA) {
            EXPECT_NE(rule.who, RelayedCaller::Anyone);
        }
    }
    EXPECT_EQ(RelayRuleFor(IOCTL_ZXPFDE_QUERYSYSTEM, 3), std::nullopt) << "a sub-request not listed is not forwarded";
    EXPECT_EQ(RelayRuleFor(IOCTL_ZXPFDE_WRITESECTORS, kEverySub), std::nullopt);
}

} // namespace
} // namespace zxp::fde
