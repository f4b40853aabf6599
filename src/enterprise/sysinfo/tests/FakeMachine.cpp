/*
 * Builds a throwaway folder tree and a set of source callbacks that answer from a FakeMachine's
 * public fields. The constructor writes the tree and fills the fields that need computed bytes;
 * sources() then hands out lambdas that read the fields at the time of the call. An empty optional
 * makes its callback return a nonzero code, except for the group code, where absence is itself an
 * answer. The free functions lay out raw byte blocks for those fields: userListBytes for the user
 * list, mbrEntry and gptEntry for layoutBlock, whose result goes into fixedDisk.
 */
#include "enterprise/sysinfo/tests/FakeMachine.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace zxp::sysinfo::testing {

namespace fs = std::filesystem;

namespace {

// Stores the low byte first: 0x1234 at offset 8 gives 34 12 00 00 in bytes 8 to 11. The vector
// must already reach at + 4, since this never grows it.
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

} // namespace

FakeMachine::FakeMachine()
{
    // Shared by all machines of the process, and atomic so that two built at once still get
    // different folders.
    static std::atomic<int> serial{0};
    m_root = platform::placePath(platform::Place::MachineState) / ("fake-machine-" + std::to_string(serial++));
    // The counter starts at 0 again in each process, so a folder of the same number may be left
    // from an earlier run; its files would otherwise mix into this tree.
    fs::remove_all(m_root);
    fs::create_directories(m_root / "sys/firmware/efi");
    writeFile("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                "VERSION_ID=\"12\"\n");
    writeFile("sys/class/dmi/id/bios_vendor", "Example Firmware Inc.\n");
    writeFile("sys/class/dmi/id/bios_version", "1.23.4\n");
    writeFile("sys/class/dmi/id/bios_date", "03/15/2012\n");
    writeFile("sys/class/dmi/id/sys_vendor", "Example Computers\n");
    writeFile("sys/class/dmi/id/product_name", "Model 7\n");
    std::string entry = "_SM3_";
    // The explicit length keeps the zero bytes; as a plain C string this would end at the first
    // one and append nothing. The file becomes 10 bytes, with the SMBIOS version 3.2 at offsets 7
    // and 8.
    entry += std::string("\x00\x18\x03\x02\x00", 5);
    writeFile("sys/firmware/dmi/tables/smbios_entry_point", entry);
    addUsbDevice({"1-1",
                  {{"idVendor", "046d"},
                   {"idProduct", "c52b"},
                   {"bcdDevice", "1201"},
                   {"product", "USB Receiver"},
                   {"manufacturer", "Logitech"}}});
    // An interface folder: no idVendor, not a device.
    writeFile("sys/bus/usb/devices/1-1:1.0/bInterfaceClass", "03\n");
    // A root hub whose revision cannot be read.
    addUsbDevice({"usb1",
                  {{"idVendor", "1d6b"},
                   {"idProduct", "0002"},
                   {"product", "xHCI Host Controller"},
                   {"manufacturer", "Linux 6.1.0-13-amd64 xhci-hcd"}}});
    // Sixteen bytes in GUID memory order, the first three groups little-endian:
    // 12345678-9ABC-DEF0-0123-456789ABCDEF. A test's replacement needs at least 16 bytes, because
    // the callback copies that many.
    workstationId = std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // As the service fills it: the head counts every slot's entry.
    userList = userListBytes(4, 4, {{0, "admin", 0x80, 1, 1, 0}, {2, "ada", 0, 2, 2, 3}});
}

