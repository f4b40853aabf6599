/*
 * Builds a two-partition disk image and runs bootadm's automatic mode on it within the calling
 * process, with fixed answers in place of the machine checks. MakeCleanImage comes first, because
 * the later steps take the image's path and sector numbers from the CleanImage it fills.
 * PrepareWithBootadm then lays out the files and registry settings that bootadm looks up for
 * itself, and hands over the rest in a BootAdmEnvironment. The result comes back through the
 * registry: two values are copied into the outcome, and PreparedSafeStart judges them together
 * with the exit code.
 */
#include "disk/bootadm/testing/AutoFdeImage.h"

#include <fstream>

#include "disk/bootadm/BootAdm.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "formats/disk/Hash.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "services/service/DiskDescriber.h"
#include "testing/TestEnvironment.h"

namespace zxp::bootadm::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kEspMiB = 34;
constexpr unsigned kDataMiB = 40;

bool writeFile(const fs::path& path, const void* data, std::size_t size, std::string* error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (out.good())
        return true;
    *error = "cannot write " + path.string();
    return false;
}

// The installer's files: the loader image with the checksum of its sector-padded form, and the
// manager.
bool installZxpcore(const fs::path& manager, std::string* error)
{
    const fs::path zxpcore = platform::placePath(platform::Place::MachineState) / "zxpcore";
    std::error_code ec;
    // The whole zxpcore folder of the machine state is deleted, so that nothing from an earlier
    // run stays beside the new files. Errors here are not reported on their own; a folder that
    // could not be made shows up when the loader is written.
    fs::remove_all(zxpcore, ec);
    fs::create_directories(zxpcore, ec);
    std::vector<std::uint8_t> loader = fde::PlaceholderLoaderImage();
    if (!writeFile(zxpcore / "zxpldr.bin", loader.data(), loader.size(), error))
        return false;
    // The file above was written at its own length; just this copy grows, because the digest
    // covers whole sectors. For 700 bytes, (700 + 511) / 512 * 512 gives 1024, so 324 filler bytes
    // are added, while an image of exactly 1024 bytes stays as it is. The filler must equal
    // kLoaderImageFiller.
    loader.resize((loader.size() + 511) / 512 * 512, 0xBC);
    std::uint8_t digest[20];
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest, loader.data(), loader.size());
    if (!writeFile(zxpcore / "zxpldr.bin.chksum", digest, sizeof digest, error))
        return false;
    fs::copy_file(manager, zxpcore / "zxbtmgrx.efi", fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + manager.string() + " into " + zxpcore.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// The image as the last of the machine's disks, and the policy that allows the automatic mode.
bool describeMachine(const CleanImage& image, std::string* error)
{
    platform::RegistryKey images;
    platform::RegistryKey policy;
    if (images.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client") != win::ERROR_SUCCESS ||
        policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl") != win::ERROR_SUCCESS) {
        *error = "cannot open the machine settings";
        return false;
    }
    images.writeMultiString(u"DiskImages", {platform::toUtf16Lossy(image.esp.path.string())});
    // A MultiOption without the value the mode looks for, such as 0x1, makes bootadm stop before
    // its checks.
    policy.writeDword(u"MultiOption", 0x80000);
    return true;
}

} // namespace

std::string CleanImage::espPlace() const
{
    // A byte offset, not a sector: a partition starting at sector 2048 gives "<image>@1048576".
    return esp.path.string() + "@" + std::to_string(esp.espFirstSector * 512);
}

bool MakeCleanImage(const fs::path& path, CleanImage* image, std::string* error)
{
    if (!boot::testing::MakeEspImage(path, kEspMiB, kDataMiB, &image->esp, error))
        return false;
    image->dataStart = image->esp.espFirstSector + image->esp.espSectors;
    // The data partition ends where the backup GPT's 2048-sector alignment gap begins.
    const std::uint64_t dataSectors = fs::file_size(image->esp.path) / 512 - image->dataStart - 2048;
    // mformat sees one large file, so it needs both the partition's byte offset, after a double @
    // where espPlace has a single one, and its length in sectors. Without the length it could not
    // tell where the partition ends.
    return boot::testing::RunTool({"mformat", "-i",
                                   image->esp.path.string() + "@@" + std::to_string(image->dataStart * 512), "-T",
                                   std::to_string(dataSectors), "-v", "DATA", "::"},
                                  error) == 0;
}

bool PrepareWithBootadm(const CleanImage& image, const fs::path& scratch, const fs::path& helperDir,
                        const fs::path& manager, const fs::path& systemLoader, AutoFdeOutcome* outcome,
                        std::string* error)
{
    if (!installZxpcore(manager, error) ||
        !boot::testing::CopyToEsp(image.esp, systemLoader, "/EFI/Microsoft/Boot/bootmgfw.efi", error) ||
        !boot::testing::CopyToEsp(image.esp, systemLoader, "/EFI/Boot/bootx64.efi", error) ||
        !describeMachine(image, error))
        return false;
    // The size of this list serves as the image's disk number, which the checkDisk answer below
    // gives to bootadm.
    const auto imageDisk = static_cast<std::uint32_t>(service::machineDisks({}).size());

    BootAdmEnvironment env;
    env.firmwareDir = scratch;
    env.espPlace = image.espPlace();
    env.logPath = scratch / "bootadm.log";
    env.queryEncrypted = [](bool& encrypted) {
        encrypted = false;
        return 0u;
    };
    env.espProtect = [](std::uint32_t, bool& wasOn) {
        wasOn = false;
        return folderfilter::EspProtectAnswer::NoFilter;
    };
    env.checkBootloader = [](std::uint32_t& flags) {
        flags = 0;
        return 0u;
    };
    env.checkDrivers = [](std::uint32_t& count) {
        count = 0;
        return 0u;
    };
    // The first, third and fourth values are the ones bootadm stores as FDEDisk, FDEPart and
    // FDEType. The whole-disk argument is ignored, since the answer is the same either way.
    env.checkDisk = [imageDisk](CheckDiskAnswer& answer, std::uint32_t) {
        answer = {imageDisk, 2, 0x2, 1};
        return 0u;
    };
    {
        // The inner block ends the variable's life right after the run, so later code in the
        // process does not see the helper's folder.
        const zxp::testing::ScopedVariable install("ZENTROX_INSTALL_DIR", helperDir.string());
        outcome->exitCode = RunBootAdm({std::string("-") + kAutoFdeSwitch}, env);
    }
    platform::RegistryKey client;
    // A key that cannot be opened is no failure of this function: both values stay unset, and
    // PreparedSafeStart reports them as "unset".
    if (client.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client") == win::ERROR_SUCCESS) {
        outcome->autoEncrypt = client.readDword(u"AutoEncrypt");
        outcome->autoStart = client.readDword(u"AutoStart");
    }
    return true;
}

bool PreparedSafeStart(const AutoFdeOutcome& outcome, std::string* error)
{
    // The exit code alone proves little, as bootadm also exits 0 when it refuses. An unset value
    // equals neither 1 nor 0, so a run that wrote nothing fails here too.
    if (outcome.exitCode == 0 && outcome.autoEncrypt == 1u && outcome.autoStart == 0u)
        return true;
    const auto text = [](const std::optional<std::uint32_t>& value) {
        return value ? std::to_string(*value) : std::string("unset");
    };
    *error = "bootadm exited " + std::to_string(outcome.exitCode) + ", AutoEncrypt " + text(outcome.autoEncrypt) +
             ", AutoStart " + text(outcome.autoStart);
    return false;
}

} // namespace zxp::bootadm::testing
