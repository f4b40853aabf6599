#pragma once
// A machine for the report made of a folder tree (sys/, etc/os-release) and doubles of the service,
// the token and front-end libraries and the driver host's public device. Every source answers
// from the fields below, so a test changes one field and sees what the report makes of it.
#include "enterprise/sysinfo/SystemSources.h"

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
    std::vector<DiskHint> disks;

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
