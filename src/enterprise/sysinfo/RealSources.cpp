// The running machine behind the report's sources.
#include "enterprise/sysinfo/SystemSources.h"

#include "clients/diskrecord/DiskDescription.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/host/DomainJoin.h"

#include <zlib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace zxp::sysinfo {

namespace {

// Binds the callbacks of SystemSources to the running machine: libc for names and addresses, the
// service and front-end calls for product, token and disk state, zlib for compression, and
// publicCall for records sent straight to the driver's public device. realSources only assembles
// capture-free lambdas and works out one path, so nothing is queried until a section calls a
// callback. Each device callback builds its own request, sends it through publicCall and reads the
// answer's fields only when the result is 0. No state is shared between calls, since publicCall
// opens and closes the device each time.
constexpr std::uint32_t kNoDriver = 0xC00B001F;
constexpr std::uint32_t kNotDelivered = 0xC00B0020;
constexpr std::uint32_t kQueryLoaderVersion = 4;
constexpr std::uint32_t kQueryProtectedPartitions = 10;
constexpr std::uint32_t kQuerySystemDisks = 11;
constexpr std::uint32_t kLargeRecord = 4096;

// Owns the list getaddrinfo returns, so that the lookups below can return from any point without
// leaking it. The null test covers a lookup that was skipped or gave no list. Don't copy it: both
// copies would free the same list.
struct AddrInfo
{
    addrinfo* list = nullptr;
    ~AddrInfo()
    {
        if (list != nullptr)
            ::freeaddrinfo(list);
    }
};

// Sends one record to the public device; the record's result, or a code of the device client's
// facility when the device is not there or the answer did not come back whole.
std::uint32_t publicCall(std::uint32_t code, fde::client::FdeRequest& request)
{
    fde::client::FdeControlClient device;
    // The report must not hang on a host that stopped answering.
    device.setTimeout(5000);
    if (!device.open(fde::client::Device::Public))
        return kNoDriver;
    std::uint32_t returned = 0;
    const kernel::NTSTATUS status = device.call(code, request, &returned);
    device.close();
    // A short answer is refused even when the call succeeded. The callbacks read fixed offsets
    // such as 524 or 540, and bytes that never came back would pass for data there.
    if (!kernel::NT_SUCCESS(status) || returned != request.size())
        return kNotDelivered;
    // From here on the exchange itself worked, so this is the result carried in the record.
    // Callers test for 0 alone, which sends a missing device, a lost answer and a refused request
    // down the same path.
    return request.result();
}

} // namespace

