// The automatic mode: when the enterprise policy asks for it, the machine is checked, the disk to
// encrypt recorded, the pre-boot manager installed (UEFI) and a Safe Start prepared through the
// helper, with the outcome in AutoEncrypt and AutoStart for the progress indicator.
#include <cerrno>
#include <filesystem>

#include "clients/fdecontrol/FdeControlClient.h"
#include "common/AppData.h"
#include "devices/devicelink/DeviceLink.h"
#include "disk/bootadm/BootAdmRun.h"
#include "disk/bootadm/LoaderChecksum.h"
#include "disk/validation/ZxpValFde.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::bootadm {

namespace {

constexpr std::u16string_view kClientKey = u"Software\\Zentrox\\Client";
constexpr std::u16string_view kPolicyKey = u"Software\\Zentrox\\Client\\CentralCtrl";
constexpr std::uint32_t kAutoEncryptOption = 0x80000;
// How long the driver host may take to take the probe's connection: a host that is stuck must
// stop the run, not hang it.
constexpr int kHostProbeMs = 3000;

std::u16string validationLog()
{
    std::filesystem::path folder;
    if (!common::commonAppDataFolder(folder))
        return {};
    return platform::toUtf16Lossy((folder / "auto.log").string());
}

// 0 when the driver host takes a connection on its private control socket; ENOENT only when there
// is no such socket at all. A socket that is there but refuses or never takes the connection is a
// host that exists and does not answer: its error, never ENOENT.
int probeDriverHost()
{
    std::error_code ec;
    if (std::filesystem::symlink_status(devicelink::devicePath(fde::kPrivateDeviceName), ec).type() ==
        std::filesystem::file_type::not_found)
        return ENOENT;
    fde::client::FdeControlClient device;
    device.setTimeout(kHostProbeMs);
    if (device.open(fde::client::Device::Private))
        return 0;
    const int why = errno;
    return why != 0 && why != ENOENT ? why : EIO;
}

bool storeFdeParameters(std::uint32_t disk, std::uint32_t partitionValue, std::uint32_t scheme)
{
    platform::RegistryKey key;
    return key.open(win::HKEY_LOCAL_MACHINE, kClientKey, win::KEY_WRITE) == win::ERROR_SUCCESS &&
           key.writeDword(u"FDEDisk", disk) == win::ERROR_SUCCESS &&
           key.writeDword(u"FDEPart", partitionValue) == win::ERROR_SUCCESS &&
           key.writeDword(u"FDEType", scheme) == win::ERROR_SUCCESS;
}

} // namespace

void BootAdmRun::autoFdeMode()
{
    line("Entering AutoFDE mode\n");
    platform::RegistryKey policy;
    if (policy.open(win::HKEY_LOCAL_MACHINE, kPolicyKey) != win::ERROR_SUCCESS) {
        line("AutoFDE invoked, but not configured\n");
        return;
    }
    const auto multiOption = policy.readDword(u"MultiOption");
    if (!multiOption)
        return;
    if ((*multiOption & kAutoEncryptOption) == 0) {
        line("MultiOption set, but value not correct (%08X)\n", *multiOption);
        return;
    }
    const auto systemOnly = policy.readDword(u"EncryptSystemOnly");
    if (systemOnly)
        line("EncryptSystemOnly found, set to %u\n", *systemOnly);
    const std::uint32_t result = runAutoFde(!systemOnly || *systemOnly == 0);
    line("AutoFDE returned %08X\n", result);
    platform::RegistryKey client;
    if (const win::LSTATUS st = client.create(win::HKEY_LOCAL_MACHINE, kClientKey); st != win::ERROR_SUCCESS) {
        line("Failed opening registry key for result code : %u\n", static_cast<unsigned>(st));
        return;
    }
    client.writeDword(u"AutoEncrypt", result == 0 ? 1 : 0);
    if (const win::LSTATUS st = client.writeDword(u"AutoStart", result); st != win::ERROR_SUCCESS)
        line("Failed to set value for AutoStart : %u\n", static_cast<unsigned>(st));
}

