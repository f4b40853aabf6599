#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing/TestEnvironment.h"

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/keyboard/ZxpUkils.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/preboot/testing/ManagerConsole.h"
#include "disk/preboot/testing/ManagerDisk.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "disk/preboot/testing/UnlockableImage.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/SectorCipher.h"
#include "formats/disk/UserBlock.h"
#include "testing/ReadRest.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGuestMemory = 256ull << 20; // the harness's machine

std::filesystem::path efiImage(const char* name)
{
    return std::filesystem::path(ZXP_EFI_DIR) / name;
}

std::string probeLine(const std::string& console, const std::string& key)
{
    const std::regex line("ZXPROBE " + key + " ([^\r\n]*)");
    std::smatch match;
    return std::regex_search(console, match, line) ? match[1].str() : std::string();
}

// The expanded AES schedules (round keys 1 to 10 of each; round key 0 is the key itself, which the
// hand-over block rightly keeps for the driver) of the disk key a login handed over, read from the
// hand-over block in a dump of the conventional memory.
std::vector<std::vector<std::uint8_t>> keySchedules(const std::vector<std::uint8_t>& lowMemory, std::uint64_t block)
{
    std::uint8_t material[64] = {};
    std::memcpy(material, lowMemory.data() + block + 975, 32);
    disk::ZxpFdeKeyObject key{};
    disk::ZxpFdeKeyObjectSetKey(&key, material);
    std::vector<std::vector<std::uint8_t>> out;
    for (const disk::AesKeySchedule* schedule : {&key.dataEncrypt, &key.dataDecrypt, &key.tweakEncrypt})
        out.emplace_back(schedule->bytes + 16, schedule->bytes + disk::kAesRoundKeyBytes);
    disk::ZxpFdeKeyObjectWipe(&key);
    disk::wipeBytes(material, sizeof material);
    return out;
}

// How many of the schedules appear somewhere in `memory`.
int schedulesFound(const std::vector<std::uint8_t>& memory, const std::vector<std::vector<std::uint8_t>>& schedules)
{
    int found = 0;
    for (const auto& schedule : schedules)
        if (::memmem(memory.data(), memory.size(), schedule.data(), schedule.size()) != nullptr)
            ++found;
    return found;
}

std::vector<std::uint8_t> readAll(const std::filesystem::path& path)
{
    std::error_code ec;
    std::vector<std::uint8_t> out(std::filesystem::file_size(path, ec));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

std::vector<std::uint8_t> firstSector(const std::filesystem::path& image)
{
    std::vector<std::uint8_t> sector(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(sector.data()), 512);
    return sector;
}

class ManagerQemuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string missing = QemuMissing(); !missing.empty())
            GTEST_SKIP() << "missing: " << missing;
        for (const char* name : {"zxbtmgrx.efi", "zxbtprobe.efi"})
            if (!std::filesystem::exists(efiImage(name)))
                GTEST_SKIP() << "missing: gnu-efi (" << name << " was not built)";
        m_folder =
            std::filesystem::temp_directory_path() / ("zxbtmgrq-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // The manager as the fallback loader, the probe as the moved fallback loader it chain-loads.
    void prepare(const UnlockOptions& options, const std::string& probeWrites)
    {
        std::string error;
        ASSERT_TRUE(MakeUnlockableImage(m_folder / "disk.img", options, &m_image, &error)) << error;
        ASSERT_TRUE(CopyToEsp(m_image.esp, efiImage("zxbtmgrx.efi"), "/EFI/BOOT/BOOTX64.EFI", &error)) << error;
        ASSERT_TRUE(CopyToEsp(m_image.esp, efiImage("zxbtprobe.efi"), "/EFI/Boot/_boot.efi", &error)) << error;
        std::ofstream(m_folder / "probe.cfg") << "5A5A0001-1111-2222-3333-444455556666\r\n" << probeWrites;
        ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "probe.cfg", "/EFI/zxbtprobe.cfg", &error)) << error;
    }

    // An image the real driver host set up itself, with the manager and the probe placed on its ESP.
    ::testing::AssertionResult setUpByHost(const SetUpOptions& options, SetUpImage* image,
                                           const std::string& probeWrites = "")
    {
        std::string error;
        const std::filesystem::path host = zxp::testing::testExecutableDir() / "zxpfde";
        if (!MakeSetUpImage(m_folder / "disk.img", host, options, image, &error))
            return ::testing::AssertionFailure() << error << image->hostOutput;
        if (!PlaceManagerAndProbe(image->esp, std::filesystem::path(ZXP_EFI_DIR), m_folder, kSetUpDataPartitionGuid,
                                  probeWrites, &error))
            return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }

    // Boots, logs in on the serial console and answers what the probe wrote.
    std::string bootAndLogIn(const std::string& name, const std::string& password)
    {
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly);
        EXPECT_TRUE(vm.started());
        if (const ::testing::AssertionResult in = logIn(vm, name, password); !in) {
            ADD_FAILURE() << in.message();
            return vm.Console();
        }
        // The probe powers the machine off when it is done.
        EXPECT_TRUE(vm.WaitForExit(150s).has_value()) << vm.Console();
        std::string report;
        EXPECT_EQ(RunTool({"mtype", "-i", m_image.esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &report), 0)
            << report << vm.Console();
        return report;
    }

    // What the probe wrote, once the machine has powered off by itself.
    std::string probeReport(QemuMachine& vm)
    {
        EXPECT_TRUE(vm.WaitForExit(150s).has_value()) << vm.Console();
        std::string report;
        EXPECT_EQ(RunTool({"mtype", "-i", m_image.esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &report), 0)
            << report << vm.Console();
        return report;
    }

    std::vector<std::pair<int, int>> bootLog() const
    {
        const std::uint64_t log = m_image.FileLba("zxbrlog");
        const std::uint32_t next = zxp::loadLe32(m_image.ReadSector(log).data() + 12);
        std::vector<std::pair<int, int>> entries;
        for (std::uint32_t slot = 1; slot < next && slot < 800; ++slot) {
            const std::vector<std::uint8_t> sector = m_image.ReadSector(log + slot / 16);
            entries.emplace_back(sector[(slot % 16) * 32], sector[(slot % 16) * 32 + 3]);
        }
        return entries;
    }

    std::filesystem::path m_folder;
    UnlockableImage m_image;
};

