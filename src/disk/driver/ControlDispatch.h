#pragma once
// The two control devices' request routines: the length and size rules every request passes
// before a handler runs, and the tables of the codes each device serves. A code's entry says which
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

#include "disk/driver/ControlResults.h"
#include "disk/driver/RequestRecord.h"
#include "disk/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

inline constexpr char kPrivateDeviceName[] = "ZXPFde_CDO";
inline constexpr char kPublicDeviceName[] = "ZXPFdePub_CDO";

// `ZxpFdeRequest`: record size (32-bit) at 0, result code (32-bit) at 4, disk selector 8..519,
// parameters from 520.
inline constexpr std::uint32_t kRecordSize = 1237;
inline constexpr std::uint32_t kLargeRecordSize = 4096;
inline constexpr std::size_t kRecordSizeField = 0;
inline constexpr std::size_t kRecordResult = 4;
inline constexpr std::size_t kRecordSelector = 8;
inline constexpr std::size_t kRecordParameters = 520;

// Private device codes.
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETVERSION = 0x80042000;
inline constexpr std::uint32_t IOCTL_ZXPFDE_READSECTORS = 0x80042004;
inline constexpr std::uint32_t IOCTL_ZXPFDE_WRITESECTORS = 0x80042008;
inline constexpr std::uint32_t IOCTL_ZXPFDE_ENCRYPTDISK = 0x8004200C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_STOPOPERATION = 0x80042010;
inline constexpr std::uint32_t IOCTL_ZXPFDE_QUERYPROGRESS = 0x80042014;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETDISKNAME = 0x8004201C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_808 = 0x80042020;
inline constexpr std::uint32_t IOCTL_ZXPFDE_USERADMIN = 0x80042024;
inline constexpr std::uint32_t IOCTL_ZXPFDE_VOLUMEHANDLE = 0x8004202C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RELEASELOADER = 0x80042038;
inline constexpr std::uint32_t IOCTL_ZXPFDE_REFRESHDISKS = 0x8004203C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_QUERYSYSTEM = 0x80042040;
inline constexpr std::uint32_t IOCTL_ZXPFDE_CHANGEPASSWORD = 0x80042044;
inline constexpr std::uint32_t IOCTL_ZXPFDE_VERIFYUSER = 0x8004204C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_SETWORKSTATIONID = 0x80042050;
inline constexpr std::uint32_t IOCTL_ZXPFDE_DECRYPTDISK = 0x80042054;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETPARTITIONMASK = 0x80042058;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETVOLUMEINFO = 0x8004205C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETDISKFLAGS = 0x80042060;
inline constexpr std::uint32_t IOCTL_ZXPFDE_CHECKDISK = 0x80042064;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RESUME = 0x80042068;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETNETSERVICENAME = 0x8004206C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_LOADDISKKEY = 0x80042070;
inline constexpr std::uint32_t IOCTL_ZXPFDE_INSTALLLOADER = 0x80042074;
inline constexpr std::uint32_t IOCTL_ZXPFDE_READSTATUSBLOCK = 0x80042078;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PRECHECK = 0x8004207C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_821 = 0x80042084;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_822 = 0x80042088;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETSYSTEMINFO = 0x8004208C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_CREATECONTIGUOUSFILE = 0x80042090;
inline constexpr std::uint32_t IOCTL_ZXPFDE_MAKESSOUSER = 0x800420A0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_REMOVESYSTEMDATA = 0x800420A4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_INITSYSTEMDATA = 0x800420B0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_INITIALISEFDE = 0x800420B4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RESUMENEW = 0x800420BC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_833 = 0x800420CC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_834 = 0x800420D0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_UPDATEUSERS = 0x800420D8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_SETUSERSSODATA = 0x800420E4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PREPARESAFESTART = 0x800420F4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_ADDUSER = 0x80042108;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_8FD = 0x800423F4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_UPDATESYSTEMDATA = 0x8004A080;

// Public device codes (besides the shared ones above).
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_825 = 0x80042094;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_826 = 0x80042098;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETEBDA = 0x800420E8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_83B = 0x800420EC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETSECURITYBLOCK = 0x800420F0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_UPGRADEBOOTLOADER = 0x8005209C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE = 0x800520A8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_CRYPTBUFFER = 0x800520AC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST = 0x800520C0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETDISKLAYOUT = 0x800520C4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_MODIFYLOADER = 0x800520D4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_RETIRED_837 = 0x800520DC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_PREPARESAFESTART = 0x800520F8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_SETKEYBOARD = 0x800520FC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_SETLOGONUSERSSODATA = 0x80052100;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETKEYBOARD = 0x80052104;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETVERSION = 0x800560C8;

// Driver version 1.3.76.78, as the version codes report it at 520, 524, 528 and 532.
inline constexpr std::uint32_t kDriverVersion[4] = {1, 3, 76, 78};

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
