// zxbtinfo <image or device> [--esp <folder>] [--image-path <path on the volume>] [--loader-key <pem>]
// Shows what the pre-boot manager will find on a disk, changing nothing: the disk is opened
// read-only. The boot volume is the given folder, or else the disk's own EFI system partition,
// copied out with mtools into a temporary folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disk/preboot/core/Describe.h"
#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/keys/LoaderDatIssuerKey.h"
#include "disk/preboot/ldrsign/LoaderDatIssuer.h"
#include "platform/Program.h"

// Gathers what a boot environment report needs and prints it. The main function reads the options,
// opens the disk through HostFirmware and builds a DiskDatabase from it. That has to come before
// the boot volume is chosen, because copyEsp looks up the partition in the database.
// DescribeBootEnvironment then takes the firmware, the database and the loader key, and hands its
// text back line by line through printLine. An unreadable disk or key ends the program with status
// 1.
extern char** environ;

namespace {

using namespace zxp::boot;

// Compared byte for byte with a partition record's type, so the bytes must stay in the order the
// record stores them.
constexpr std::uint8_t kEspType[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                       0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

// Starts argv[0], looked up in PATH, without a shell, so spaces in a path need no quoting. Returns
// the exit status, or -1 when the program could not be started or a signal ended it.
int run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which must outlive the spawn; the list ends with
    // a null pointer.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams are discarded, so the tool's messages cannot mix with the report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The \EFI tree of the disk's first EFI system partition, copied read-only with mtools.
bool copyEsp(const std::string& image, const DiskDatabase& db, const std::filesystem::path& into)
{
    for (std::size_t i = 0; i < db.partitionCount; ++i) {
        const PartitionRecord& p = db.partitions[i];
        if (!db.disks[p.disk].gpt || std::memcmp(p.type, kEspType, 16) != 0)
            continue;
        // mtools takes a byte offset after "@@": a partition at block 2048 of 512 bytes gives
        // "@@1048576".
        const std::string target = image + "@@" + std::to_string(p.firstLba * db.disks[p.disk].blockSize);
        std::filesystem::create_directories(into);
        // Copies the tree as an EFI folder inside the target, so paths starting with \EFI resolve
        // there. The first matching partition decides the result, even when its copy fails.
        return run({"mcopy", "-s", "-n", "-i", target, "::/EFI", into.string()}) == 0;
    }
    return false;
}

void printLine(void*, const char* line)
{
    std::printf("%s\n", line);
}

constexpr zxp::platform::ProgramText kProgram{
    "zxbtinfo", "usage: zxbtinfo <image or device> [--esp <folder>] [--image-path <path>] [--loader-key <pem>]\n"
                "  Shows what the pre-boot manager will find on a disk, changing nothing.\n"};

int usage()
{
    return zxp::platform::usageError(kProgram);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    std::string disk, esp, loaderKeyPem;
    std::u16string imagePath = u"\\EFI\\BOOT\\BOOTX64.EFI";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that comes last without its value fails this test and ends in the usage
        // message, as does a second disk name.
        if (arg == "--esp" && i + 1 < argc)
            esp = argv[++i];
        else if (arg == "--loader-key" && i + 1 < argc)
            loaderKeyPem = argv[++i];
        else if (arg == "--image-path" && i + 1 < argc) {
            imagePath.clear();
            // Each byte becomes one UTF-16 unit. Without the unsigned cast, byte 0xE9 could be
            // sign-extended to 0xFFE9 instead of 0x00E9.
            for (const char* c = argv[++i]; *c != '\0'; ++c)
                imagePath.push_back(static_cast<unsigned char>(*c));
        } else if (!arg.empty() && arg[0] != '-' && disk.empty())
            disk = arg;
        else
            return usage();
    }
    if (disk.empty())
        return usage();

    host::HostFirmware firmware;
    if (!firmware.AddDisk(disk, false)) {
        std::fprintf(stderr, "zxbtinfo: cannot open %s\n", disk.c_str());
        return 1;
    }
    firmware.SetImagePath(imagePath);
    auto database = std::make_unique<DiskDatabase>();
    BuildDiskDatabase(firmware, database.get(), true);

    std::filesystem::path temporary;
    if (!esp.empty()) {
        firmware.SetBootVolume(esp);
    } else {
        char pattern[] = "/tmp/zxbtinfo-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            temporary = pattern;
            // When nothing was copied, the boot volume stays unset and the report is still made.
            if (copyEsp(disk, *database, temporary))
                firmware.SetBootVolume(temporary);
        }
    }
    // Declared outside the block below because loaderKey may point to it until the report is done.
    RsaPublicKey key{};
    const RsaPublicKey* loaderKey = kLoaderDatIssuerKey;
    if (!loaderKeyPem.empty()) {
        std::string error;
        if (!ldrsign::ReadPublicKey(loaderKeyPem, &key, &error)) {
            std::fprintf(stderr, "zxbtinfo: %s\n", error.c_str());
            return 1;
        }
        loaderKey = &key;
    }
    DescribeBootEnvironment(firmware, *database, loaderKey, printLine, nullptr);
    // Set only for the folder made above, so one given with --esp is never removed. The error code
    // keeps a failed removal from throwing.
    if (!temporary.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(temporary, ec);
    }
    return 0;
}