TEST_F(ManagerQemuTest, ThePasswordTypedOnTheConsoleUnlocksAndTheLoaderReadsPlaintext)
{
    prepare({}, "");
    const std::string console = bootAndLogIn("admin", "Secret-42");
    EXPECT_EQ(probeLine(console, "PATH"), "\\EFI\\Boot\\_boot.efi");
    EXPECT_EQ(probeLine(console, "BLOCKIO"), m_image.PlaintextSha256()) << console;
    EXPECT_EQ(probeLine(console, "DISKIO"), m_image.PlaintextSha256()) << console;
    EXPECT_NE(probeLine(console, "HANDOVER").find("flags 280 "), std::string::npos) << console;
    EXPECT_NE(probeLine(console, "HANDOVER").find("filler no"), std::string::npos) << console;
}

TEST_F(ManagerQemuTest, AStoppedConversionReadsWholeAndWritesLandOnEachSideOfTheFront)
{
    UnlockOptions options;
    options.encryptedSectors = 1000;
    prepare(options, "write 999 195\r\nwrite 1000 60\r\n");
    const std::string console = bootAndLogIn("admin", "Secret-42");
    std::vector<std::uint8_t> expected = m_image.plaintext;
    std::fill(expected.begin() + 999 * 512, expected.begin() + 1000 * 512, 195);
    std::fill(expected.begin() + 1000 * 512, expected.begin() + 1001 * 512, 60);
    const std::string hash = Sha256Hex(expected.data(), expected.size());
    EXPECT_EQ(probeLine(console, "BLOCKIO"), hash) << console;
    EXPECT_EQ(probeLine(console, "DISKIO"), hash) << console;
    // On the medium: front - 1 holds ciphertext of the pattern, the front the pattern itself.
    const std::vector<std::uint8_t> below = m_image.ReadSector(m_image.front - 1);
    const std::vector<std::uint8_t> at = m_image.ReadSector(m_image.front);
    EXPECT_NE(below, std::vector<std::uint8_t>(512, 195));
    EXPECT_EQ(at, std::vector<std::uint8_t>(512, 60));
}

// OpenSSL's XTS of one sector with the 32-byte disk key (data key, tweak key), the sector number as
// the tweak.
std::vector<std::uint8_t> opensslXts(const std::uint8_t* key, std::uint64_t sector, const std::vector<std::uint8_t>& in)
{
    std::uint8_t iv[16] = {};
    zxp::storeLe64(iv, sector);
    std::vector<std::uint8_t> out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_xts(), nullptr, key, iv, 1);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The driver host's own set-up over a disk that dies in the data write of the conversion's sixth