std::uint32_t BootAdmRun::runAutoFde(bool wholeDisk)
{
    const std::u16string logPath = validationLog();
    const char16_t* log = logPath.empty() ? nullptr : logPath.c_str();
    std::uint32_t flags = 0;
    std::uint32_t st = m_env.checkBootloader ? m_env.checkBootloader(flags) : ZXPVALFDE_CheckBootloader(log, &flags);
    if (st != 0)
        return st;
    if ((flags & kZxpValFdeNotCleanInstall) != 0) {
        line("!! Bootadm invoked on non-clean install !!\n");
        const int probe = m_env.probeDriverHost ? m_env.probeDriverHost() : probeDriverHost();
        if (probe == 0) {
            line("ZXPFDE driver is loaded, AutoStart illegally invoked!\n");
            return kAutoFdeDriverPresent;
        }
        if (probe != ENOENT) {
            line("ZXPFDE driver unresponsive, error %u, AutoStart will not proceed\n", static_cast<unsigned>(probe));
            return kAutoFdeDriverPresent;
        }
        line("ZXPFDE driver not detected, ignoring MBR contents\n");
        flags &= ~kZxpValFdeNotCleanInstall;
    }
    // Bits of the check that mean something else than a leftover loader: nothing is prepared, and
    // the result says so instead of passing for a success.
    if (flags != 0) {
        line("Bootloader check flags %08X: the machine is not a clean install\n", flags);
        return kAutoFdeNotCleanInstall;
    }
    std::uint32_t count = 0;
    st = m_env.checkDrivers ? m_env.checkDrivers(count) : ZXPVALFDE_CheckDrivers(log, &count);
    if (st != 0)
        return st;
    if (count != 0)
        return kAutoFdeIncompatibleDrivers;
    CheckDiskAnswer disk;
    st = m_env.checkDisk ? m_env.checkDisk(disk, wholeDisk ? 1 : 0)
                         : ZXPVALFDE_CheckDisk(log, &disk.disk, &disk.partitionNumber, &disk.partitionValue,
                                               &disk.scheme, wholeDisk ? 1 : 0);
    if (st != 0)
        return st;
    if (!storeFdeParameters(disk.disk, disk.partitionValue, disk.scheme)) {
        line("Failed to store FDE parameters, ABORTING Safe Start\n");
        return kAutoFdeParametersNotStored;
    }
    line("Machine compatibility confirmed. Initiating for Safe Start\n");
    line("Getting loader data\n");
    std::filesystem::path image;
    std::uint8_t digest[kLoaderDigestSize] = {};
    std::string failure;
    if (DigestLoaderImage(zxpcore(), &image, digest, &failure) == 0) {
        if (!failure.empty())
            line("%s", failure.c_str());
        line("Failed to find loader in expected location\n");
        return kAutoFdeNoLoaderImage;
    }
    if (!ValidateLoaderChecksum(zxpcore(), digest)) {
        line("Failed to validate loader checksum\n");
        return kAutoFdeLoaderChecksum;
    }
    const bool efi = isEfi();
    EfiReplaced replaced;
    common::EspVolume* volume = nullptr;
    if (efi) {
        volume = esp();
        if (volume == nullptr) {
            line("Failed to get ESP location, this is unexpected!\n");
            return kAutoFdeNoEsp;
        }
        if (const std::uint32_t installed = installEfiLoaderForSafeStart(*volume, replaced); installed != 0)
            return installed;
    }
    line("Proceeding with SafeStart\n");
    std::uint32_t result = 0;
    if (!extractHelper()) {
        line("Failed to extract driver, Safe Start will not happen!\n");
        result = kAutoFdeNoHelper;
    } else {
        logExtracted();
        HelperRecord record;
        record.setU32(helperoff::safeStartDisk, disk.disk);
        record.setU32(helperoff::safeStartPartition, disk.partitionNumber);
        result = record.setText(helperoff::safeStartImage, helperoff::safeStartImageChars, image.string())
                     ? sendHelper(IOCTL_ZXPHLPR_AUTOSAFESTART, record)
                     : kHelperBadParameter;
        line("AutoSafeStart result : %08X\n", result);
        writeBootLoaderLanguage(0, true, true, disk.disk);
        if (result == 0)
            return 0;
    }
    if (efi && volume != nullptr)
        revertEfiLoader(*volume, replaced);
    return result;
}

} // namespace zxp::bootadm
