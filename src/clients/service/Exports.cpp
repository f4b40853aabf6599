// The exported calls of ZxpComm64: each packs its inputs, asks the service once and unpacks the
// outputs into the caller's places. Outputs are written only from a complete answer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "clients/diskrecord/DiskDescription.h"
#include "clients/service/Client.h"
#include "clients/service/ExportCalls.h"
#include "clients/service/ZxpComm.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

using namespace zxp::service;
namespace codes = zxp::codes;
namespace fde = zxp::fde;

namespace zxp::service::exports {

// The request stays with the caller, by reference, so that a call which packed secrets can wipe
// the same bytes once this returns.
std::uint32_t ask(Op op, WireWriter& request, std::vector<std::uint8_t>& outputs)
{
    return callService(op, request.data(), outputs);
}

// For operations without inputs: the payload is an empty span, not a request of zero values.
std::uint32_t askNoInput(Op op, std::vector<std::uint8_t>& outputs)
{
    return callService(op, {}, outputs);
}

// A call whose only output is one 32-bit value.
std::uint32_t askU32(Op op, WireWriter request, std::uint32_t* value)
{
    // The status and the value are judged together. An unreachable service leaves outputs empty,
    // and then its own code must win; kBadAnswer is for an answer that claims success but does not
    // end right after the one value. On any failure *value keeps what the caller had in it, and a
    // null value just drops the result.
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(op, request, outputs);
    WireReader in(outputs);
    const std::uint32_t v = in.u32();
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st == 0 && value != nullptr)
        *value = v;
    return st;
}

// Counts UTF-16 units up to the terminator, so a character outside the basic plane counts as 2.
// The text must not be null and must end in a zero unit; callers test for null first.
std::size_t textLength(const char16_t* text)
{
    std::size_t n = 0;
    while (text[n] != u'\0')
        ++n;
    return n;
}

// Shared by the two digest-based disk conversions, which differ in the operation code alone. The
// administrator's name is required here, while convertWithPassword also takes null and sends it as
// an empty name. adminDigest must point at kDigestField readable bytes, because no length comes
// with it.
std::uint32_t convert(Op op, std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                      const char16_t* adminName, const std::uint8_t* adminDigest)
{
    if (adminName == nullptr || adminDigest == nullptr)
        return fde::kResultOutOfRange;
    const std::size_t adminChars = textLength(adminName);
    // The limit is compared with UTF-16 units, before anything is packed, so a name that is too
    // long costs no round trip.
    if (adminChars > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.u32(flags).u32(disk).u32(mask).u32(scheme);
    request.text({adminName, adminChars}).raw({adminDigest, kDigestField});
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(op, request, outputs);
    // The digest is wiped from the request whatever the service said, so the wipe has to stand
    // before the return and after the send.
    zxp::secureWipe(request.data().data(), request.data().size());
    return st;
}

// A password on its way to the service: its UTF-8 bytes, wiped when the call is done. Nothing for a
// null password, one that is not well-formed UTF-16, or one longer than the pre-boot side takes.
std::optional<zxp::SecureBuffer> passwordBytes(const char16_t* password)
{
    // Null is refused, but an empty password gets through as a buffer of size 0; whether it is
    // acceptable is left to the service.
    if (password == nullptr)
        return std::nullopt;
    std::optional<std::string> narrow = zxp::platform::toUtf8({password, textLength(password)});
    if (!narrow)
        return std::nullopt;
    // The secure buffer must be filled before the string is wiped. The wipe in turn stands before
    // the length check, so that a password refused for its length is cleared from the string as
    // well.
    zxp::SecureBuffer bytes(narrow->data(), narrow->size());
    zxp::secureWipe(narrow->data(), narrow->size());
    // The limit counts UTF-8 bytes, not characters: a password of ten u-umlauts has 10 units in
    // UTF-16 but needs 20 bytes here.
    if (bytes.size() > kMaxPasswordBytes)
        return std::nullopt;
    return bytes;
}

// A request that carries passwords: room for all of it from the start, so that no copy of them is
// left behind by a growing buffer, and wiped once sent.
std::uint32_t askWithSecrets(Op op, WireWriter& request)
{
    // Whatever the service adds after its status is dropped, so this helper suits operations that
    // have no outputs. AdminModifyUserDirect gets a digest back and therefore does its own sending
    // and wiping.
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(op, request, outputs);
    zxp::secureWipe(request.data().data(), request.data().size());
    return st;
}

WireWriter secretRequest()
{
    WireWriter request;
    // The reserve has to cover the largest request built on it. If a request outgrew it, the
    // vector would move to new memory and leave the earlier bytes unwiped in the old block. The
    // password calls put in at most two passwords, which leaves room for two more plus 1024 bytes
    // for names and numbers. Check this sum when adding a field.
    request.data().reserve(4 * kMaxPasswordBytes + 1024);
    return request;
}

// An optional administrator name: empty stands for the first administrator.
std::optional<std::u16string_view> adminNameView(const char16_t* name)
{
    // The view points into the caller's own text, so it is good for the length of the call and no
    // longer. An empty optional means that the name is too long; a null name gives an empty view
    // instead.
    const std::u16string_view view = name != nullptr ? std::u16string_view(name, textLength(name)) : u"";
    if (view.size() > kUserNameBytes)
        return std::nullopt;
    return view;
}

std::uint32_t convertWithPassword(Op op, std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                  std::uint32_t scheme, const char16_t* adminName, const char16_t* adminPassword)
{
    // Both inputs are converted before either is judged, and a bad one ends the call before a
    // request exists. The caller gets the same out-of-range code for a long name, a null password
    // and malformed UTF-16.
    const auto name = adminNameView(adminName);
    const auto password = passwordBytes(adminPassword);
    if (!name || !password)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    // The field order is the agreement with the service: four words, the name, then the password.
    // The password goes in through bytes and not raw because its length varies.
    request.u32(flags).u32(disk).u32(mask).u32(scheme).text(*name).bytes(password->span());
    return askWithSecrets(op, request);
}

} // namespace zxp::service::exports