// chunk with part of it written. The first start reads the partition whole through the manager's
// filter, the chunk's written part included, and a write into that chunk is refused; the host,
// started on what that login handed over, settles the chunk. On the next start the patterns the
// loader writes land as OpenSSL's XTS ciphertext just below the front and as themselves at it.
TEST_F(ManagerQemuTest, AConversionADyingDiskStoppedReadsWholeAndWritesLandOnEachSideOfTheFront)
{
    constexpr std::uint64_t kChunk = 1024, kFront = 5 * kChunk;
    SetUpOptions options;
    options.dyingHost = zxp::testing::testExecutableDir() / "zxpfde_dying";
    options.dieAtDataSector = kFront;
    options.diePrefix = 300;
    SetUpImage image;
    std::string error;
    const std::filesystem::path host = zxp::testing::testExecutableDir() / "zxpfde";
    ASSERT_TRUE(MakeSetUpImage(m_folder / "disk.img", host, options, &image, &error)) << error << image.hostOutput;
    m_image.esp = image.esp;
    const auto sectorAt = [&](std::uint64_t s) {
        std::vector<std::uint8_t> sector(512);
        std::ifstream in(image.esp.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(s * 512));
        in.read(reinterpret_cast<char*>(sector.data()), 512);
        return sector;
    };
    const auto plain = [&](std::uint64_t s) {
        return std::memcmp(sectorAt(image.dataFirst + s).data(), &image.plaintext[s * 512], 512) == 0;
    };
    // Ciphertext up to the dead write's last sector, plaintext after it.
    EXPECT_FALSE(plain(kFront + 299));
    EXPECT_TRUE(plain(kFront + 300));

    const std::filesystem::path memory = m_folder / "low-memory.img";
    std::ofstream(m_folder / "hold") << "1";
    const auto boot = [&](const std::string& writes, bool saveMemory) {
        std::string failure;
        EXPECT_TRUE(PlaceManagerAndProbe(image.esp, std::filesystem::path(ZXP_EFI_DIR), m_folder,
                                         kSetUpDataPartitionGuid, writes, &failure))
            << failure;
        EXPECT_TRUE(CopyToEsp(image.esp, m_folder / "hold", "/EFI/zxbtprobe.hold", &failure)) << failure;
        QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
        EXPECT_TRUE(vm.started());
        if (const ::testing::AssertionResult in = logIn(vm, "admin", "Secret-42"); !in) {
            ADD_FAILURE() << in.message();
            return std::string();
        }
        EXPECT_TRUE(vm.WaitFor("ZXPROBE HOLD", 150s)) << vm.Console();
        if (saveMemory) {
            EXPECT_TRUE(vm.SaveMemory(0, 0xA0000, memory, &failure)) << failure;
        }
        vm.Type(" ");
        EXPECT_TRUE(vm.WaitForExit(60s).has_value()) << vm.Console();
        std::string report;
        EXPECT_EQ(RunTool({"mtype", "-i", image.esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &report), 0) << report;
        RunTool({"mdel", "-i", image.esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &failure);
        return report;
    };

    const std::string plaintext = Sha256Hex(image.plaintext.data(), image.plaintext.size());
    std::string report = boot("write " + std::to_string(kFront + 10) + " 77\r\n", true);
    EXPECT_EQ(probeLine(report, "BLOCKIO"), plaintext) << report;
    EXPECT_EQ(probeLine(report, "DISKIO"), plaintext) << report;
    EXPECT_NE(report.find("ZXPROBE WRITE " + std::to_string(kFront + 10) + " 77 failed"), std::string::npos) << report;
    const std::string handover = probeLine(report, "HANDOVER");
    ASSERT_EQ(handover.rfind("at ", 0), 0u) << report;
    const std::uint64_t block = std::stoull(handover.substr(3), nullptr, 16);
    const std::vector<std::uint8_t> low = readAll(memory);
    ASSERT_LT(block + 1024, low.size());
    const std::vector<std::uint8_t> key(low.begin() + static_cast<std::ptrdiff_t>(block + 975),
                                        low.begin() + static_cast<std::ptrdiff_t>(block + 1007));

    // The system's start settles the chunk: its written part goes back to plaintext, the front stays.
    ASSERT_TRUE(AttachOnce(host, image.esp.path, memory, &error)) << error;
    for (std::uint64_t s = 0; s < image.plaintext.size() / 512; ++s)
        ASSERT_EQ(plain(s), s >= kFront) << "sector " << s;

    report = boot("write " + std::to_string(kFront - 1) + " 195\r\nwrite " + std::to_string(kFront) + " 60\r\n", false);
    std::vector<std::uint8_t> expected = image.plaintext;
    std::fill(expected.begin() + (kFront - 1) * 512, expected.begin() + kFront * 512, 195);
    std::fill(expected.begin() + kFront * 512, expected.begin() + (kFront + 1) * 512, 60);
    const std::string hash = Sha256Hex(expected.data(), expected.size());
    EXPECT_EQ(probeLine(report, "BLOCKIO"), hash) << report;
    EXPECT_EQ(probeLine(report, "DISKIO"), hash) << report;
    const std::uint64_t below = image.dataFirst + kFront - 1;
    EXPECT_EQ(sectorAt(below), opensslXts(key.data(), below, std::vector<std::uint8_t>(512, 195)));
    EXPECT_EQ(sectorAt(below + 1), std::vector<std::uint8_t>(512, 60));
}

TEST_F(ManagerQemuTest, ADiskWithoutLoaderMarksStartsTheSystemWithNoScreen)
{
    prepare({}, "");
    std::vector<std::uint8_t> sector0 = m_image.ReadSector(0);
    std::memset(sector0.data() + 2, 0, 8);
    m_image.WriteSector(0, sector0);
    QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    const std::string report = probeReport(vm);
    EXPECT_EQ(probeLine(report, "PATH"), "\\EFI\\Boot\\_boot.efi") << report;
    EXPECT_EQ(vm.Console().find("Start system"), std::string::npos) << vm.Console();
}

// Safe Start on real firmware with a display adapter: the screen, a key, the system's loader;
// afterwards sector 0 is the saved MBR, the fallback loader is the system's own again and the boot
// log tells the driver so. The manager's font went to the firmware's HII database, where the loader
// finds it, and the graphics output was found (the manager's trace file says so).
TEST_F(ManagerQemuTest, SafeStartRestoresTheDiskAndStartsTheSystemAtAKey)
{
    prepare({}, "");
    std::vector<std::uint8_t> header = m_image.ReadSector(m_image.loaderLba);
    header[10] |= 0x04;
    m_image.WriteSector(m_image.loaderLba, header);
    std::vector<std::uint8_t> original = m_image.ReadSector(0);
    original[0] = 0xEB;
    original[1] = 0x63;
    m_image.WriteSector(m_image.FileLba("oldmbr"), original);
    std::string error;
    std::ofstream(m_folder / "zxbtmgrx.conf") << "[general]\r\ndebug_flags = 1\r\n";
    ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "zxbtmgrx.conf", "/EFI/BOOT/zxbtmgrx.conf", &error)) << error;
    std::ofstream(m_folder / "empty").flush();
    ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "empty", "/EFI/Zentrox/zxbtmgrx.log", &error)) << error;

    QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::Adapter);
    ASSERT_TRUE(vm.started());
    ASSERT_TRUE(vm.WaitFor("Safe Start Mode", 90s)) << vm.Console();
    vm.Type(" ");
    const std::string report = probeReport(vm);
    EXPECT_NE(probeLine(report, "HANDOVER").find("flags 208 "), std::string::npos) << report;
    EXPECT_NE(probeLine(report, "HANDOVER").find("filler yes"), std::string::npos) << report;
    EXPECT_EQ(m_image.ReadSector(0), original);
    const std::filesystem::path restored = m_folder / "bootx64.efi";
    std::string output;
    ASSERT_EQ(RunTool({"mcopy", "-n", "-i", m_image.esp.mtoolsTarget(), "::/EFI/BOOT/BOOTX64.EFI", restored.string()},
                      &output),
              0)
        << output;
    std::ifstream a(restored, std::ios::binary), b(efiImage("zxbtprobe.efi"), std::ios::binary);
    const std::string got = zxp::testing::readRest(a);
    const std::string want = zxp::testing::readRest(b);
    EXPECT_TRUE(got == want) << got.size() << " bytes, the probe has " << want.size();
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {8, 1}, {9, 1}, {9, 2}, {9, 5}, {0, 0}, {8, 2}};
    EXPECT_EQ(bootLog(), expected);
    // (9,5): Secure Boot off, an HII database, the text input extension, started from the fallback path.
    const std::vector<std::uint8_t> found = m_image.ReadSector(m_image.FileLba("zxbrlog"));
    EXPECT_EQ(std::vector<std::uint8_t>(found.begin() + 5 * 32 + 12, found.begin() + 5 * 32 + 16),
              (std::vector<std::uint8_t>{0, 1, 1, 1}));
    EXPECT_EQ(probeLine(report, "FONT"), "type 7 narrow 1073 corner yes") << report;
    std::string trace;
    EXPECT_EQ(RunTool({"mtype", "-i", m_image.esp.mtoolsTarget(), "::/EFI/Zentrox/zxbtmgrx.log"}, &trace), 0);
    EXPECT_NE(trace.find("Graphics output "), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Failed to"), std::string::npos) << trace;
}

