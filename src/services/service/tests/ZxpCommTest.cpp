// The client library against a running zxpsrv: presence and the start wait, the queries end to end
// against the driver host and against a fake of its control devices, machine settings, and
// requests that the service must refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/keyboard/KeyboardFile.h"
#include "clients/service/Client.h"
#include "clients/service/FdeRecords.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/ControlDevice.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/tests/FakeDriver.h"
#include "testing/ReadRest.h"
#include "testing/Unprivileged.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zxp::service {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::ServiceProcess;
using testing::FakeDriver;
using testing::FakeHost;
using testing::userBlock;

constexpr std::uint32_t kBadAnswerForTests = 0xE000000D; // the library's "the answer could not be read"

std::unique_ptr<ServiceProcess> startService()
{
    auto service = std::make_unique<ServiceProcess>("zxpsrv", serviceSocketPath());
    EXPECT_TRUE(service->running());
    return service;
}

TEST(ZxpComm, PresenceAndTheStartWait)
{
    setServiceStartWait(std::chrono::milliseconds(300));
    EXPECT_EQ(ZXPCOMM_IsServiceRunning(), 0);
    EXPECT_EQ(ZXPCOMM_InitDLL(nullptr), 0);
    std::uint32_t state = 0, hint = 7;
    EXPECT_EQ(ZXPCOMM_QueryServiceState(&state, &hint), 0u);
    EXPECT_EQ(state, 1u);
    std::uint32_t limit = 99;
    EXPECT_EQ(ZXPCOMM_FDE_GetUserLimit(&limit), kServiceNotRunning);
    EXPECT_EQ(limit, 99u);
    EXPECT_EQ(ZXPCOMM_WaitForServiceStart(), 0);

    // A wait that is under way sees the service come up.
    setServiceStartWait(std::chrono::minutes(2));
    auto waiting = std::async(std::launch::async, [] { return ZXPCOMM_WaitForServiceStart(); });
    auto service = startService();
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_EQ(ZXPCOMM_IsServiceRunning(), 1);
    EXPECT_EQ(ZXPCOMM_InitDLL(nullptr), 1);
    EXPECT_EQ(ZXPCOMM_QueryServiceState(&state, &hint), 0u);
    EXPECT_EQ(state, 4u);
    EXPECT_EQ(ZXPCOMM_StartupTasks(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ZXPCOMM_SetSessionID(3), 0u);

    // Gone and back: the library finds the new instance by itself.
    EXPECT_EQ(service->stop(), 0);
    EXPECT_EQ(ZXPCOMM_IsServiceRunning(), 0);
    EXPECT_EQ(ZXPCOMM_SetSessionID(3), kServiceNotRunning);
    service = startService();
    EXPECT_EQ(ZXPCOMM_SetSessionID(3), 0u);
    EXPECT_EQ(ZXPCOMM_IsServiceRunning(), 1);
}

TEST(ZxpComm, RequestsPassTheDriverHostsChecks)
{
    // A host without disks answers few of these with data; what matters here is that each record
    // passes the host's length and size rules, so the host's own answer comes back (not a
    // transport failure, not a record left unhandled).
    ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName));
    ASSERT_TRUE(host.running());
    auto service = startService();
    auto hostAnswered = [](std::uint32_t answer) {
        return answer != codes::service::DriverRequestFailed && answer != fde::kResultUnhandled &&
               answer != kServiceNotRunning;
    };
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_CheckUninstallConditions());
    std::uint32_t limit = 0;
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetUserLimit(&limit));
    std::uint8_t hook[kHookInfoSize] = {};
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetHookInfo(hook));
    std::uint8_t guid[16] = {};
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetNewWorkstationID(guid, nullptr));
    std::uint64_t done = 1, total = 1;
    std::uint8_t st = 1, second = 1;
    const std::uint32_t progress = ZXPCOMM_FDE_QueryProgressEx(0, &done, &total, &st, &second);
    EXPECT_PRED1(hostAnswered, progress);
    if (progress != 0) {
        EXPECT_EQ(done + total + st + second, 0u);
    }
    std::uint32_t verdict = 7;
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_PreCheck(0, 0, 0xFFFFFFFF, 3, &verdict));
    void* block = nullptr;
    std::uint32_t size = 0;
    const std::uint32_t layout = ZXPCOMM_GetLayoutInfo(0, &block, &size, nullptr);
    EXPECT_PRED1(hostAnswered, layout);
    if (layout == 0) {
        ZXPCOMM_ReleaseLayoutInfo(block);
    } else {
        EXPECT_EQ(block, nullptr);
    }
    std::uint32_t scheme = 0, word = 0, a = 0;
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetDriveScheme(0, &scheme));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetDriveStatusEx(0, 0xFFFFFFFF, &word));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetVolumeStatus(0, 0xFFFFFFFF, &a, nullptr, nullptr, nullptr));
    std::uint8_t info[64] = {}, key[32] = {};
    std::uint32_t keySize = sizeof key;
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetRecoveryInfo(info));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetWorkstationKey(key, &keySize));
    std::uint8_t keyboard[16] = {'Z', 'X', 'K', 'B', 1, 1};
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_SetKeyboardFile(keyboard, sizeof keyboard));
    // The user administration records: a host without a boot disk refuses them, but takes them.
    std::uint8_t digest[32] = {1}, adminDigest[32] = {2};
    const std::uint32_t added = ZXPCOMM_FDE_AddUserDirect(u"jo", digest, u"admin", adminDigest, 255, 0, 5, 255);
    EXPECT_PRED1(hostAnswered, added);
    EXPECT_NE(added, 0u);
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_RemoveUserDirect(u"jo", u"admin", adminDigest));
    // The conversion records: no such disk on this host, but each record is taken.
    EXPECT_EQ(ZXPCOMM_FDE_Encrypt_Direct(0, 7, 0xFFFFFFFF, 7, u"admin", adminDigest, 255, 0x40),
              fde::kResultDiskNotFound);
    EXPECT_EQ(ZXPCOMM_FDE_Decrypt_Direct(0, 7, 0xFFFFFFFF, u"admin", adminDigest, 7), fde::kResultDiskNotFound);
    // The password forms reach the host the same way; a password the client cannot send whole is
    // refused before anything is asked.
    EXPECT_EQ(ZXPCOMM_FDE_Encrypt(0, 7, 0xFFFFFFFF, 7, nullptr, u"Adm1n", 1, 0xFF, 0x40), fde::kResultDiskNotFound);
    EXPECT_EQ(ZXPCOMM_FDE_Decrypt(0, 7, 0xFFFFFFFF, u"admin", u"Adm1n", 1, 7), fde::kResultDiskNotFound);
    const std::uint32_t addedByPassword =
        ZXPCOMM_FDE_AddUser(u"bob", u"b0b", u"admin", u"Adm1n", 1, 0xFF, 0x1003, 0xFF, 0xFF);
    EXPECT_PRED1(hostAnswered, addedByPassword);
    EXPECT_NE(addedByPassword, 0u);
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_RemoveUser(u"bob", u"admin", u"Adm1n", 1));
    const char16_t brokenPassword[] = {u'a', 0xD800, u'b', 0};
    const std::u16string tooLong(kMaxPasswordBytes + 1, u'a');
    EXPECT_EQ(ZXPCOMM_FDE_RemoveUser(u"bob", u"admin", brokenPassword, 1), fde::kResultOutOfRange);
    EXPECT_EQ(ZXPCOMM_FDE_RemoveUser(u"bob", u"admin", tooLong.c_str(), 1), fde::kResultOutOfRange);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(u"bob", nullptr, u"new", 1), fde::kResultOutOfRange);
    // The single-sign-on tie: taken whole by the service (the host without users answers), and a
    // record that is not 256 bytes is refused before anything is asked.
    std::uint8_t tie[256] = {1, 2, 0, 0, 0, 'b', 0, 0, 0, 'X', 0};
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_SetUserAuthParams(u"bob", digest, adminDigest, 4, 0, tie, sizeof tie));
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"bob", digest, adminDigest, 4, 0, tie, 255), fde::kResultOutOfRange);
    EXPECT_EQ(ZXPCOMM_FDE_ResumeEncryption(7), fde::kResultDiskNotFound);
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_StopEncryption(7, 1));
}

