#pragma once
// A machine for the report made of a folder tree (sys/, etc/os-release) and doubles of the service,
// the token and front-end libraries and the driver host's public device. Every source answers
// from the fields below, so a test changes one field and sees what the report makes of it.
#include "clients/diskrecord/DiskDescription.h"
#include "enterprise/sysinfo/SystemSources.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zxp::sysinfo::testing {

struct UsbDevice
{
    std::string name; // "1-1"
    std::map<std::string, std::string> attributes;
};

// One disk the fake service describes. The layout block holds the service's 512 bytes and the
// drive layout; nullopt: the service cannot read it. No status words: not under full-disk encryption.
struct FakeDisk
{
    diskmodel::DiskDescription description;
    std::optional<std::vector<std::uint8_t>> layout;
    std::uint64_t length = 1ull << 30;
    std::optional<std::array<std::uint32_t, 4>> status;
    std::optional<std::array<std::uint64_t, 3>> progress; // done, total, state
    std::optional<std::uint32_t> scheme;
    std::optional<std::array<std::uint8_t, 512>> statusBlock;
};

// Layout entries and blocks as the service hands them over.
using LayoutEntry = std::array<std::uint8_t, 144>;
LayoutEntry mbrEntry(std::uint64_t start, std::uint64_t length, std::uint32_t number, std::uint8_t type,
                     bool boot = false);
LayoutEntry gptEntry(std::uint64_t start, std::uint64_t length, std::uint32_t number, const diskmodel::Guid& type,
                     std::uint8_t idSeed, std::uint64_t attributes = 0);
// 512 bytes, then style, count (`claimed` when given, else the entries'), the 40-byte header and
// the entries.
std::vector<std::uint8_t> layoutBlock(std::uint32_t style, const std::vector<LayoutEntry>& entries,
                                      std::optional<std::uint32_t> claimed = std::nullopt);
// A fixed SATA disk of 1 GiB with that number and layout.
FakeDisk fixedDisk(std::uint32_t number, std::optional<std::vector<std::uint8_t>> layout);

class FakeMachine
{
public:
    // A fresh tree below the test's machine-state place, holding a typical desktop.
    FakeMachine();

    const std::filesystem::path& root() const { return m_root; }
    void writeFile(const std::filesystem::path& relative, const std::string& text) const;
    void addUsbDevice(const UsbDevice& device) const;

    // The sources, answering from the fields as they are when a source is called.
    SystemSources sources();

    std::int64_t now = 1765700000;
    KernelName kernel{"6.1.0-13-amd64", "x86_64"};
    std::string hostName = "ws-0042.corp.example";
    std::optional<std::string> canonicalName = std::string("ws-0042.corp.example");
    std::optional<std::string> ipv4 = std::string("192.0.2.42");
    bool domainJoined = true;
    std::optional<std::uint32_t> secureBoot = 1u;
    std::optional<std::vector<std::uint8_t>> workstationId;
    std::uint32_t earlierId = 7;
    std::uint32_t version = 0x00050002, bugFix = 3, build = 1187;
    std::optional<std::uint32_t> loggedInSerial = 0x2A01u; // nullopt: the query fails
    bool tokenLoggedIn = true;
    std::string tokenName = "Ada's key-file";
    std::optional<std::uint32_t> groupCode = 0x1234u;
    std::uint32_t policy1 = 0x00000001, policy2 = 0x80000000;
    std::optional<std::uint32_t> protectedPartitions = 2u; // nullopt: no driver host
    std::optional<std::uint32_t> userLimit = 4u;
    std::optional<std::vector<std::uint8_t>> userList;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> ebda =
        std::pair<std::uint64_t, std::uint32_t>{0x9FC00, 1024};
    std::vector<keyboard::SessionLayout> layouts{{"us", ""}, {"de", ""}};
    std::uint32_t efiLoaderWord = 0x00000105;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> biosLoader = std::pair<std::uint8_t, std::uint8_t>{1, 5};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> preBootLayouts{{0x409, 1}};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> compatibilityBits =
        std::pair<std::uint32_t, std::uint32_t>{0, 0};
    std::vector<FakeDisk> disks;
    std::map<std::uint8_t, std::uint32_t> bitlocker;         // drive index → status; others: no answer
    std::optional<std::array<std::uint32_t, 4>> systemDisks; // nullopt: no driver host
    std::optional<std::pair<std::vector<std::uint8_t>, std::array<std::uint8_t, 32>>> sealedBlock;

private:
    std::filesystem::path m_root;
};

// The service's user list: a header and 58-byte slots; used slots get a name, flags and types.
struct FakeUser
{
    std::uint32_t slot;
    std::string name; // up to 20 bytes, written without a terminator when it fills them
    std::uint32_t flags = 0;
    std::uint32_t authType = 1;
    std::uint32_t userType = 2;
    std::uint8_t assocSlot = 0;
};
std::vector<std::uint8_t> userListBytes(std::uint32_t slots, std::uint32_t count, const std::vector<FakeUser>& users);

} // namespace zxp::sysinfo::testing