// Safe Start as the driver host's own request prepares it on a disk nothing is encrypted on: the
// screen, a key, the system's loader; afterwards the disk's first sector and the fallback loader are
// the system's own again, and the host, started on the memory the boot left, records the Safe Start
// as succeeded with the manager's boot log.
TEST_F(ManagerQemuTest, SafeStartTheHostPreparedEndsRecordedAsSucceeded)
{
    SetUpOptions options;
    options.safeStartOnly = true;
    SetUpImage image;
    std::string error;
    const std::filesystem::path host = zxp::testing::testExecutableDir() / "zxpfde";
    ASSERT_TRUE(MakeSetUpImage(m_folder / "disk.img", host, options, &image, &error)) << error << image.hostOutput;
    ASSERT_NE(image.sector0, firstSector(image.esp.path)) << image.hostOutput;
    ASSERT_TRUE(PlaceManagerAndProbe(image.esp, std::filesystem::path(ZXP_EFI_DIR), m_folder, kSetUpDataPartitionGuid,
                                     "", &error))
        << error;
    std::ofstream(m_folder / "hold") << "1";
    ASSERT_TRUE(CopyToEsp(image.esp, m_folder / "hold", "/EFI/zxbtprobe.hold", &error)) << error;

    const std::filesystem::path memory = m_folder / "low-memory.img";
    {
        QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(vm.WaitFor("Safe Start Mode", 90s)) << vm.Console();
        vm.Type(" ");
        ASSERT_TRUE(vm.WaitFor("ZXPROBE HOLD", 150s)) << vm.Console();
        ASSERT_TRUE(vm.SaveMemory(0, 0xA0000, memory, &error)) << error;
        vm.Type(" ");
        EXPECT_TRUE(vm.WaitForExit(60s).has_value()) << vm.Console();
    }
    EXPECT_EQ(firstSector(image.esp.path), image.sector0);
    const std::filesystem::path restored = m_folder / "bootx64.efi";
    std::string output;
    ASSERT_EQ(
        RunTool({"mcopy", "-n", "-i", image.esp.mtoolsTarget(), "::/EFI/BOOT/BOOTX64.EFI", restored.string()}, &output),
        0)
        << output;
    EXPECT_TRUE(readAll(restored) == readAll(efiImage("zxbtprobe.efi")));

    SafeStartRecord record;
    ASSERT_TRUE(RecordSafeStart(host, image.esp.path, memory, &record, &error)) << error;
    EXPECT_EQ(record.safeStart, 2u);
    std::vector<std::pair<int, int>> entries;
    const std::size_t used = record.bootLog.size() >= 32 ? zxp::loadLe32(record.bootLog.data() + 12) : 0;
    for (std::size_t slot = 1; slot < used && (slot + 1) * 32 <= record.bootLog.size(); ++slot)
        entries.emplace_back(record.bootLog[slot * 32], record.bootLog[slot * 32 + 3]);
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {8, 1}, {9, 1}, {9, 2}, {9, 5}, {0, 0}, {8, 2}};
    EXPECT_EQ(entries, expected);
}