using namespace zxp::service::exports;

extern "C" {

int ZXPCOMM_IsServiceRunning(void)
{
    return serviceAnswers() ? 1 : 0;
}

int ZXPCOMM_WaitForServiceStart(void)
{
    // A steady clock keeps the limit right when the wall clock is set during startup, which a
    // machine that has just booted may well do.
    const auto deadline = std::chrono::steady_clock::now() + serviceStartWait();
    for (;;) {
        if (serviceAnswers())
            return 1;
        // The deadline is tested after the attempt, so even a limit of 0 asks the service once.
        // With a limit of 250 ms and quick refusals the attempts fall at about 0, 100, 200 and 300
        // ms, and the last one ends the wait.
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::uint32_t ZXPCOMM_QueryServiceState(std::uint32_t* state, std::uint32_t* waitHint)
{
    // The service manager knows a starting or stopping service; without it, a service that answers
    // is running and one that does not is stopped.
    const std::optional<std::uint32_t> managed = unitState();
    // The socket is asked only when the service manager gave no state, and then just 4 (running)
    // or 1 (stopped) can result. The pending states 2 and 3 come from the manager alone.
    if (state != nullptr)
        *state = managed ? *managed : serviceAnswers() ? 4 : 1;
    if (waitHint != nullptr)
        *waitHint = 0;
    // The query itself reports success even for a stopped service, so callers have to read the
    // state and not the return value.
    return 0;
}

int ZXPCOMM_InitDLL(const void*)
{
    // The argument is ignored and nothing is set up here; the connection is opened on first use by
    // whichever call comes first. The result just tells whether the service answers now.
    return serviceAnswers() ? 1 : 0;
}

std::uint32_t ZXPCOMM_SetSessionID(std::uint32_t sessionId)
{
    WireWriter request;
    request.u32(sessionId);
    std::vector<std::uint8_t> outputs;
    return ask(Op::SetSessionId, request, outputs);
}

std::uint32_t ZXPCOMM_SetOutlookVersion(std::uint32_t majorVersion)
{
    WireWriter request;
    // The version travels in a 32-bit field, but just its low byte is kept: 16 stays 16, while
    // 0x110 arrives as 0x10.
    request.u32(majorVersion & 0xFF);
    std::vector<std::uint8_t> outputs;
    return ask(Op::SetClientVersion, request, outputs);
}

std::intptr_t ZXPCOMM_StartupTasks(void*, void*, void*, void*)
{
    std::vector<std::uint8_t> outputs;
    // The detour through a signed 32-bit value extends the sign, so that failure codes stay
    // negative in a 64-bit result: 0xE0000002 comes back as -536870910. A direct cast would give a
    // large positive number, and a caller testing for less than zero would take it for success.
    return static_cast<std::intptr_t>(static_cast<std::int32_t>(askNoInput(Op::StartupTasks, outputs)));
}

std::uint32_t ZXPCOMM_CORE_MakeAdjustments(const char16_t* subKey, const char16_t* valueName, std::uint32_t type,
                                           std::uint64_t integer, const void* data, std::uint32_t count)
{
    if (subKey == nullptr)
        return fde::kResultOutOfRange;
    std::size_t bytes = 0;
    // The type decides what count means. For 1 and 2 it counts UTF-16 units, so 5 units are 10
    // bytes; for 3 it counts bytes. For the other types no data is sent, and type 4 cuts the
    // integer to 32 bits.
    switch (type) {
    case 1:
    case 2:
        // Widened before doubling: in 32 bits a count of 0x80000000 would wrap to 0 and slip past
        // the null check below.
        bytes = static_cast<std::size_t>(count) * 2;
        break;
    case 3:
        bytes = count;
        break;
    case 4:
        integer &= 0xFFFFFFFFu;
        break;
    default:
        break;
    }
    if (bytes != 0 && data == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.text({subKey, textLength(subKey)});
    // A null value name is sent as an empty one, so the service cannot tell the two apart.
    request.text(valueName != nullptr ? std::u16string_view(valueName, textLength(valueName)) : std::u16string_view());
    request.u32(type).u64(integer);
    // For types without data the span has length 0, whatever pointer the caller passed, so data is
    // not read then.
    request.bytes({static_cast<const std::uint8_t*>(data), bytes});
    std::vector<std::uint8_t> outputs;
    return ask(Op::MakeAdjustments, request, outputs);
}

std::uint32_t ZXPCOMM_CORE_SetAdminClientTimeStamp(std::uint64_t deadline, std::uint64_t nextWarning)
{
    WireWriter request;
    request.u64(deadline).u64(nextWarning);
    std::vector<std::uint8_t> outputs;
    return ask(Op::SetAdminTimeStamp, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_IsEFI(void)
{
    std::vector<std::uint8_t> outputs;
    // There is no output place here: the service's result is the return value. A caller must
    // therefore expect kServiceNotRunning and the refusal codes in the same number.
    return askNoInput(Op::FdeIsEfi, outputs);
}

std::uint32_t ZXPCOMM_FDE_IsSecureBoot(std::uint32_t* state)
{
    return askU32(Op::FdeIsSecureBoot, WireWriter(), state);
}

std::uint32_t ZXPCOMM_FDE_CheckUninstallConditions(void)
{
    std::vector<std::uint8_t> outputs;
    return askNoInput(Op::FdeCheckUninstall, outputs);
}

std::uint32_t ZXPCOMM_FDE_GetRecoveryState(void)
{
    std::vector<std::uint8_t> outputs;
    return askNoInput(Op::FdeGetRecoveryState, outputs);
}

std::uint32_t ZXPCOMM_FDE_GetNewWorkstationID(std::uint8_t* guid, std::uint32_t* earlierId)
{
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::FdeGetWorkstationId, outputs);
    WireReader in(outputs);
    const auto id = in.raw(16);
    const std::uint32_t earlier = in.u32();
    // Both fields must be there and nothing after them before either is handed out, so the caller
    // cannot end up with a new guid beside an old id. Each output may be null on its own.
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st == 0) {
        if (guid != nullptr)
            std::memcpy(guid, id.data(), id.size());
        if (earlierId != nullptr)
            *earlierId = earlier;
    }
    return st;
}

std::uint32_t ZXPCOMM_FDE_GetBootDisk(std::uint32_t* disk)
{
    return askU32(Op::FdeGetBootDisk, WireWriter(), disk);
}

std::uint32_t ZXPCOMM_GetLayoutInfo(std::uint32_t disk, void** block, std::uint32_t* size, std::uint64_t* diskLength)
{
    // The block and its size are required because the caller could neither use nor release the
    // result without them. The disk length is optional.
    if (block == nullptr || size == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::GetLayoutInfo, request, outputs);
    WireReader in(outputs);
    const std::uint64_t length = in.u64();
    // The block is limited to 65536 bytes, whatever length the answer states.
    const auto bytes = in.bytes(1u << 16);
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st != 0)
        return st;
    // A successful answer still has to hold more than 512 bytes: 512 is refused, 513 is accepted.
    if (bytes.size() <= 512)
        return kBadAnswer;
    // The answer's vector dies with this call, so the caller gets a copy of its own. It must come
    // from malloc because ZXPCOMM_ReleaseLayoutInfo hands it to free. From here on allocation is
    // the last thing that can fail, and the outputs are set after it.
    void* copy = std::malloc(bytes.size());
    if (copy == nullptr)
        return 0xC01C0008;
    std::memcpy(copy, bytes.data(), bytes.size());
    *block = copy;
    *size = static_cast<std::uint32_t>(bytes.size());
    if (diskLength != nullptr)
        *diskLength = length;
    return 0;
}

void ZXPCOMM_ReleaseLayoutInfo(void* block)
{
    // Takes a block from ZXPCOMM_GetLayoutInfo, once; null is allowed and does nothing.
    std::free(block);
}

std::uint32_t ZXPCOMM_FDE_QueryProgressEx(std::uint32_t disk, std::uint64_t* done, std::uint64_t* total,
                                          std::uint8_t* state, std::uint8_t* second)
{
    WireWriter request;
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    std::uint32_t st = ask(Op::FdeQueryProgress, request, outputs);
    WireReader in(outputs);
    // Each declarator is evaluated completely before the next, so the fields are read in wire
    // order. As arguments of one function call they could be read in any order.
    std::uint64_t d = in.u64(), t = in.u64();
    std::uint8_t s = in.u8(), s2 = in.u8();
    // Only a success is turned into kBadAnswer; a failure that came without outputs keeps its own
    // code.
    if (!in.atEnd() && st == 0)
        st = kBadAnswer;
    // A failed query reports nothing running rather than stale numbers.
    if (st != 0)
        d = t = s = s2 = 0;
    // Unlike GetStatusData, this call writes its outputs on failure too, as zeros, so a caller
    // that polls and ignores the status sees no progress.
    if (done != nullptr)
        *done = d;
    if (total != nullptr)
        *total = t;
    if (state != nullptr)
        *state = s;
    if (second != nullptr)
        *second = s2;
    return st;
}

std::uint32_t ZXPCOMM_FDE_GetStatusData(std::uint32_t disk, std::uint8_t* buffer, std::uint32_t size)
{
    // The size is a minimum: a larger buffer is accepted, but exactly kStatusBlockSize bytes are
    // written and the rest is left as it was.
    if (buffer == nullptr || size < kStatusBlockSize)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeGetStatusData, request, outputs);
    WireReader in(outputs);
    const auto block = in.raw(kStatusBlockSize);
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st == 0)
        std::memcpy(buffer, block.data(), block.size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_GetEFILoaderVersion(std::uint32_t* word)
{
    return askU32(Op::FdeGetLoaderVersion, WireWriter(), word);
}

std::uint32_t ZXPCOMM_FDE_CheckGeneralCompatability(std::uint32_t* flags)
{
    return askU32(Op::FdeCheckCompatibility, WireWriter(), flags);
}

std::uint32_t ZXPCOMM_FDE_CheckGeneralCompatabilityEverSoSlightlyMoreSpecifically(std::uint32_t* driverBits,
                                                                                  std::uint32_t* loaderBits)
{
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::FdeCheckCompatibilityBits, outputs);
    WireReader in(outputs);
    const std::uint32_t driver = in.u32(), loader = in.u32();
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st == 0) {
        if (driverBits != nullptr)
            *driverBits = driver;
        if (loaderBits != nullptr)
            *loaderBits = loader;
    }
    return st;
}

std::uint32_t ZXPCOMM_FDE_PreCheck(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                                   std::uint32_t* verdict)
{
    WireWriter request;
    request.u32(flags).u32(disk).u32(mask).u32(scheme);
    return askU32(Op::FdePreCheck, request, verdict);
}

std::uint32_t ZXPCOMM_VolumeBitlockerStatus(std::uint8_t driveIndex, std::uint32_t* status)
{
    WireWriter request;
    request.u8(driveIndex);
    return askU32(Op::VolumeProtectionStatus, request, status);
}

std::uint32_t ZXPCOMM_FDE_GetUserLimit(std::uint32_t* limit)
{
    return askU32(Op::FdeGetUserLimit, WireWriter(), limit);
}

std::uint32_t ZXPCOMM_FDE_GetUserList(std::uint8_t* buffer, std::uint32_t* size)
{
    if (buffer == nullptr || size == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request;
    // The service is told how much room there is and decides whether the list fits. The same
    // number then limits what is accepted back, so the copy below cannot run past the buffer.
    request.u32(*size);
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeGetUserList, request, outputs);
    WireReader in(outputs);
    const std::uint32_t told = in.u32();
    const auto list = in.bytes(*size);
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    // On success *size becomes the length of the list. If the room was too small it becomes the
    // room needed: with 100 passed in and 240 told, the caller allocates 240 and asks again. The
    // null check at the top returns the same code without touching *size, so a first call made to
    // learn the size still needs a buffer pointer.
    if (st == 0) {
        std::memcpy(buffer, list.data(), list.size());
        *size = static_cast<std::uint32_t>(list.size());
    } else if (st == fde::kResultOutOfRange) {
        *size = told; // the room the list needs
    }
    return st;
}

std::uint32_t ZXPCOMM_FDE_GetHookInfo(std::uint8_t* record)
{
    if (record == nullptr)
        return fde::kResultOutOfRange;
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::FdeGetHookInfo, outputs);
    WireReader in(outputs);
    const auto hook = in.raw(kHookInfoSize);
    // Completeness is noted before the outputs are wiped, because the return value is worked out
    // after the wipe.
    const bool complete = in.atEnd();
    if (complete && st == 0)
        std::memcpy(record, hook.data(), hook.size());
    // There is no early return between the answer and this line, so the record's bytes are wiped
    // after failures and incomplete answers as well. Keep it that way when adding a check.
    zxp::secureWipe(outputs.data(), outputs.size());
    return complete || st != 0 ? st : kBadAnswer;
}