// Replaces an existing file, so a test can overwrite what the constructor wrote. The path must be
// relative: joining an absolute one would drop m_root and write outside the tree.
void FakeMachine::writeFile(const fs::path& relative, const std::string& text) const
{
    const fs::path file = m_root / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void FakeMachine::addUsbDevice(const UsbDevice& device) const
{
    // As in sysfs: the bus folder holds links to the device folders.
    const fs::path real = m_root / "sys/devices/pci0000:00/usb" / device.name;
    fs::create_directories(real);
    // The newline is added here, as sysfs ends its values, so attributes are passed without one.
    for (const auto& [name, value] : device.attributes)
        std::ofstream(real / name, std::ios::binary) << value << "\n";
    fs::create_directories(m_root / "sys/bus/usb/devices");
    // The target is resolved from the folder holding the link: three levels up from
    // sys/bus/usb/devices is sys. An existing link makes this throw, so a name can be added once
    // per machine; the constructor already takes "1-1" and "usb1".
    fs::create_directory_symlink(fs::path("../../../devices/pci0000:00/usb") / device.name,
                                 m_root / "sys/bus/usb/devices" / device.name);
}

// The lambdas hold this machine's address, so it must outlive the returned sources, and a copy of
// the machine does not redirect them. Only the root and loader paths are fixed at this call.
SystemSources FakeMachine::sources()
{
    SystemSources s;
    s.root = m_root;
    s.now = [this] { return now; };
    s.kernel = [this] { return kernel; };
    s.hostName = [this] { return hostName; };
    s.canonicalName = [this](const std::string&) { return canonicalName; };
    s.firstIpv4 = [this](const std::string&) { return ipv4; };
    s.domainJoined = [this] { return domainJoined; };
    // Failure leaves *state untouched. Both returns carry the u suffix because a lambda without a
    // declared return type needs the same type from each return.
    s.isSecureBoot = [this](std::uint32_t* state) {
        if (!secureBoot)
            return 0xC0000001u;
        *state = *secureBoot;
        return 0u;
    };
    s.getNewWorkstationId = [this](std::uint8_t* guid, std::uint32_t* earlier) {
        if (!workstationId)
            return 0xC0000001u;
        std::memcpy(guid, workstationId->data(), 16);
        *earlier = earlierId;
        return 0u;
    };
    s.getUserLimit = [this](std::uint32_t* limit) {
        if (!userLimit)
            return 0xC0000001u;
        *limit = *userLimit;
        return 0u;
    };
    // *size carries the buffer's capacity in and the bytes written out. A list that does not fit
    // is refused, not cut: the default one has 12 + 4 * 58 = 244 bytes, so a capacity of 243
    // fails.
    s.getUserList = [this](std::uint8_t* buffer, std::uint32_t* size) {
        if (!userList || userList->size() > *size)
            return 0xC0000001u;
        std::memcpy(buffer, userList->data(), userList->size());
        *size = static_cast<std::uint32_t>(userList->size());
        return 0u;
    };
    s.getVersion = [this](std::uint32_t* v, std::uint32_t* fix, std::uint32_t* b) {
        *v = version;
        *fix = bugFix;
        *b = build;
        return 0u;
    };
    // Two separate cases: no serial fails the query, while tokenLoggedIn = false succeeds and
    // reports 0.
    s.getLoggedInToken = [this](std::uint32_t* serial, int* loggedIn) {
        if (!loggedInSerial)
            return 0xC0000001u;
        *serial = *loggedInSerial;
        *loggedIn = tokenLoggedIn ? 1 : 0;
        return 0u;
    };
    s.getTokenName = [this](std::uint32_t, char* name, std::uint32_t capacity) {
        // Equality fails too, because the terminator needs a byte: the 14 characters of the
        // default name need a capacity of 15.
        if (tokenName.size() >= capacity)
            return 0xC0000001u;
        std::memcpy(name, tokenName.c_str(), tokenName.size() + 1);
        return 0u;
    };
    s.getTokenGroupCode = [this](std::uint32_t, std::uint32_t* has, std::uint32_t* code) {
        *has = groupCode ? 1 : 0;
        *code = groupCode.value_or(0);
        return 0u;
    };
    s.getPolicyWords = [this](std::uint32_t, std::uint32_t* w1, std::uint32_t* w2) {
        *w1 = policy1;
        *w2 = policy2;
        return 0u;
    };
    s.protectedPartitions = [this](std::uint32_t& count) {
        // The count is set to 0 even when the call then fails.
        count = protectedPartitions.value_or(0);
        return protectedPartitions ? 0u : 0xC00B001Fu;
    };
    s.ebda = [this](std::uint64_t& address, std::uint32_t& size) {
        if (!ebda)
            return 0xC00B001Fu;
        address = ebda->first;
        size = ebda->second;
        return 0u;
    };
    s.sessionLayouts = [this] { return layouts; };
    s.efiLoaderVersion = [this](std::uint32_t* word) {
        *word = efiLoaderWord;
        return 0u;
    };
    s.biosLoaderVersion = [this](std::uint8_t& major, std::uint8_t& minor) {
        if (!biosLoader)
            return 0xC0010019u;
        major = biosLoader->first;
        minor = biosLoader->second;
        return 0u;
    };
    s.preBootKeyboard = [this](std::uint32_t index, std::uint32_t& klid, std::uint32_t& marker) {
        // Running past the end is how the list stops: with the default single entry, index 0
        // answers and index 1 fails.
        if (index >= preBootLayouts.size())
            return 0xC0010002u;
        klid = preBootLayouts[index].first;
        marker = preBootLayouts[index].second;
        return 0u;
    };
    s.generalCompatibility = [this](std::uint32_t* drivers, std::uint32_t* loaders) {
        if (!compatibilityBits)
            return 0xE0000426u;
        *drivers = compatibilityBits->first;
        *loaders = compatibilityBits->second;
        return 0u;
    };
    // Looks a disk up by its described number, not its place in the vector; the first match wins.
    // The callbacks below copy this lambda, which holds only the machine's address, so it stays
    // usable after sources() returns.
    auto disk = [this](std::uint32_t number) -> const FakeDisk* {
        for (const FakeDisk& d : disks)
            if (d.description.disk == number)
                return &d;
        return nullptr;
    };
    s.diskDescription = [disk](std::uint32_t number, std::vector<std::uint8_t>& record) {
        const FakeDisk* d = disk(number);
        if (d == nullptr)
            return 0xC0010009u;
        // Sized and zeroed before the description is written. A description that cannot be written
        // gives a different code from an unknown disk.
        record.assign(diskmodel::kDiskDescriptionSize, 0);
        return diskmodel::writeDiskDescription(d->description, record) ? 0u : 0xC0010002u;
    };
    s.layoutInfo = [disk](std::uint32_t number, std::vector<std::uint8_t>& block, std::uint64_t& length) {
        const FakeDisk* d = disk(number);
        if (d == nullptr || !d->layout)
            return 0xC0010009u;
        block = *d->layout;
        // This is FakeDisk::length, held apart from description.length; a test that resizes a disk
        // has to set both.
        length = d->length;
        return 0u;
    };
    s.volumeStatus = [disk](std::uint32_t number, std::uint32_t words[4]) {
        const FakeDisk* d = disk(number);
        if (d == nullptr || !d->status)
            return 0xC001001Du;
        // Writes four words; the array parameter is just a pointer, so the caller must provide the
        // room.
        std::copy(d->status->begin(), d->status->end(), words);
        return 0u;
    };
    s.queryProgress = [disk](std::uint32_t number, std::uint64_t& done, std::uint64_t& total, std::uint8_t& state) {
        const FakeDisk* d = disk(number);
        if (d == nullptr || !d->progress)
            return 0xC0010009u;
        done = (*d->progress)[0];
        total = (*d->progress)[1];
        // Keeps only the low 8 bits of the 64-bit element: 0x102 arrives as 2.
        state = static_cast<std::uint8_t>((*d->progress)[2]);
        return 0u;
    };
    s.driveScheme = [disk](std::uint32_t number, std::uint32_t& scheme) {
        const FakeDisk* d = disk(number);
        if (d == nullptr || !d->scheme)
            return 0xC001001Du;
        scheme = *d->scheme;
        return 0u;
    };
    s.statusData = [disk](std::uint32_t number, std::uint8_t* block) {
        const FakeDisk* d = disk(number);
        if (d == nullptr || !d->statusBlock)
            return 0xC001001Du;
        // Copies all 512 bytes, with no size passed to check against.
        std::copy(d->statusBlock->begin(), d->statusBlock->end(), block);
        return 0u;
    };
    s.bitlockerStatus = [this](std::uint8_t index, std::uint32_t& status) {
        const auto it = bitlocker.find(index);
        if (it == bitlocker.end())
            return 0xE0000426u;
        status = it->second;
        return 0u;
    };
    s.systemDisks = [this](std::uint32_t named[4]) {
        if (!systemDisks)
            return 0xC00B001Fu;
        std::copy(systemDisks->begin(), systemDisks->end(), named);
        return 0u;
    };
    s.sealedSecurityBlock = [this](std::vector<std::uint8_t>& sealed, std::array<std::uint8_t, 32>& random) {
        if (!sealedBlock)
            return 0xC02C0006u;
        sealed = sealedBlock->first;
        random = sealedBlock->second;
        return 0u;
    };
    // Only the path is set; the constructor creates no such file, so a test writes it with
    // writeFile.
    s.loaderDat = m_root / "loader.dat";
    s.compress = [](std::uint8_t* dest, unsigned long* destLength, const std::uint8_t* source,
                    unsigned long sourceLength, int level) {
        // Goes in as the room in dest and comes back as the compressed size. The zlib result code
        // is passed on unchanged.
        uLongf length = *destLength;
        const int rc = ::compress2(dest, &length, source, sourceLength, level);
        *destLength = length;
        return rc;
    };
    return s;
}

// Slots not named in users stay zero. The count is written as given and need not match users, as
// the constructor's 4 with two users shows. Each slot must be below slots and listed once, since a
// shorter second name would keep the tail of the first.
std::vector<std::uint8_t> userListBytes(std::uint32_t slots, std::uint32_t count, const std::vector<FakeUser>& users)
{
    std::vector<std::uint8_t> list(12 + static_cast<std::size_t>(slots) * 58, 0);
    put32(list, 8, count);
    for (const FakeUser& u : users) {
        // Slot 2 starts at 12 + 2 * 58 = 128.
        const std::size_t at = 12 + static_cast<std::size_t>(u.slot) * 58;
        put32(list, at, 1);
        // Names are cut at 20 bytes, the space before the flags at offset 24; a shorter one is
        // followed by the zeros already there.
        std::memcpy(&list[at + 4], u.name.data(), std::min<std::size_t>(u.name.size(), 20));
        put32(list, at + 24, u.flags);
        put32(list, at + 28, u.authType);
        put32(list, at + 32, u.userType);
        list[at + 52] = u.assocSlot;
    }
    return list;
}

} // namespace zxp::sysinfo::testing