// An unknown name, then two wrong passwords of `user`, each answered on the console; the third
// failure in a row restarts the machine, which QEMU, told not to reboot, ends.
::testing::AssertionResult failThreeTimes(QemuMachine& vm, const std::string& user)
{
    const struct
    {
        std::string name;
        const char* password;
        const char* answer;
    } attempts[] = {
        {"nobody", "x", "User not found"}, {user, "wrong-1", "ACCESS DENIED"}, {user, "wrong-2", "User is disabled"}};
    std::size_t mark = 0;
    for (const auto& attempt : attempts) {
        if (!vm.WaitFor("Start system", 90s, mark) || !openLoginBox(vm))
            return ::testing::AssertionFailure() << "no login box:\n" << vm.Console();
        mark = vm.Console().size();
        vm.Type(attempt.name + "\r");
        vm.Type(std::string(attempt.password) + "\r");
        if (!vm.WaitFor(attempt.answer, 60s, mark))
            return ::testing::AssertionFailure() << "no \"" << attempt.answer << "\":\n" << vm.Console();
        mark = vm.Console().size();
        vm.Type(" ");
    }
    if (!vm.WaitForExit(60s).has_value())
        return ::testing::AssertionFailure() << "no restart:\n" << vm.Console();
    return ::testing::AssertionSuccess();
}

// A user who may fail twice: an unknown name, a wrong password, another; the third failure in a
// row restarts the machine (QEMU, told not to reboot, exits) and the block stays locked.
TEST_F(ManagerQemuTest, ThreeFailuresLockTheUserOutAndRestartTheMachine)
{
    prepare({}, "");
    std::string error;
    ASSERT_TRUE(AddUser(m_image, 1, "clerk", "right-password", 0, 2, &error)) << error;
    QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    EXPECT_TRUE(failThreeTimes(vm, "clerk"));
    const std::vector<std::uint8_t> block = m_image.UserSlot(1);
    EXPECT_NE(zxp::loadLe32(block.data() + disk::userblock::kFlags) & disk::userblock::kFlagLocked, 0u);
}