std::uint32_t ZXPCOMM_FDE_GetRecoveryInfo(std::uint8_t* record)
{
    // No size comes with the record, so the caller must provide kRecoveryInfoSize bytes.
    if (record == nullptr)
        return fde::kResultOutOfRange;
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::FdeGetRecoveryInfo, outputs);
    WireReader in(outputs);
    const auto info = in.raw(kRecoveryInfoSize);
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st == 0)
        std::memcpy(record, info.data(), info.size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_GetDiskDescription(std::uint32_t disk, std::uint8_t* record)
{
    if (record == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeGetDiskDescription, request, outputs);
    WireReader in(outputs);
    const auto described = in.raw(zxp::diskmodel::kDiskDescriptionSize);
    if (!in.atEnd())
        return st == 0 ? kBadAnswer : st;
    if (st == 0)
        std::memcpy(record, described.data(), described.size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_GetWorkstationKey(std::uint8_t* buffer, std::uint32_t* size)
{
    // The null tests stand first because the last one reads through size.
    if (buffer == nullptr || size == nullptr || *size < kWorkstationKeySize)
        return fde::kResultOutOfRange;
    std::vector<std::uint8_t> outputs;
    std::uint32_t st = askNoInput(Op::FdeGetWorkstationKey, outputs);
    WireReader in(outputs);
    // The expected length follows the status: a full key after success, nothing after a failure.
    // The copy below runs only with st still 0, so it has a complete key to copy.
    const auto key = in.raw(st == 0 ? kWorkstationKeySize : 0);
    if (!in.atEnd() && st == 0)
        st = kBadAnswer;
    if (st == 0) {
        std::memcpy(buffer, key.data(), key.size());
        *size = static_cast<std::uint32_t>(kWorkstationKeySize);
    }
    zxp::secureWipe(outputs.data(), outputs.size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_HasWorkstationKey(void)
{
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::FdeHasWorkstationKey, outputs);
    // Success must come with no outputs. Extra bytes mean that the two sides disagree about this
    // operation, so the success is not passed on; a failure keeps its code.
    return st == 0 && !outputs.empty() ? kBadAnswer : st;
}

std::uint32_t ZXPCOMM_FDE_DecryptWorkstationUpdate(const char* messageId, std::uint8_t* region, std::uint32_t size)
{
    // The id must be exactly 36 characters. strnlen looks at 37 bytes at most, so 35 characters
    // give 35, a longer text gives 37, and both are refused without reading on through an
    // unterminated string. A null region is accepted when its size is 0.
    if (messageId == nullptr || (region == nullptr && size != 0) || ::strnlen(messageId, 37) != 36)
        return 0xC00B000C;
    WireWriter request;
    request.bytes({reinterpret_cast<const std::uint8_t*>(messageId), 36}).bytes({region, size});
    std::vector<std::uint8_t> outputs;
    std::uint32_t st = ask(Op::FdeDecryptWorkstationUpdate, request, outputs);
    WireReader in(outputs);
    const auto plain = in.bytes(st == 0 ? size : 0);
    // The result replaces the region in place, so it must have exactly the region's length. A
    // shorter one would leave old bytes at the end with no way for the caller to notice.
    if (st == 0 && (!in.atEnd() || plain.size() != size))
        st = kBadAnswer;
    if (st == 0)
        std::copy(plain.begin(), plain.end(), region);
    // The decrypted bytes are wiped from the answer; the caller's region holds the copy that
    // remains in use.
    zxp::secureWipe(outputs.data(), outputs.size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_SealEnrolmentReply(const char* messageId, std::uint8_t* record, std::uint32_t size)
{
    if (messageId == nullptr || record == nullptr || ::strnlen(messageId, 37) != 36)
        return 0xC00B000C;
    WireWriter request;
    request.bytes({reinterpret_cast<const std::uint8_t*>(messageId), 36}).bytes({record, size});
    std::vector<std::uint8_t> outputs;
    std::uint32_t st = ask(Op::FdeSealEnrolmentReply, request, outputs);
    WireReader in(outputs);
    const auto sealed = in.bytes(st == 0 ? size : 0);
    // Sealing works in place too and must keep the length. Until this check has passed the
    // caller's record is untouched, so after a failure it still holds what was to be sealed.
    if (st == 0 && (!in.atEnd() || sealed.size() != size))
        st = kBadAnswer;
    if (st == 0)
        std::copy(sealed.begin(), sealed.end(), record);
    return st;
}

std::uint32_t ZXPCOMM_ES_WriteRecoveryFile(const std::uint8_t* text, std::uint32_t size)
{
    // An empty text is a valid request and may come with a null pointer; null with a size is
    // refused.
    if (text == nullptr && size != 0)
        return 0xC00B000C;
    WireWriter request;
    request.bytes({text, size});
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::EsWriteRecoveryFile, request, outputs);
    return st == 0 && !outputs.empty() ? kBadAnswer : st;
}

std::uint32_t ZXPCOMM_DoServiceCloudSync(void)
{
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::ServiceCloudSync, outputs);
    return st == 0 && !outputs.empty() ? kBadAnswer : st;
}

std::uint32_t ZXPCOMM_ResetSafeStart(void)
{
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::ResetSafeStart, outputs);
    return st == 0 && !outputs.empty() ? kBadAnswer : st;
}

std::uint32_t ZXPCOMM_FDE_ResumeAction(std::uint32_t disk, std::uint32_t mode)
{
    WireWriter request;
    request.u32(disk).u32(mode);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeResumeAction, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_DisableFullDisk(std::uint32_t mode)
{
    WireWriter request;
    request.u32(mode);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeDisableFullDisk, request, outputs);
}

std::uint32_t ZXPCOMM_ES_ApplyRegistryCommand(const char* messageId)
{
    if (messageId == nullptr || ::strnlen(messageId, 37) != 36)
        return 0xC00B000C;
    WireWriter request;
    // Just the id is sent, 36 bytes without the terminator. The caller passes no command text, so
    // the service has to find the command by this id.
    request.bytes({reinterpret_cast<const std::uint8_t*>(messageId), 36});
    std::vector<std::uint8_t> outputs;
    return ask(Op::EsApplyRegistryCommand, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_CopyFile(const char16_t* path)
{
    const auto narrow = path != nullptr ? zxp::platform::toUtf8(path) : std::nullopt;
    if (!narrow)
        return 0xC00B000C;
    // Only the last part of the path reaches the service: "/tmp/a/report.bin" becomes
    // "report.bin". A path that ends in a slash gives an empty name, which is sent as it is.
    const std::string name = std::filesystem::path(*narrow).filename().string();
    WireWriter request;
    request.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeCopyFile, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_AddUserDirect(const char16_t* user, const std::uint8_t* userDigest, const char16_t* adminName,
                                        const std::uint8_t* adminDigest, std::uint32_t uses, std::uint32_t rights,
                                        std::uint32_t retries, std::uint32_t)
{
    // The administrator's name is the one pointer that may be null here; it is sent as an empty
    // name. Both digests are read at the full kDigestField length.
    if (user == nullptr || userDigest == nullptr || adminDigest == nullptr)
        return fde::kResultOutOfRange;
    const std::size_t userChars = textLength(user);
    const std::size_t adminChars = adminName != nullptr ? textLength(adminName) : 0;
    if (userChars > kUserNameBytes || adminChars > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.text({user, userChars}).raw({userDigest, kDigestField});
    request.text({adminName != nullptr ? adminName : u"", adminChars}).raw({adminDigest, kDigestField});
    // These three words follow the variable parts, in the order the service reads them. The
    // unnamed last parameter is accepted and not sent.
    request.u32(uses).u32(rights).u32(retries);
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeAddUserDirect, request, outputs);
    zxp::secureWipe(request.data().data(), request.data().size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_RemoveUserDirect(const char16_t* user, const char16_t* adminName,
                                           const std::uint8_t* adminDigest)
{
    if (user == nullptr || adminDigest == nullptr)
        return fde::kResultOutOfRange;
    const std::size_t userChars = textLength(user);
    const std::size_t adminChars = adminName != nullptr ? textLength(adminName) : 0;
    if (userChars > kUserNameBytes || adminChars > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.text({user, userChars});
    request.text({adminName != nullptr ? adminName : u"", adminChars}).raw({adminDigest, kDigestField});
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeRemoveUserDirect, request, outputs);
    // Wiped for the administrator's digest, which authorises the removal and is of no further use
    // once the call is over.
    zxp::secureWipe(request.data().data(), request.data().size());
    return st;
}

std::uint32_t ZXPCOMM_FDE_Encrypt_Direct(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                         std::uint32_t scheme, const char16_t* adminName,
                                         const std::uint8_t* adminDigest, std::uint32_t, std::uint32_t)
{
    return convert(Op::FdeEncryptDirect, flags, disk, mask, scheme, adminName, adminDigest);
}

std::uint32_t ZXPCOMM_FDE_Decrypt_Direct(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                         const char16_t* adminName, const std::uint8_t* adminDigest,
                                         std::uint32_t scheme)
{
    // The scheme is the last parameter here but the fourth in Encrypt_Direct. Passing it by
    // position to convert gives both requests the same layout.
    return convert(Op::FdeDecryptDirect, flags, disk, mask, scheme, adminName, adminDigest);
}

std::uint32_t ZXPCOMM_FDE_ResumeEncryption(std::uint32_t disk)
{
    WireWriter request;
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeResumeEncryption, request, outputs);
}

std::uint32_t ZXPCOMM_RunMsiPackage(const char16_t* path)
{
    constexpr std::uint32_t kNotReadable = 0xE0000002; // ERROR_FILE_NOT_FOUND as a failure code
    if (path == nullptr)
        return kNotReadable;
    const auto narrow = zxp::platform::toUtf8(path);
    if (!narrow || narrow->empty())
        return kNotReadable;
    // Opened once with the caller's rights; what the service installs is what was read here.
    const int fd = ::open(narrow->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kNotReadable;
    std::vector<std::uint8_t> piece(kMaxPackagePiece);
    // Counts the bytes the service has accepted so far. It serves as the place of the next piece
    // and, at the end, as the length of the whole package.
    std::uint64_t offset = 0;
    std::uint32_t st = 0;
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        // A signal can interrupt the read before any byte arrives; that is no error, and the same
        // piece is read again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            st = kNotReadable;
            break;
        }
        // The end of the file stops the loop only after something was sent. An empty file instead
        // sends one piece of 0 bytes at offset 0, so that the service gives its verdict on it, and
        // the loop then ends at the n == 0 test below.
        if (n == 0 && offset != 0)
            break;
        WireWriter request;
        // The piece is as long as the read was, not as long as the buffer, so short reads are
        // fine. A file of two and a half pieces read in full goes out at offsets 0, 1 and 2
        // pieces.
        request.u64(offset).bytes({piece.data(), static_cast<std::size_t>(n)});
        std::vector<std::uint8_t> outputs;
        st = ask(Op::UpdatePackageWrite, request, outputs);
        if (st != 0 || n == 0)
            break;
        offset += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Nothing is run after a failed read or a refused piece, since the service would hold just a
    // part of the package.
    if (st != 0)
        return st;
    WireWriter request;
    // The total goes along with the run request, so the service can compare it with what it
    // received.
    request.u64(offset);
    std::vector<std::uint8_t> outputs;
    return ask(Op::UpdatePackageRun, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_EnableTestMode(std::uint32_t value, std::uint32_t reserved)
{
    WireWriter request;
    request.u32(value);
    request.u32(reserved);
    // The message id goes behind the two fixed words, so this has to stay the last thing packed.
    // The reserved word is forwarded for the service to judge, not checked here.
    putCommandMessageId(request);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeEnableTestMode, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_FinalizeDecrypt(std::uint32_t disk, const char16_t*, std::uint32_t)
{
    WireWriter request;
    // The disk number is all that is sent; the text and the last number are accepted and ignored.
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeFinalizeDecrypt, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_CleanupESP(void)
{
    WireWriter request;
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeCleanupEsp, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_StartAutoEncryption(std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                                              std::uint32_t setupFlags, std::uint32_t failureLimit)
{
    WireWriter request;
    request.u32(disk).u32(mask).u32(scheme).u32(setupFlags).u32(failureLimit);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeStartAutoEncryption, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_StopEncryption(std::uint32_t disk, std::uint32_t code)
{
    WireWriter request;
    request.u32(disk).u32(code);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeStopEncryption, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_QueryRemovableDisk(std::uint32_t disk, std::uint32_t value, std::uint32_t* paused,
                                             std::uint32_t* encrypting, std::uint32_t* decrypting)
{
    WireWriter request;
    request.u32(disk).u32(value);
    std::vector<std::uint8_t> outputs;
    std::uint32_t st = ask(Op::FdeQueryRemovableDisk, request, outputs);
    WireReader in(outputs);
    std::uint32_t p = in.u32(), e = in.u32(), d = in.u32();
    if (!in.atEnd() && st == 0)
        st = kBadAnswer;
    // The three values are cleared together after a failure or an incomplete answer and are then
    // written below, so the caller gets zeros and not a mix of old and new flags.
    if (st != 0)
        p = e = d = 0;
    if (paused != nullptr)
        *paused = p;
    if (encrypting != nullptr)
        *encrypting = e;
    if (decrypting != nullptr)
        *decrypting = d;
    return st;
}

namespace {

// The removable-disk operations send nothing but the disk number and return the service's status
// alone.
std::uint32_t removableRequest(Op op, std::uint32_t disk)
{
    WireWriter request;
    request.u32(disk);
    std::vector<std::uint8_t> outputs;
    return ask(op, request, outputs);
}

} // namespace

std::uint32_t ZXPCOMM_FDE_EncryptRemovableDisk(std::uint32_t, std::uint32_t, std::uint32_t disk, std::uint32_t,
                                               std::uint32_t, std::uint32_t, std::uint32_t)
{
    // Of the seven parameters just the third, the disk, is used; the others do not influence the
    // request.
    return removableRequest(Op::FdeEncryptRemovableDisk, disk);
}

std::uint32_t ZXPCOMM_FDE_DecryptRemovableDisk(std::uint32_t disk, std::uint32_t)
{
    return removableRequest(Op::FdeDecryptRemovableDisk, disk);
}

std::uint32_t ZXPCOMM_FDE_ReauthRemovable(std::uint32_t disk)
{
    return removableRequest(Op::FdeReauthRemovable, disk);
}

std::uint32_t ZXPCOMM_FDE_SetKeyboardFile(const std::uint8_t* data, std::uint32_t size)
{
    // Size limits are checked before packing, so an empty or oversized file is refused without
    // being copied or sent.
    if (data == nullptr || size == 0 || size > kMaxKeyboardFile)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.bytes({data, size});
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeSetKeyboard, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_UpdateEFIBootLang(const char16_t* path)
{
    if (path == nullptr)
        return fde::kResultOutOfRange;
    const auto narrow = zxp::platform::toUtf8(path);
    if (!narrow || narrow->empty())
        return fde::kResultOutOfRange;
    // Read with the caller's own rights: the service never opens a path a caller names.
    std::ifstream in(*narrow, std::ios::binary);
    if (!in)
        return fde::kResultOutOfRange;
    std::vector<std::uint8_t> file;
    char chunk[4096];
    // The last read usually comes up short and turns the stream false, though it did deliver
    // bytes; the gcount test keeps them. A file of 5000 bytes gives 4096, then 904, and the third
    // read gives 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        file.insert(file.end(), chunk, chunk + in.gcount());
        // Checked after each chunk, so a huge or endless file is given up at most 4096 bytes
        // beyond the limit and is not read to its end.
        if (file.size() > zxp::service::kMaxLanguageFile)
            return fde::kResultOutOfRange;
    }
    WireWriter request;
    request.bytes(file);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeUpdateEfiBootLang, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_SetBootloaderLanguage(std::uint32_t langId, const void* data, std::uint32_t size)
{
    // The table is limited to kMaxLoaderTable bytes and must not be empty. Its contents are not
    // looked at here.
    if (data == nullptr || size == 0 || size > zxp::service::kMaxLoaderTable)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.u32(langId).bytes({static_cast<const std::uint8_t*>(data), size});
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeSetBootloaderLanguage, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_GetDriveScheme(std::uint32_t disk, std::uint32_t* scheme)
{
    WireWriter request;
    request.u32(disk);
    return askU32(Op::FdeGetDriveScheme, request, scheme);
}

std::uint32_t ZXPCOMM_FDE_GetDriveStatusEx(std::uint32_t disk, std::uint32_t partitions, std::uint32_t* word)
{
    WireWriter request;
    request.u32(disk).u32(partitions);
    return askU32(Op::FdeGetDriveStatus, request, word);
}

std::uint32_t ZXPCOMM_FDE_GetVolumeStatus(std::uint32_t disk, std::uint32_t partition, std::uint32_t* a,
                                          std::uint32_t* b, std::uint32_t* c, std::uint32_t* d)
{
    WireWriter request;
    request.u32(disk).u32(partition);
    std::vector<std::uint8_t> outputs;
    std::uint32_t st = ask(Op::FdeGetVolumeStatus, request, outputs);
    WireReader in(outputs);
    // A braced list is evaluated from left to right, so the words are read in wire order; the loop
    // below hands them out in that same order.
    std::uint32_t words[4] = {in.u32(), in.u32(), in.u32(), in.u32()};
    // Two statuses have to come with all four words: success and kResultNoStatusBlock. Any other
    // failure may come without them and keeps its code.
    if (!in.atEnd() && (st == 0 || st == fde::kResultNoStatusBlock))
        st = kBadAnswer;
    // The outputs of a disk that is not under full-disk encryption are read too (all 0 then).
    if (st != 0 && st != fde::kResultNoStatusBlock)
        words[0] = words[1] = words[2] = words[3] = 0;
    std::uint32_t* outs[4] = {a, b, c, d};
    // Runs on every path, so an output that is not null is written even after a failure, as 0.
    for (int i = 0; i < 4; ++i)
        if (outs[i] != nullptr)
            *outs[i] = words[i];
    return st;
}

std::uint32_t ZXPCOMM_TOKEN_GetSuspendPolicyState(std::uint64_t context, std::uint32_t* state)
{
    WireWriter request;
    request.u64(context);
    return askU32(Op::TokenGetSuspendState, request, state);
}

std::uint32_t ZXPCOMM_TOKEN_SuspendPolicy(std::uint64_t context, std::uint32_t minutes)
{
    WireWriter request;
    request.u64(context).u32(minutes);
    std::vector<std::uint8_t> outputs;
    return ask(Op::TokenSuspendPolicy, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_Encrypt(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                                  const char16_t* adminName, const char16_t* adminPassword, std::uint32_t,
                                  std::uint32_t, std::uint32_t)
{
    // Three trailing parameters are not sent. The password goes as text for the service to work
    // on, while Encrypt_Direct sends a digest the caller has made.
    return convertWithPassword(Op::FdeEncrypt, flags, disk, mask, scheme, adminName, adminPassword);
}

std::uint32_t ZXPCOMM_FDE_Decrypt(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                  const char16_t* adminName, const char16_t* adminPassword, std::uint32_t,
                                  std::uint32_t scheme)
{
    return convertWithPassword(Op::FdeDecrypt, flags, disk, mask, scheme, adminName, adminPassword);
}

std::uint32_t ZXPCOMM_FDE_AddUser(const char16_t* user, const char16_t* password, const char16_t* adminName,
                                  const char16_t* adminPassword, std::uint32_t, std::uint8_t uses, std::uint32_t rights,
                                  std::uint32_t retries, std::uint32_t)
{
    const auto name = adminNameView(adminName);
    const auto secret = passwordBytes(password);
    const auto adminSecret = passwordBytes(adminPassword);
    // The null test on user must come before textLength reads it. A missing password of either
    // person is refused, while a missing administrator name is not.
    if (user == nullptr || !name || !secret || !adminSecret || textLength(user) > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    request.text({user, textLength(user)}).bytes(secret->span()).text(*name).bytes(adminSecret->span());
    // uses arrives as one byte and is widened to a full word, so it cannot exceed 255 here, unlike
    // in AddUserDirect.
    request.u32(uses).u32(rights).u32(retries);
    return askWithSecrets(Op::FdeAddUser, request);
}

std::uint32_t ZXPCOMM_FDE_RemoveUser(const char16_t* user, const char16_t* adminName, const char16_t* adminPassword,
                                     std::uint32_t)
{
    const auto name = adminNameView(adminName);
    const auto adminSecret = passwordBytes(adminPassword);
    if (user == nullptr || !name || !adminSecret || textLength(user) > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    request.text({user, textLength(user)}).text(*name).bytes(adminSecret->span());
    return askWithSecrets(Op::FdeRemoveUser, request);
}

std::uint32_t ZXPCOMM_FDE_ChangePassword_Direct(const char16_t* adminName, const std::uint8_t* adminDigest,
                                                const std::uint8_t* newDigest)
{
    // The administrator's name is required, and the new digest applies to the administrator who
    // proves the old one; there is no separate user name in this request.
    if (adminName == nullptr || adminDigest == nullptr || newDigest == nullptr ||
        textLength(adminName) > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    request.text({adminName, textLength(adminName)}).raw({adminDigest, kDigestField}).raw({newDigest, kDigestField});
    return askWithSecrets(Op::FdeChangePasswordDirect, request);
}

std::uint32_t ZXPCOMM_FDE_SetUserAuthParams(const char16_t* user, const std::uint8_t* proof,
                                            const std::uint8_t* windowsDigest, std::uint32_t type,
                                            std::uint32_t reserved, const std::uint8_t* record,
                                            std::uint32_t recordSize)
{
    constexpr std::size_t kDigest = 20;
    constexpr std::uint32_t kRecordBytes = 256;
    // The record must be exactly 256 bytes; a different size is refused rather than padded or cut.
    if (user == nullptr || proof == nullptr || windowsDigest == nullptr || record == nullptr ||
        recordSize != kRecordBytes || textLength(user) > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    // These two digests go out as 20 bytes each and not as kDigestField. With the two words and
    // the record the fixed part is 20 + 20 + 8 + 256 = 304 bytes, well inside the space reserved.
    request.text({user, textLength(user)}).raw({proof, kDigest}).raw({windowsDigest, kDigest});
    request.u32(type).u32(reserved).raw({record, kRecordBytes});
    return askWithSecrets(Op::FdeSetUserAuthParams, request);
}

std::uint32_t ZXPCOMM_FDE_AdminModifyUserDirect(std::uint8_t* request)
{
    if (request == nullptr)
        return fde::kResultOutOfRange;
    WireWriter payload = secretRequest();
    // The caller's record is both input and output and must be kUserModifyRequestSize bytes long;
    // it is sent unchanged.
    payload.raw({request, kUserModifyRequestSize});
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeAdminModifyUserDirect, payload, outputs);
    zxp::secureWipe(payload.data().data(), payload.data().size());
    WireReader in(outputs);
    const auto digest = in.raw(20);
    const bool complete = in.atEnd();
    if (st == 0 && complete) {
        // The field at byte 44 is cleared at its full length first, because the digest that
        // follows fills 20 bytes, 44 to 63, and must not leave older bytes behind it. After a
        // failure the record stays as the caller filled it.
        std::fill_n(request + 44, kDigestField, std::uint8_t{0});
        std::copy(digest.begin(), digest.end(), request + 44);
    }
    zxp::secureWipe(outputs.data(), outputs.size());
    return st == 0 && !complete ? kBadAnswer : st;
}

std::uint32_t ZXPCOMM_FDE_GetSealedSecurityBlock(std::uint8_t* buffer, std::uint32_t* size, std::uint8_t* random)
{
    if (buffer == nullptr || size == nullptr || random == nullptr)
        return fde::kResultOutOfRange;
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = askNoInput(Op::FdeGetSealedSecurityBlock, outputs);
    WireReader in(outputs);
    const auto sealed = in.bytes(1u << 20);
    const auto counter = in.raw(32);
    // The status is tested before completeness, so a failure that came without a block keeps its
    // own code.
    if (st != 0)
        return st;
    if (!in.atEnd())
        return kBadAnswer;
    // The room is checked here and not by the service. When it is too small, *size becomes the
    // length needed and neither output is touched: with 512 passed in and a block of 700, the
    // caller gets 700 and asks again.
    if (sealed.size() > *size) {
        *size = static_cast<std::uint32_t>(sealed.size());
        return fde::kResultOutOfRange;
    }
    std::copy(sealed.begin(), sealed.end(), buffer);
    // These 32 bytes have no size parameter, so the caller's place must have room for all of them.
    std::copy(counter.begin(), counter.end(), random);
    *size = static_cast<std::uint32_t>(sealed.size());
    return 0;
}

std::uint32_t ZXPCOMM_FDE_ChangePassword(const char16_t* user, const char16_t* oldPassword, const char16_t* newPassword,
                                         std::uint32_t)
{
    const auto oldSecret = passwordBytes(oldPassword);
    const auto newSecret = passwordBytes(newPassword);
    if (user == nullptr || !oldSecret || !newSecret || textLength(user) > kUserNameBytes)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    // The user proves the change with the old password, so no administrator takes part. Old must
    // be packed before new, because both are plain byte fields that the service tells apart by
    // position.
    request.text({user, textLength(user)}).bytes(oldSecret->span()).bytes(newSecret->span());
    return askWithSecrets(Op::FdeChangePassword, request);
}

} // extern "C"