TEST(ZxpComm, TheServersFullDiskCallsReachTheHostWhole)
{
    // Each call's payload is the one the service reads: the host's own answer comes back, never the
    // service's refusal of a request it cannot read (0xE0000057) or a record the host left unhandled.
    ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName));
    ASSERT_TRUE(host.running());
    auto service = startService();
    auto hostAnswered = [](std::uint32_t answer) {
        return answer != codes::service::DriverRequestFailed && answer != fde::kResultUnhandled &&
               answer != kServiceNotRunning && answer != 0xE0000057 && answer != kBadAnswerForTests;
    };
    ASSERT_EQ(ZXPCOMM_ES_SetCommandMessageId("6F9619FF-8B86-D011-B42D-00C04FC964FF"), 0u);
    EXPECT_EQ(ZXPCOMM_ES_SetCommandMessageId("too short"), fde::kResultOutOfRange);

    ManagedStartRecord start{};
    start.startFlags = managedstart::kAlwaysSet;
    start.scheme = 1;
    start.disk = 7;
    start.mask = 0x2;
    std::memcpy(start.user.adminName, "boss", 4);
    std::memset(start.user.adminDigest, 1, 20);
    std::memcpy(start.user.userName, "ada", 3);
    std::memset(start.user.userDigest, 2, 20);
    std::memset(start.user.recoveryDigest, 3, 20);
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_CommenceManagedStart(reinterpret_cast<const std::uint8_t*>(&start)));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_AddUserWithRecovery(reinterpret_cast<const std::uint8_t*>(&start.user)));
    std::uint8_t digest[32] = {1};
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_RenameUserDirect(u"ada", u"ada2", u"boss", digest));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_ForceFDEPasswordChange(2, digest));
    std::uint8_t guid[16] = {};
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_GetUserRecoveryGuid(3, guid));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_AdminUpdateRecoveryUser(0, u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 5, 1,
                                                                   255, 255, 5, 0x40, digest, digest));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_ResetSystemData());
    std::uint8_t records[2 * 36] = {};
    records[4] = 1;
    records[40] = 2;
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_AdoptWorkstation(digest, 2, records, sizeof records));
    // A size that is not count × 36, however the product wraps, is refused here.
    EXPECT_EQ(ZXPCOMM_FDE_AdoptWorkstation(digest, 0x40000001, records, 36), fde::kResultOutOfRange);
    EXPECT_EQ(ZXPCOMM_FDE_AdoptWorkstation(digest, 33, records, 33 * 36), fde::kResultOutOfRange);
    std::uint8_t convert[216] = {};
    std::memcpy(convert + 44, "chief", 5);
    std::memset(convert + 64, 4, 20);
    std::memcpy(convert + 96, "carl", 4);
    std::memset(convert + 116, 5, 20);
    std::memset(convert + 168, 6, 20);
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_ConvertAuto(convert));
    EXPECT_PRED1(hostAnswered, ZXPCOMM_FDE_EnableTestMode(1, 0));
    EXPECT_EQ(ZXPCOMM_ES_SetCommandMessageId(nullptr), 0u);
}