// The same on a disk the driver host set up with a failure limit of 2: afterwards zxbtinfo shows
// the administrator's block locked with no attempts left.
TEST_F(ManagerQemuTest, ASetUpWithFailureLimitTwoLocksItsUserOutAsZxbtinfoShows)
{
    SetUpOptions options;
    options.failureLimit = 2;
    SetUpImage image;
    ASSERT_TRUE(setUpByHost(options, &image));
    {
        QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
        ASSERT_TRUE(vm.started());
        EXPECT_TRUE(failThreeTimes(vm, "admin"));
    }
    std::string info;
    ASSERT_EQ(RunTool({(zxp::testing::testExecutableDir() / "zxbtinfo").string(), image.esp.path.string()}, &info), 0)
        << info;
    const std::regex user("user +0: \"admin\" type \\d+ flags ([0-9A-F]{8}) attempts left (\\d+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(info, match, user)) << info;
    EXPECT_NE(std::stoul(match[1].str(), nullptr, 16) & disk::userblock::kFlagLocked, 0u) << info;
    EXPECT_EQ(match[2].str(), "0") << info;
}

// The whole road: the driver host's own first-time set-up encrypts the data partition, the manager
// takes the password typed on the serial console, and the system's loader reads the plaintext.
TEST_F(ManagerQemuTest, AnImageTheDriverHostSetUpUnlocksWithThePasswordTypedOnTheConsole)
{
    SetUpImage image;
    ASSERT_TRUE(setUpByHost({}, &image));
    m_image.esp = image.esp;
    QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    ASSERT_TRUE(logIn(vm, "admin", "Secret-42"));
    const std::string report = probeReport(vm);
    const std::string plaintext = Sha256Hex(image.plaintext.data(), image.plaintext.size());
    EXPECT_EQ(probeLine(report, "BLOCKIO"), plaintext) << report;
    EXPECT_EQ(probeLine(report, "DISKIO"), plaintext) << report;
    EXPECT_NE(probeLine(report, "HANDOVER").find("flags 280 "), std::string::npos) << report;
}

// The hand-over as the driver host meets it: the conventional memory the boot left (saved while the
// system's loader waits) gives the host the disk key, and its export reads the plaintext with the
// probe's patterns, which went through the manager's filter as ciphertext the host expects. Once
// the loader has called ExitBootServices no expanded schedule of the key is left in memory.
TEST_F(ManagerQemuTest, TheHostTakesTheKeyFromTheMemoryTheBootLeftAndReadsWhatTheLoaderWrote)
{
    if (!ToolAvailable("nbdcopy"))
        GTEST_SKIP() << "missing: nbdcopy (libnbd-bin)";
    SetUpImage image;
    ASSERT_TRUE(setUpByHost({}, &image, "write 3 195\r\nwrite 200 60\r\n"));
    std::string error;
    std::ofstream(m_folder / "hold") << "1";
    ASSERT_TRUE(CopyToEsp(image.esp, m_folder / "hold", "/EFI/zxbtprobe.hold", &error)) << error;
    ASSERT_TRUE(CopyToEsp(image.esp, m_folder / "hold", "/EFI/zxbtprobe.ebs", &error)) << error;
    m_image.esp = image.esp;
    std::vector<std::uint8_t> expected = image.plaintext;
    std::fill(expected.begin() + 3 * 512, expected.begin() + 4 * 512, 195);
    std::fill(expected.begin() + 200 * 512, expected.begin() + 201 * 512, 60);

    const std::filesystem::path memory = m_folder / "low-memory.img";
    {
        QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(logIn(vm, "admin", "Secret-42"));
        ASSERT_TRUE(vm.WaitFor("ZXPROBE HOLD", 150s)) << vm.Console();
        ASSERT_TRUE(vm.SaveMemory(0, 0xA0000, memory, &error)) << error;
        // All of the guest's memory while the loader runs, and again once it has taken the machine
        // over: the manager's filters need the key's schedules until then, and nothing of them may
        // stay after.
        ASSERT_TRUE(vm.SaveMemory(0, kGuestMemory, m_folder / "running.img", &error)) << error;
        vm.Type(" ");
        ASSERT_TRUE(vm.WaitFor("ZXPROBE EBS", 60s)) << vm.Console();
        ASSERT_TRUE(vm.SaveMemory(0, kGuestMemory, m_folder / "handed-over.img", &error)) << error;
    }
    std::string report;
    EXPECT_EQ(RunTool({"mtype", "-i", image.esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &report), 0) << report;
    EXPECT_EQ(probeLine(report, "BLOCKIO"), Sha256Hex(expected.data(), expected.size())) << report;
    const std::string handover = probeLine(report, "HANDOVER");
    ASSERT_EQ(handover.rfind("at ", 0), 0u) << report;
    const std::uint64_t block = std::stoull(handover.substr(3), nullptr, 16);
    const std::vector<std::uint8_t> low = readAll(memory);
    ASSERT_EQ(low.size(), 0xA0000u);
    ASSERT_LT(block + 1024, low.size());
    const auto schedules = keySchedules(low, block);
    EXPECT_EQ(schedulesFound(readAll(m_folder / "running.img"), schedules), 3);
    EXPECT_EQ(schedulesFound(readAll(m_folder / "handed-over.img"), schedules), 0);
    std::filesystem::remove(m_folder / "running.img");
    std::filesystem::remove(m_folder / "handed-over.img");

    const std::filesystem::path socket = m_folder / "nbd.sock";
    const std::filesystem::path host = zxp::testing::testExecutableDir() / "zxpfde";
    const devicelink::testing::ServiceProcess driver(host.string(), devicelink::devicePath(fde::kPublicDeviceName),
                                                     std::vector<std::string>{"--disk", image.esp.path.string(),
                                                                              "--low-memory", memory.string(), "--nbd",
                                                                              socket.string()});
    ASSERT_TRUE(driver.running());
    ASSERT_TRUE(devicelink::testing::eventually([&] { return std::filesystem::exists(socket); }));
    const std::filesystem::path exported = m_folder / "export.img";
    std::string output;
    ASSERT_EQ(RunTool({"nbdcopy", "nbd+unix:///?socket=" + socket.string(), exported.string()}, &output,
                      std::chrono::seconds(120)),
              0)
        << output;
    std::ifstream in(exported, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(image.dataFirst * 512));
    std::vector<std::uint8_t> data(expected.size());
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(data == expected) << "the export's data partition differs from the plaintext with the patterns";
}

// A disk whose status block is in whole-disk mode names no partition: its one entry covers every
// partition inside its extent, so the system's loader still reads plaintext.
TEST_F(ManagerQemuTest, AWholeDiskStatusEntryFiltersThePartitionsInsideIt)
{
    UnlockOptions options;
    options.wholeDiskEntry = true;
    prepare(options, "");
    const std::string console = bootAndLogIn("admin", "Secret-42");
    EXPECT_EQ(probeLine(console, "BLOCKIO"), m_image.PlaintextSha256()) << console;
    EXPECT_EQ(probeLine(console, "DISKIO"), m_image.PlaintextSha256()) << console;
}

// "2", the name, the index shown, the recovery password, the new-password keys, up to the notice of
// the recovery uses left and a key.
::testing::AssertionResult recover(QemuMachine& vm, const std::string& name, const std::string& index,
                                   const std::string& recoveryPassword, const std::string& newPasswordKeys,
                                   const std::string& usesLeft)
{
    if (!vm.WaitFor("Start system", 90s))
        return ::testing::AssertionFailure() << "no menu:\n" << vm.Console();
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        const std::size_t mark = vm.Console().size();
        vm.Type("2");
        opened = vm.WaitFor("Password:", 15s, mark);
    }
    if (!opened)
        return ::testing::AssertionFailure() << "no recovery box:\n" << vm.Console();
    vm.Type(name + "\r");
    if (!vm.WaitFor("Index: " + index, 30s))
        return ::testing::AssertionFailure() << "no index:\n" << vm.Console();
    vm.Type(recoveryPassword + "\r");
    if (!vm.WaitFor("Confirm", 60s))
        return ::testing::AssertionFailure() << "no new password box:\n" << vm.Console();
    vm.Type(newPasswordKeys);
    if (!vm.WaitFor("Recovery uses remaining " + usesLeft, 60s))
        return ::testing::AssertionFailure() << "no notice of the uses left:\n" << vm.Console();
    vm.Type(" ");
    return ::testing::AssertionSuccess();
}

// The recovery on a prepared image, a new password too short for the rule first: the system starts,
// and the next start takes the new password.
TEST_F(ManagerQemuTest, ARecoverySetsANewPasswordThatTheNextStartTakes)
{
    prepare({}, "");
    std::string error;
    ASSERT_TRUE(AddUserWithRecovery(m_image, 1, 2, 2, true, 0, &error)) << error;
    {
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly);
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(recover(vm, "clerk", "0000002a", "RECOVER-1234", "short\rlong-enough-1\rlong-enough-1\r", "1"));
        const std::string report = probeReport(vm);
        EXPECT_EQ(probeLine(report, "BLOCKIO"), m_image.PlaintextSha256()) << report;
    }
    std::filesystem::remove(m_folder / "OVMF_VARS.fd");
    const std::string console = bootAndLogIn("clerk", "long-enough-1");
    EXPECT_EQ(probeLine(console, "BLOCKIO"), m_image.PlaintextSha256()) << console;
}