SystemSources realSources()
{
    SystemSources s;
    s.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    s.kernel = [] {
        utsname name{};
        if (::uname(&name) != 0)
            return KernelName{};
        return KernelName{name.release, name.machine};
    };
    s.hostName = []() -> std::string {
        // gethostname need not terminate a name it had to cut. The array starts zeroed and its
        // last byte is never offered, so the text always ends.
        char name[HOST_NAME_MAX + 1] = {};
        if (::gethostname(name, sizeof name - 1) != 0)
            return {};
        return name;
    };
    s.canonicalName = [](const std::string& host) -> std::optional<std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_CANONNAME;
        AddrInfo found;
        // The order matters: the list is looked at only after getaddrinfo has succeeded, and an
        // empty host never reaches the resolver. The canonical name is carried by the first entry,
        // so no loop is needed.
        if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found.list) != 0 || found.list == nullptr ||
            found.list->ai_canonname == nullptr)
            return std::nullopt;
        // The name lives inside the list that AddrInfo frees on return, so it has to be copied out
        // here.
        return std::string(found.list->ai_canonname);
    };
    s.firstIpv4 = [](const std::string& host) -> std::optional<std::string> {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        AddrInfo found;
        if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found.list) != 0)
            return std::nullopt;
        // The resolver's order decides: the first entry that can be written as text is the answer,
        // and the rest are ignored.
        for (const addrinfo* a = found.list; a != nullptr; a = a->ai_next) {
            if (a->ai_family != AF_INET || a->ai_addr == nullptr)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
                return std::string(text);
        }
        return std::nullopt;
    };
    s.domainJoined = [] { return platform::host::isDomainJoined(); };

    s.isSecureBoot = [](std::uint32_t* state) { return ZXPCOMM_FDE_IsSecureBoot(state); };
    s.getNewWorkstationId = [](std::uint8_t* guid, std::uint32_t* earlier) {
        return ZXPCOMM_FDE_GetNewWorkstationID(guid, earlier);
    };
    s.getUserLimit = [](std::uint32_t* limit) { return ZXPCOMM_FDE_GetUserLimit(limit); };
    s.efiLoaderVersion = [](std::uint32_t* word) { return ZXPCOMM_FDE_GetEFILoaderVersion(word); };
    s.generalCompatibility = [](std::uint32_t* drivers, std::uint32_t* loaders) {
        return ZXPCOMM_FDE_CheckGeneralCompatabilityEverSoSlightlyMoreSpecifically(drivers, loaders);
    };
    s.getUserList = [](std::uint8_t* buffer, std::uint32_t* size) { return ZXPCOMM_FDE_GetUserList(buffer, size); };

    s.getVersion = [](std::uint32_t* v, std::uint32_t* fix, std::uint32_t* build) {
        return ZxpFEApi_GetVersion(v, fix, build);
    };
    s.getLoggedInToken = [](std::uint32_t* serial, int* loggedIn) {
        // The front-end call wants a BOOL, the callback an int. The flag is passed on whatever the
        // status is, so callers must look at the status first.
        win::BOOL flag = 0;
        const std::uint32_t st = ZxpFEApi_GetLoggedInToken(serial, &flag);
        *loggedIn = flag;
        return st;
    };
    s.getTokenName = [](std::uint32_t serial, char* name, std::uint32_t capacity) {
        return static_cast<std::uint32_t>(Zxp_GetTokenNameA(serial, name, capacity));
    };
    s.getTokenGroupCode = [](std::uint32_t serial, std::uint32_t* has, std::uint32_t* code) {
        return static_cast<std::uint32_t>(Zxp_GetTokenGroupCode(serial, has, code));
    };
    s.getPolicyWords = [](std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2) {
        // The call insists on a third word; the report has no use for it, so it is dropped here.
        std::uint32_t w3 = 0;
        return static_cast<std::uint32_t>(Zxp_GetKeyFileLicenceFlags(serial, w1, w2, &w3, 0));
    };

    s.protectedPartitions = [](std::uint32_t& count) {
        fde::client::FdeRequest request;
        // The first parameter word names the query. biosLoaderVersion and systemDisks send the
        // same control code and differ from this one only in that number.
        request.setU32(fde::kRecordParameters, kQueryProtectedPartitions);
        const std::uint32_t result = publicCall(fde::IOCTL_ZXPFDE_QUERYSYSTEM, request);
        // Any failure gives a count of 0, so a driver that doesn't answer looks the same as one
        // protecting nothing unless the caller checks the result.
        count = result == 0 ? request.u32(524) : 0;
        return result;
    };
    s.ebda = [](std::uint64_t& address, std::uint32_t& size) {
        fde::client::FdeRequest request(kLargeRecord);
        const std::uint32_t result = publicCall(fde::IOCTL_ZXPFDE_GETEBDA, request);
        // The 64-bit address fills bytes 524 to 531, which puts the size at 532.
        address = result == 0 ? request.u64(524) : 0;
        size = result == 0 ? request.u32(532) : 0;
        return result;
    };

    s.biosLoaderVersion = [](std::uint8_t& major, std::uint8_t& minor) {
        fde::client::FdeRequest request;
        request.setU32(fde::kRecordParameters, kQueryLoaderVersion);
        const std::uint32_t result = publicCall(fde::IOCTL_ZXPFDE_QUERYSYSTEM, request);
        major = result == 0 ? request.u8(540) : 0;
        minor = result == 0 ? request.u8(541) : 0;
        return result;
    };
    s.preBootKeyboard = [](std::uint32_t index, std::uint32_t& klid, std::uint32_t& marker) {
        fde::client::FdeRequest request(kLargeRecord);
        // Here the parameter word is the keyboard's index, not a query number, as this control
        // code serves one purpose.
        request.setU32(fde::kRecordParameters, index);
        const std::uint32_t result = publicCall(fde::IOCTL_ZXPFDE_PUB_GETKEYBOARD, request);
        klid = result == 0 ? request.u32(524) : 0;
        marker = result == 0 ? request.u32(528) : 0;
        return result;
    };
    s.diskDescription = [](std::uint32_t disk, std::vector<std::uint8_t>& record) {
        // The call takes a bare pointer and no length, so the record must have its full size
        // beforehand. It keeps that size on failure; only the returned status tells whether the
        // bytes mean anything.
        record.assign(diskmodel::kDiskDescriptionSize, 0);
        return ZXPCOMM_FDE_GetDiskDescription(disk, record.data());
    };
    s.layoutInfo = [](std::uint32_t disk, std::vector<std::uint8_t>& block, std::uint64_t& length) {
        void* held = nullptr;
        std::uint32_t size = 0;
        // On success the library hands over a block that must go back through
        // ZXPCOMM_ReleaseLayoutInfo. The bytes are copied into the caller's vector first, so the
        // caller has nothing to release. On failure the vector is left as it was.
        const std::uint32_t st = ZXPCOMM_GetLayoutInfo(disk, &held, &size, &length);
        if (st != 0)
            return st;
        const auto* bytes = static_cast<const std::uint8_t*>(held);
        block.assign(bytes, bytes + size);
        ZXPCOMM_ReleaseLayoutInfo(held);
        // The lambda states no return type, so both returns must deduce the same one; a plain 0
        // would be an int and not compile.
        return 0u;
    };
    s.volumeStatus = [](std::uint32_t disk, std::uint32_t words[4]) {
        return ZXPCOMM_FDE_GetVolumeStatus(disk, 0xFFFFFFFF, &words[0], &words[1], &words[2], &words[3]);
    };
    s.queryProgress = [](std::uint32_t disk, std::uint64_t& done, std::uint64_t& total, std::uint8_t& state) {
        std::uint8_t second = 0;
        return ZXPCOMM_FDE_QueryProgressEx(disk, &done, &total, &state, &second);
    };
    s.driveScheme = [](std::uint32_t disk, std::uint32_t& scheme) { return ZXPCOMM_FDE_GetDriveScheme(disk, &scheme); };
    // The caller's block must have room for 512 bytes, the size addPartitionEncInfo also expects.
    s.statusData = [](std::uint32_t disk, std::uint8_t* block) { return ZXPCOMM_FDE_GetStatusData(disk, block, 512); };
    s.bitlockerStatus = [](std::uint8_t driveIndex, std::uint32_t& status) {
        return ZXPCOMM_VolumeBitlockerStatus(driveIndex, &status);
    };
    s.systemDisks = [](std::uint32_t named[4]) {
        fde::client::FdeRequest request;
        request.setU32(fde::kRecordParameters, kQuerySystemDisks);
        const std::uint32_t result = publicCall(fde::IOCTL_ZXPFDE_QUERYSYSTEM, request);
        // The four disk numbers lie at 524, 528, 532 and 536. Unlike the other device callbacks,
        // this one leaves the caller's values untouched on failure, so they need a defined start
        // value.
        if (result == 0)
            for (std::size_t i = 0; i < 4; ++i)
                named[i] = request.u32(524 + 4 * i);
        return result;
    };
    s.sealedSecurityBlock = [](std::vector<std::uint8_t>& sealed, std::array<std::uint8_t, 32>& random) {
        // The block compresses to less than its own size; the room is generous.
        sealed.assign(8192, 0);
        // Goes in as the buffer's capacity and comes back as the length used.
        auto size = static_cast<std::uint32_t>(sealed.size());
        const std::uint32_t st = ZXPCOMM_FDE_GetSealedSecurityBlock(sealed.data(), &size, random.data());
        // The minimum keeps resize from growing the buffer past what was filled: a size of 3000
        // leaves 3000 bytes, one above 8192 leaves 8192. A failed call leaves it empty.
        sealed.resize(st == 0 ? std::min<std::size_t>(size, sealed.size()) : 0);
        return st;
    };
    // The same file the enterprise client's loader.dat check reads.
    s.loaderDat = platform::placePath(platform::Place::MachineState) / "zxpcore" / "loader.dat";
    s.sessionLayouts = [] { return keyboard::sessionLayouts(); };
    s.compress = [](std::uint8_t* dest, unsigned long* destLength, const std::uint8_t* source,
                    unsigned long sourceLength, int level) {
        // zlib reads the length as the room in dest and overwrites it with the bytes produced. It
        // is copied back on failure too, so the return code has to be checked before the length is
        // used.
        uLongf length = *destLength;
        const int rc = ::compress2(dest, &length, source, sourceLength, level);
        *destLength = length;
        return rc;
    };
    return s;
}

} // namespace zxp::sysinfo