namespace zxp::sysinfo::testing {

// The first word stays 0, which marks an MBR entry; gptEntry stores 1 there.
LayoutEntry mbrEntry(std::uint64_t start, std::uint64_t length, std::uint32_t number, std::uint8_t type, bool boot)
{
    LayoutEntry e{};
    storeLe64(e.data() + 8, start);
    storeLe64(e.data() + 16, length);
    storeLe32(e.data() + 24, number);
    e[32] = type;
    e[33] = boot ? 1 : 0;
    // The start in 512-byte sectors: 1 MiB gives 2048. The 32-bit field wraps for starts from 2
    // TiB on.
    storeLe32(e.data() + 36, static_cast<std::uint32_t>(start / 512));
    return e;
}

LayoutEntry gptEntry(std::uint64_t start, std::uint64_t length, std::uint32_t number, const diskmodel::Guid& type,
                     std::uint8_t idSeed, std::uint64_t attributes)
{
    LayoutEntry e{};
    storeLe32(e.data(), 1);
    storeLe64(e.data() + 8, start);
    storeLe64(e.data() + 16, length);
    storeLe32(e.data() + 24, number);
    std::copy(type.begin(), type.end(), e.begin() + 32);
    // Fills the partition's own id with consecutive bytes, so different seeds give different ids.
    // Values wrap at 256: seed 0xF8 runs F8 to FF, then 00 to 07.
    for (std::size_t i = 0; i < 16; ++i)
        e[48 + i] = static_cast<std::uint8_t>(idSeed + i);
    storeLe64(e.data() + 64, attributes);
    return e;
}

std::vector<std::uint8_t> layoutBlock(std::uint32_t style, const std::vector<LayoutEntry>& entries,
                                      std::optional<std::uint32_t> claimed)
{
    // Entries follow at byte 560, 144 bytes apart. With claimed = 5 and two entries, the count
    // says 5 but the block ends at 848, which lets a test present a count its data does not back.
    std::vector<std::uint8_t> block(512 + 48, 0);
    storeLe32(block.data() + 512, style);
    storeLe32(block.data() + 516, claimed.value_or(static_cast<std::uint32_t>(entries.size())));
    for (const LayoutEntry& e : entries)
        block.insert(block.end(), e.begin(), e.end());
    return block;
}

// Status, progress, scheme and status block stay empty, so their callbacks fail for this disk
// until a test fills them.
FakeDisk fixedDisk(std::uint32_t number, std::optional<std::vector<std::uint8_t>> layout)
{
    FakeDisk d;
    d.description.disk = number;
    d.description.bus = diskmodel::kBusSata;
    d.description.length = 1ull << 30;
    // Letters repeat after 26 disks: number 26 is /dev/sda again, though lookups still tell the
    // two apart by number.
    d.description.path = "/dev/sd" + std::string(1, static_cast<char>('a' + number % 26));
    d.description.vendor = "ATA";
    d.description.model = "Disk " + std::to_string(number);
    d.layout = std::move(layout);
    return d;
}

} // namespace zxp::sysinfo::testing