// The same on a disk the driver host set up with a further user and its recovery companion: the
// rule the set-up gave the user (eight characters at least) refuses the short password there too
// (without it "short" would be the new password, the keys after it would fall out of step and
// the screen would wait for a confirmation), and a new user's index is 0.
TEST_F(ManagerQemuTest, ARecoveryOnADiskTheHostSetUpWithAFurtherUserAndItsCompanion)
{
    SetUpOptions options;
    options.furtherUser = SetUpOptions::FurtherUser{"clerk", "first-password", "RECOVER-1234", 0x0108, 2};
    SetUpImage image;
    ASSERT_TRUE(setUpByHost(options, &image));
    m_image.esp = image.esp;
    const std::string plaintext = Sha256Hex(image.plaintext.data(), image.plaintext.size());
    {
        QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
        ASSERT_TRUE(vm.started());
        ASSERT_TRUE(recover(vm, "clerk", "00000000", "RECOVER-1234", "short\rlong-enough-1\rlong-enough-1\r", "1"));
        const std::string report = probeReport(vm);
        EXPECT_EQ(probeLine(report, "BLOCKIO"), plaintext) << report;
    }
    std::filesystem::remove(m_folder / "OVMF_VARS.fd");
    const std::string console = bootAndLogIn("clerk", "long-enough-1");
    EXPECT_EQ(probeLine(console, "BLOCKIO"), plaintext) << console;
}

