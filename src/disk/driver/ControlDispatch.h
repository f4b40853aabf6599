#pragma once
// The two control devices' request routines: the length and size rules every request passes
// before a handler runs, and the tables of the codes each device serves (the codes, sizes and
// results themselves are the protocol's: clients/fdecontrol/FdeProtocol.h). A code's entry says which
// peers it serves (the kernel reports the peer's credentials with every request), whether it runs
// in passive mode, and whether it changes shared state, in which case it runs under the one
// control request lock. The outcome of a served request travels in the record's result field; the
// transport status reports only the length and size checks.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// Every handler of a control code has this shape: it reads and writes the record in place and
// answers the result code that the dispatcher stores in the record's result field.
using RequestHandler = std::uint32_t (*)(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                         RequestRecord& record);

// Who a code serves. The private device admits only privileged peers before any code is looked at;
// its entries say so again, so that no code depends on the device alone.
enum class CodePeers : std::uint8_t
{
    Anyone,
    Privileged,     // root, or the account the host runs as
    Administrators, // privileged peers and members of the administrator group
};

struct ControlCode
{
    std::uint32_t code = 0;
    std::uint32_t size = kRecordSize; // record size the request must carry
    bool runsPassive = false;         // still runs in passive mode
    CodePeers peers = CodePeers::Privileged;
    bool changesState = false;        // runs under the control request lock
    RequestHandler handler = nullptr; // null: answers fixedResult
    std::uint32_t fixedResult = kResultNotServed;
    std::uint32_t answerSize = 0; // bytes answered; 0: the record size
};

std::span<const ControlCode> PrivateCodes();
std::span<const ControlCode> PublicCodes();
const ControlCode* FindPrivateCode(std::uint32_t code);
const ControlCode* FindPublicCode(std::uint32_t code);

// The record size each device expects for a code.
std::uint32_t PrivateRecordSize(std::uint32_t code);
std::uint32_t PublicRecordSize(std::uint32_t code);

// Serialises the handlers that change the system data block, the pre-boot users, the loader or a
// disk's conversion; requests are rare, so one lock for all of them costs nothing. Code outside
// the dispatcher that changes the same state (re-initialisation) takes it too.
std::mutex& ControlRequestLock();

// Administrators are privileged peers and those the machine's administrator policy admits (read at
// the first question). Tests set the one group whose members count; none: only privileged peers.
void SetAdministratorGroup(std::optional<gid_t> group);
bool PeerIsAdministrator(const kernel::ControlPeer& peer);
bool PeerAdmitted(CodePeers peers, const kernel::ControlPeer& peer);

kernel::NTSTATUS DispatchPrivateRequest(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                        kernel::ControlRequest& request);
kernel::NTSTATUS DispatchPublicRequest(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                       kernel::ControlRequest& request);

} // namespace zxp::fde
