#pragma once
// The unattended start of a full-disk encryption that the boot loader administration tool
// prepared: once the trial boot through the pre-boot manager succeeded, the conversion of the disk
// and partitions the machine settings name begins, with the pre-boot keyboard map and language.
// Every step goes to fdestart.log; the outcome goes to the machine settings through the service.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/DiagLogFile.h"

namespace zxp::epic {

// What the start asks of the service and the keyboard library; the registry is read directly.
class AutoStartCalls
{
public:
    virtual ~AutoStartCalls() = default;
    // A REG_DWORD under the client key, written by the service on the caller's behalf.
    virtual std::uint32_t makeAdjustment(const char16_t* name, std::uint32_t value) = 0;
    // The conversion of the disk's partitions (scheme 6 GPT, 1 MBR).
    virtual std::uint32_t startAutoEncryption(std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme) = 0;
    virtual void keyboardInitialize() = 0;
    virtual void keyboardUninitialize() = 0;
    // The pre-boot KLID of the user's current layout, 0 when the pre-boot side has no map for it.
    virtual std::uint32_t currentLoaderKlid() = 0;
    virtual std::uint32_t makeKeyboardFile(const std::u16string& path, std::uint32_t klid, std::uint32_t flag) = 0;
    virtual std::uint32_t installKeyboardMap(const std::u16string& ntPath) = 0;
    // The pre-boot language step, its lines into the log.
    virtual void updateBootLanguage(common::DiagLogFile& log) = 0;
};

inline constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";
inline constexpr char16_t kDriverParametersKey[] = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";
inline constexpr std::uint32_t kSafeStartFailed = 0xC00B003C;
inline constexpr std::uint32_t kCustomerBit = 0x20000000;
inline constexpr std::uint32_t kUsKlid = 1033;
// What the start asks of the service besides the disk: a deployment user as the first pre-boot
// user, with this many failed logins allowed.
inline constexpr std::uint32_t kAutoStartSetupFlags = 128;
inline constexpr std::uint32_t kAutoStartFailureLimit = 65;

struct AutoStartOptions
{
    // Where the keyboard map is made; unset, the system's temporary folder.
    std::filesystem::path tempFolder;
    // The log's folder; unset, the common application-data folder.
    std::filesystem::path logFolder;
    common::DiagLogOptions logOptions;
};

// True when a conversion was started (the tray then starts quiet).
bool automaticEncryptionStart(AutoStartCalls& calls, const AutoStartOptions& options = {});

} // namespace zxp::epic