// F2 through the firmware's key notification, pressed in the middle of the password on the
// serial console (the firmware's PC-ANSI terminal sends F2 as ESC [ N): the map changes from the
// United Kingdom layout to the German one as the key comes in, and the rest of the password is
// typed as the German layout places it ("-" is where a US keyboard has "/"). The key the editor
// reads afterwards switches nothing more: the password unlocks only after exactly one switch.
TEST_F(ManagerQemuTest, F2InThePasswordSwitchesTheMapThroughTheFirmwaresKeyNotification)
{
    SetUpOptions options;
    const auto maps = m_folder / "maps.kbd";
    bool first = true;
    for (const std::uint32_t layout : {0x809u, 0x407u}) {
        if (ZXPUKILS_MakeKeyboardFile(reinterpret_cast<const char16_t*>(maps.u16string().c_str()), layout,
                                      first ? 1 : 0) != 0)
            GTEST_SKIP() << "missing: XKB layout data (zxpukils64 could not make the maps)";
        first = false;
    }
    std::ifstream in(maps, std::ios::binary);
    options.keyboardFile = zxp::testing::readRestAs(in);
    SetUpImage image;
    ASSERT_TRUE(setUpByHost(options, &image));
    m_image.esp = image.esp;
    std::string error;
    std::ofstream(m_folder / "zxbtmgrx.conf") << "[general]\r\ndebug_flags = 1\r\n";
    ASSERT_TRUE(CopyToEsp(image.esp, m_folder / "zxbtmgrx.conf", "/EFI/BOOT/zxbtmgrx.conf", &error)) << error;
    std::ofstream(m_folder / "empty").flush();
    ASSERT_TRUE(CopyToEsp(image.esp, m_folder / "empty", "/EFI/Zentrox/zxbtmgrx.log", &error)) << error;

    QemuMachine vm(m_folder, image.esp.path, QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    ASSERT_TRUE(vm.WaitFor("United Kingdom", 90s)) << vm.Console();
    ASSERT_TRUE(openLoginBox(vm)) << vm.Console();
    vm.Type("admin\rSec");
    ASSERT_TRUE(vm.WaitFor("***", 30s)) << vm.Console();
    const std::size_t mark = vm.Console().size();
    vm.Type("\x1b[N");
    ASSERT_TRUE(vm.WaitFor("German", 30s, mark)) << vm.Console().substr(mark);
    vm.Type("ret/42\r");
    const std::string report = probeReport(vm);
    EXPECT_EQ(probeLine(report, "BLOCKIO"), Sha256Hex(image.plaintext.data(), image.plaintext.size())) << report;
    std::string trace;
    EXPECT_EQ(RunTool({"mtype", "-i", image.esp.mtoolsTarget(), "::/EFI/Zentrox/zxbtmgrx.log"}, &trace), 0);
    EXPECT_NE(trace.find("Enable full keyboard map support"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("F2 key notification refused"), std::string::npos) << trace;
}

} // namespace
} // namespace zxp::boot::testing