TEST(ZxpComm, PreBootAndDiskQueriesEndToEnd)
{
    FakeDriver driver;
    driver.userLimit = 3;
    driver.blocks[0] = userBlock("admin", 0, 0xF0, 0xFF);
    driver.blocks[2] = userBlock("jo", 0, 0xF1, 0xFF);
    driver.signedInSlot = 2;
    driver.digest.fill(0x33);
    for (std::uint8_t i = 0; i < 16; ++i)
        driver.guid[i] = static_cast<std::uint8_t>(i + 1);
    driver.statusBlock.fill(0x5C);
    FakeHost host(driver);
    auto service = startService();

    EXPECT_EQ(ZXPCOMM_FDE_CheckUninstallConditions(), codes::service::AnsweredNo);
    EXPECT_EQ(ZXPCOMM_FDE_GetRecoveryState(), codes::service::AnsweredNo);

    std::uint8_t hook[kHookInfoSize] = {};
    ASSERT_EQ(ZXPCOMM_FDE_GetHookInfo(hook), 0u);
    EXPECT_EQ(hook[16], 2);
    EXPECT_EQ(hook[42], 0x33); // the test runs as the service's own account

    std::uint32_t limit = 0;
    ASSERT_EQ(ZXPCOMM_FDE_GetUserLimit(&limit), 0u);
    ASSERT_EQ(limit, 3u);
    std::vector<std::uint8_t> list(58 * limit + 13);
    std::uint32_t size = static_cast<std::uint32_t>(list.size());
    ASSERT_EQ(ZXPCOMM_FDE_GetUserList(list.data(), &size), 0u);
    EXPECT_EQ(size, 12u + 58 * 3);
    EXPECT_EQ(zxp::loadLe32(list.data()), kUserListTag);
    const std::uint8_t* signedIn = list.data() + 12 + 58 * 2;
    EXPECT_EQ(signedIn[53], hook[16]);
    EXPECT_EQ(zxp::loadLe32(signedIn + 24) & 1, 1u); // must change the password
    std::uint32_t small = 20;
    EXPECT_EQ(ZXPCOMM_FDE_GetUserList(list.data(), &small), fde::kResultOutOfRange);
    EXPECT_EQ(small, 12u + 58 * 3);

    std::uint8_t guid[16] = {};
    std::uint32_t earlier = 9;
    ASSERT_EQ(ZXPCOMM_FDE_GetNewWorkstationID(guid, &earlier), 0u);
    EXPECT_EQ(guid[0], 1);
    EXPECT_EQ(guid[15], 16);
    EXPECT_EQ(earlier, 0u);

    std::uint64_t done = 0, total = 0;
    std::uint8_t state = 0, second = 9;
    ASSERT_EQ(ZXPCOMM_FDE_QueryProgressEx(1, &done, &total, &state, &second), 0u);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(second, 0);

    std::uint8_t status[512] = {};
    ASSERT_EQ(ZXPCOMM_FDE_GetStatusData(1, status, sizeof status), 0u);
    EXPECT_EQ(status[0], 0x5C);
    EXPECT_EQ(ZXPCOMM_FDE_GetStatusData(1, status, 100), fde::kResultOutOfRange);

    void* block = nullptr;
    std::uint32_t blockSize = 0;
    std::uint64_t length = 0;
    ASSERT_EQ(ZXPCOMM_GetLayoutInfo(1, &block, &blockSize, &length), 0u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(blockSize, 512u + 48 + 2 * 144);
    EXPECT_EQ(length, 1ull << 30);
    EXPECT_EQ(static_cast<std::uint8_t*>(block)[512 + 48], 0xA0);
    ZXPCOMM_ReleaseLayoutInfo(block);

    std::uint32_t verdict = 0;
    EXPECT_EQ(ZXPCOMM_FDE_PreCheck(0, 1, 0xFFFFFFFF, 3, &verdict), 0u);
    EXPECT_EQ(verdict, 0xC001001Au);

    std::uint32_t disk = 9, word = 0, flags = 9, driverBits = 9, loaderBits = 9, protection = 9;
    EXPECT_EQ(ZXPCOMM_FDE_GetBootDisk(&disk), 0u);
    EXPECT_EQ(disk, 0u);
    EXPECT_EQ(ZXPCOMM_FDE_GetEFILoaderVersion(&word), 0u);
    EXPECT_EQ(word, (1u << 16) | (5u << 24));
    EXPECT_EQ(ZXPCOMM_FDE_CheckGeneralCompatability(&flags), 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(ZXPCOMM_FDE_CheckGeneralCompatabilityEverSoSlightlyMoreSpecifically(&driverBits, &loaderBits), 0u);
    EXPECT_EQ(driverBits | loaderBits, 0u);
    EXPECT_EQ(ZXPCOMM_VolumeBitlockerStatus(2, &protection), 0u);
    EXPECT_EQ(protection, 0u);

    // Every disk request named its disk by number (the layout asks the host for the disk's device
    // first, to know that a host serves it, then for the layout).
    std::lock_guard guard(driver.lock);
    EXPECT_EQ(driver.disks, (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
}

TEST(ZxpComm, DiskStateRecoveryAndKeyEndToEnd)
{
    FakeDriver driver;
    driver.statusBlock = {};
    std::copy_n("ZXGS", 4, driver.statusBlock.begin());
    zxp::storeLe32(driver.statusBlock.data() + 8, 0x4);
    zxp::storeLe32(driver.statusBlock.data() + 471, 6);
    zxp::storeLe64(driver.statusBlock.data() + 16 + 41 + 24, 1000); // entry 1, encrypted
    driver.statusBlock[16 + 41 + 40] = 0x01;
    driver.lastLogin[60] = 2;
    driver.secret.fill(0x42);
    FakeHost host(driver);
    auto service = startService();

    std::uint32_t scheme = 0, word = 0, a = 9, b = 9, c = 9, d = 9;
    ASSERT_EQ(ZXPCOMM_FDE_GetDriveScheme(2, &scheme), 0u);
    EXPECT_EQ(scheme, 6u);
    ASSERT_EQ(ZXPCOMM_FDE_GetDriveStatusEx(2, 0xFFFFFFFF, &word), 0u);
    EXPECT_EQ(word, 0x2u);
    ASSERT_EQ(ZXPCOMM_FDE_GetVolumeStatus(2, 0x2, &a, &b, &c, &d), 0u);
    EXPECT_EQ(a, 0x4u);
    EXPECT_EQ(b, 0x1u);
    EXPECT_EQ(c, 6u);
    EXPECT_EQ(d, 0u);
    // A disk without full-disk encryption still fills the outputs, with nothing set.
    driver.statusResult = fde::kResultNoStatusBlock;
    a = b = c = d = 9;
    EXPECT_EQ(ZXPCOMM_FDE_GetVolumeStatus(2, 0xFFFFFFFF, &a, &b, &c, &d), fde::kResultNoStatusBlock);
    EXPECT_EQ(a | b | c | d, 0u);

    std::uint8_t info[64] = {};
    ASSERT_EQ(ZXPCOMM_FDE_GetRecoveryInfo(info), 0u);
    EXPECT_EQ(zxp::loadLe32(info + 60), 2u);

    // The test runs as the service's own account, which may have the key.
    std::uint8_t key[40] = {};
    std::uint32_t size = 16;
    EXPECT_EQ(ZXPCOMM_FDE_GetWorkstationKey(key, &size), fde::kResultOutOfRange);
    size = sizeof key;
    ASSERT_EQ(ZXPCOMM_FDE_GetWorkstationKey(key, &size), 0u);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(key[31], 0x42);
    EXPECT_EQ(key[32], 0);
    EXPECT_EQ(ZXPCOMM_FDE_HasWorkstationKey(), 0u);

    // A workstation update opens through the service on a managed machine, once.
    {
        platform::RegistryKey central;
        ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(central.writeDword(u"DeploymentActive", 1), win::ERROR_SUCCESS);
    }
    const char* id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    std::vector<std::uint8_t> region(64, 0x5A), original = region;
    ASSERT_EQ(ZXPCOMM_FDE_DecryptWorkstationUpdate(id, region.data(), static_cast<std::uint32_t>(region.size())), 0u);
    EXPECT_NE(region, original);
    EXPECT_EQ(ZXPCOMM_FDE_DecryptWorkstationUpdate(id, region.data(), static_cast<std::uint32_t>(region.size())),
              0xC00B0031u);
    EXPECT_EQ(ZXPCOMM_FDE_DecryptWorkstationUpdate("short", region.data(), 4), 0xC00B000Cu);

    std::vector<std::uint8_t> keyboard(512, 0);
    std::copy_n("ZXKB", 4, keyboard.begin());
    keyboard[4] = 1;
    keyboard[5] = 1;
    ASSERT_EQ(ZXPCOMM_FDE_SetKeyboardFile(keyboard.data(), static_cast<std::uint32_t>(keyboard.size())), 0u);
    std::lock_guard guard(driver.lock);
    EXPECT_EQ(driver.keyboardBytes, keyboard);
}

TEST(ZxpComm, RemovableMediaFullDiskEndToEnd)
{
    FakeDriver driver;
    driver.hostDisks = 8;
    driver.media[3] = {};
    driver.media[4] = {true, true, false};
    FakeHost host(driver);
    auto service = startService();

    std::uint32_t paused = 9, encrypting = 9, decrypting = 9;
    // Not served by the host (the slot table's own numbers: nothing converts there, and a plain or
    // file-mode stick must not read as unsupported), or not there at all.
    for (std::uint32_t disk : {64u, 70u, 8u}) {
        EXPECT_EQ(ZXPCOMM_FDE_QueryRemovableDisk(disk, 0, &paused, &encrypting, &decrypting),
                  disk < 64 ? 0xC001001Fu : 0u)
            << disk;
        EXPECT_EQ(paused | encrypting | decrypting, 0u);
        EXPECT_EQ(ZXPCOMM_FDE_EncryptRemovableDisk(0, 0, disk, 0xFFFFFFFF, 0, 0, 0), 0xC001001Fu) << disk;
        EXPECT_EQ(ZXPCOMM_FDE_ReauthRemovable(disk), 0xC001001Fu) << disk;
    }
    // A fixed disk of the host is never started with the removable layout.
    EXPECT_EQ(ZXPCOMM_FDE_EncryptRemovableDisk(0, 0, 1, 0xFFFFFFFF, 0, 0, 0), 0xC001001Fu);
    EXPECT_EQ(ZXPCOMM_FDE_DecryptRemovableDisk(1, 0xFFFFFFFF), 0xC001001Fu);

    ASSERT_EQ(ZXPCOMM_FDE_QueryRemovableDisk(3, 0, &paused, &encrypting, &decrypting), 0u);
    EXPECT_EQ(paused | encrypting | decrypting, 0u);
    ASSERT_EQ(ZXPCOMM_FDE_EncryptRemovableDisk(0, 0, 3, 0xFFFFFFFF, 0, 0, 0), 0u);
    {
        std::lock_guard guard(driver.lock);
        EXPECT_EQ(driver.codes.back(), fde::IOCTL_ZXPFDE_ENCRYPTDISK);
        EXPECT_EQ(zxp::loadLe32(driver.lastConversion.data() + 10), 3u);
        EXPECT_EQ(zxp::loadLe32(driver.lastConversion.data() + fde::conversionrecord::kLayoutType), 3u);
        driver.media[3].encrypting = true;
    }
    ASSERT_EQ(ZXPCOMM_FDE_QueryRemovableDisk(3, 0, &paused, &encrypting, &decrypting), 0u);
    EXPECT_EQ(encrypting, 1u);
    EXPECT_EQ(paused | decrypting, 0u);
    // Paused while decrypting.
    ASSERT_EQ(ZXPCOMM_FDE_QueryRemovableDisk(4, 0, &paused, &encrypting, &decrypting), 0u);
    EXPECT_EQ(paused, 1u);
    EXPECT_EQ(decrypting, 1u);
    EXPECT_EQ(encrypting, 0u);
    ASSERT_EQ(ZXPCOMM_FDE_DecryptRemovableDisk(4, 0xFFFFFFFF), 0u);
    ASSERT_EQ(ZXPCOMM_FDE_ReauthRemovable(4), 0u);
    std::lock_guard guard(driver.lock);
    EXPECT_EQ(driver.codes.back(), fde::IOCTL_ZXPFDE_LOADDISKKEY);
    EXPECT_EQ(driver.reauths, (std::vector<std::uint32_t>{4}));
}

TEST(ZxpComm, TheKeyboardLibraryInstallsThroughTheService)
{
    FakeDriver driver;
    FakeHost host(driver);
    auto service = startService();
    const auto file = platform::placePath(platform::Place::UserState) / "keymap.dat";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_EQ(keyboard::makeKeyboardFile(file, 0x809, true), 0u);
    ASSERT_EQ(keyboard::installKeyboardFile(file), 0u);
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes = zxp::testing::readRestAs(in);
    {
        std::lock_guard guard(driver.lock);
        EXPECT_EQ(driver.keyboardBytes, bytes);
    }
    // Whatever stops the host, the library says that nothing was installed.
    driver.keyboardResult = 0xC001002F;
    EXPECT_EQ(keyboard::installKeyboardFile(file), keyboard::UKILS_E_INSTALL);
}

TEST(ZxpComm, MachineSettingsAndPolicySuspension)
{
    auto service = startService();
    const char16_t* key = u"Software\\Zentrox\\Client\\Zentrox+ Shredder";
    ASSERT_EQ(ZXPCOMM_CORE_MakeAdjustments(key, u"DisableDesktopShredder", 4, 1, nullptr, 0), 0u);
    const std::uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(ZXPCOMM_CORE_MakeAdjustments(u"Software\\Zentrox\\Client\\Settings", u"Blob", 3, 0, bytes, 3), 0u);
    EXPECT_EQ(ZXPCOMM_CORE_MakeAdjustments(u"Software\\Other", u"X", 4, 1, nullptr, 0), kAccessDenied);
    EXPECT_EQ(ZXPCOMM_CORE_MakeAdjustments(u"Software\\Zentrox\\Client", u"X", 3, 0, nullptr, 4),
              fde::kResultOutOfRange);
    platform::RegistryKey shredder, settings;
    ASSERT_EQ(shredder.open(win::HKEY_LOCAL_MACHINE, key), 0);
    EXPECT_EQ(shredder.readDword(u"DisableDesktopShredder"), 1u);
    ASSERT_EQ(settings.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Settings"), 0);
    EXPECT_EQ(settings.readBinary(u"Blob"), (std::vector<std::uint8_t>{1, 2, 3}));

    std::uint32_t state = 9;
    ASSERT_EQ(ZXPCOMM_TOKEN_GetSuspendPolicyState(0xABCDEF, &state), 0u);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(ZXPCOMM_TOKEN_SuspendPolicy(0xABCDEF, 15), 0u);
    ASSERT_EQ(ZXPCOMM_TOKEN_GetSuspendPolicyState(0xABCDEF, &state), 0u);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(ZXPCOMM_TOKEN_SuspendPolicy(0xABCDEF, 0), 0u);
    ASSERT_EQ(ZXPCOMM_TOKEN_GetSuspendPolicyState(0xABCDEF, &state), 0u);
    EXPECT_EQ(state, 0u);
}

TEST(ZxpComm, CallsFromManyThreadsEachGetTheirOwnAnswer)
{
    FakeDriver driver;
    driver.bootDisk = 6;
    FakeHost host(driver);
    auto service = startService();
    std::vector<std::future<bool>> callers;
    for (int t = 0; t < 4; ++t)
        callers.push_back(std::async(std::launch::async, [t] {
            for (int i = 0; i < 20; ++i) {
                std::uint32_t disk = 0, limit = 0;
                if (t % 2 == 0 ? ZXPCOMM_FDE_GetBootDisk(&disk) != 0 || disk != 6
                               : ZXPCOMM_FDE_GetUserLimit(&limit) != 0 || limit != 3)
                    return false;
            }
            return true;
        }));
    for (auto& c : callers)
        EXPECT_TRUE(c.get());
}

TEST(ZxpComm, RecordsTheServiceCannotReadAreRefused)
{
    auto service = startService();
    devicelink::DeviceHandle raw;
    ASSERT_TRUE(raw.open(serviceSocketPath()));
    devicelink::DeviceReply reply;
    const std::uint8_t cut[2] = {1, 0};
    ASSERT_TRUE(raw.call(static_cast<std::uint32_t>(Op::FdeGetUserList), cut, reply));
    EXPECT_EQ(reply.error, 87u);
    EXPECT_TRUE(reply.data.empty());
    // A key name that claims more characters than were sent.
    WireWriter lying;
    lying.u32(500).u32(0x0041);
    ASSERT_TRUE(raw.call(static_cast<std::uint32_t>(Op::MakeAdjustments), lying.data(), reply));
    EXPECT_EQ(reply.error, 87u);
    // The service goes on serving.
    EXPECT_EQ(ZXPCOMM_IsServiceRunning(), 1);
}

// The workstation check's turn is held by the service, in a folder only root may enter: another
// local account can neither lock the file nor take the turn, and the console's client keeps its
// checks. A turn given up, or left with its connection, is free again.
TEST(ZxpComm, OnlyTheServiceHoldsTheWorkstationTurn)
{
    auto service = startService();
    const fs::path lockFile = enterprise::WorkstationLock::DefaultPath();
    ASSERT_TRUE(fs::exists(lockFile)) << "the service makes the lock file";
    // First, so that the child cannot inherit a connection this process opened as root.
    zxp::testing::grantUnprivilegedAccess(serviceSocketPath());
    const int asUser = zxp::testing::runUnprivileged([&] {
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const std::uint32_t turn = ZXPCOMM_ES_WorkstationCheckTurn(1);
        return !locked && turn == kAccessDenied ? 0 : 1;
    });
    EXPECT_EQ(asUser, 0) << "an ordinary account could hold the workstation check";

    EXPECT_EQ(ZXPCOMM_ES_WorkstationCheckTurn(1), 0u);
    EXPECT_EQ(ZXPCOMM_ES_WorkstationCheckTurn(1), 0u) << "the holder takes it again";
    enterprise::WorkstationLock other(lockFile);
    EXPECT_FALSE(other.Acquire(std::chrono::milliseconds(0))) << "held by the service";
    EXPECT_EQ(ZXPCOMM_ES_WorkstationCheckTurn(0), 0u);
    EXPECT_TRUE(other.Acquire(std::chrono::milliseconds(0)));
    // Held elsewhere: the caller is told the check is skipped.
    EXPECT_EQ(ZXPCOMM_ES_WorkstationCheckTurn(1), enterprise::kEsWorkstationCheckSkipped);
    other.Release();
    EXPECT_EQ(ZXPCOMM_ES_WorkstationCheckTurn(1), 0u);
    // A turn held when the service ends is not left behind.
    EXPECT_EQ(service->stop(), 0);
    EXPECT_TRUE(other.Acquire(std::chrono::milliseconds(0)));
}

} // namespace
} // namespace zxp::service
