/*
 * Answers driver-host requests from memory: a test sets the state and result codes it wants, runs
 * service code, then looks at what was asked. FakeDriver::answer() checks a record's size and
 * device, logs its code, fills it in place and writes the result word. Two ways lead there:
 * FakeControl hands a call straight on, and FakeHost creates control devices and hands on what
 * arrives at them. Both only borrow the FakeDriver, so it must outlive them. A record refused for
 * its shape or device leaves no trace in the logs, unlike one answered with an error result.
 */
#pragma once
// A stand-in for the driver host's answers to the requests the service sends, so the service's
// records can be checked field by field, and answers a real host cannot be made to give; served in
// the service's own process or, through FakeHost, on the host's control devices.
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/ControlDevice.h"
#include "formats/disk/Bytes.h"
#include "services/service/FdeControl.h"
#include "testing/ReadRest.h"

namespace zxp::service::testing {

// Builds a 512-byte user block with its fields at fixed, partly unaligned offsets, hence the
// byte-wise stores. The name takes bytes 19 to 38: a shorter one is followed by zeros, one of 20
// characters has no terminator, and anything longer is cut.
inline std::array<std::uint8_t, 512> userBlock(const char* name, std::uint32_t type, std::uint32_t flags,
                                               std::uint8_t companion)
{
    std::array<std::uint8_t, 512> b{};
    b[0] = 'Z', b[1] = 'X', b[2] = 'U', b[3] = 'B';
    for (std::size_t i = 0; name[i] != '\0' && i < 20; ++i)
        b[19 + i] = static_cast<std::uint8_t>(name[i]);
    zxp::storeLe32(b.data() + 44, type);
    b[496] = companion;
    zxp::storeLe32(b.data() + 503, flags);
    return b;
}

// Plain fields serve both as settings, read when a request comes, and as a record of the last
// request of a kind. The copies keep the whole record as it came in, before the result word is
// written.
struct FakeDriver
{
    std::uint32_t protectedPartitions = 1;
    // When false, the login handover query fails with 0xC0010008 and none of the handover fields
    // below are sent.
    bool handover = true;
    std::uint32_t loginFlags = 0;
    std::uint32_t handoverUserIndex = 2;
    std::uint32_t handoverUses = 7;
    std::uint8_t signedInSlot = 2;
    std::uint32_t handoverFlags = 0x20;
    std::array<std::uint8_t, 20> digest{};
    // Slots are numbered from 0, so with a limit of 3 a read of slot 3 is already refused.
    std::uint32_t userLimit = 3;
    // User blocks by slot number. A slot below the limit with no block here is still read
    // successfully, and the record's block area stays as the caller sent it.
    std::map<std::uint32_t, std::array<std::uint8_t, 512>> blocks;
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t legacyId = 0;
    std::uint32_t bootDisk = 0;
    std::uint8_t loaderMajor = 1, loaderMinor = 5;
    std::uint32_t progressState = 1;
    std::uint64_t progressDone = 100, progressTotal = 1000;
    std::uint8_t layoutKind = 6;
    std::array<std::uint8_t, 512> statusBlock{};
    std::uint32_t layoutEntries = 2;
    std::uint64_t diskLength = 1ull << 30;
    std::uint32_t precheck = 0xC001001A;
    std::array<std::uint8_t, 64> lastLogin{};
    std::array<std::uint8_t, 32> secret{};
    std::uint32_t statusResult = 0;
    std::uint32_t keyboardResult = 0;
    std::vector<std::uint8_t> lastUserChange; // the last user administration record other than a read
    std::uint32_t userChangeResult = 0;
    std::vector<std::uint8_t> lastConversion; // the last conversion, resume or stop record
    std::vector<std::uint8_t> lastPasswordChange;
    std::vector<std::uint8_t> lastSsoData; // the last single-sign-on record
    std::uint32_t passwordChangeResult = 0;
    std::uint32_t conversionResult = 0;
    std::string keyboardPath;                   // the path the last keyboard request named
    std::vector<std::uint8_t> keyboardBytes;    // the file's content when the request came
    std::vector<std::uint8_t> lastModifyLoader; // the last loader modification record
    bool noUsersFile = false;                   // the boot disk has no pre-boot user store yet
    std::vector<std::uint8_t> lastSetup;        // the last first-time set-up record
    std::uint32_t setupResult = 0;
    std::vector<std::uint8_t> lastSafeStart; // the last Safe Start preparation record
    std::uint32_t safeStartResult = 0;
    std::uint32_t hostDisks = 64;                      // disks from this number on answer "no such disk"
    // A disk listed here answers with its own state, any other with progressState. The done and
    // total figures are shared by all disks.
    std::map<std::uint32_t, std::uint32_t> diskStates; // progress states of single disks
    std::uint32_t releaseResult = 0;
    int releases = 0;
    std::vector<std::uint8_t> securityBlock; // empty: the host answers that it has none
    std::string diskName; // the lower device every disk names; empty: the request is answered as any other
    // Removable media the host serves, with their conversion state; others are fixed disks.
    struct Medium
    {
        // All false describes a medium at rest, which is also what a disk missing from the map
        // reports.
        bool paused = false, decrypting = false, encrypting = false;
    };
    // Being in the map is what makes a disk removable: key loading and conversions with the
    // removable layout are refused for any other number.
    std::map<std::uint32_t, Medium> media;
    std::uint32_t reauthResult = 0;
    std::vector<std::uint8_t> lastOther; // the last record of a code answered with otherResult
    std::uint32_t otherResult = 0xC0010022;
    // Disk numbers whose key load reached a known medium, logged even when reauthResult makes the
    // request fail.
    std::vector<std::uint32_t> reauths;

    // Held while a record is logged and filled, so requests coming in on both devices of a
    // FakeHost are served one after the other.
    std::mutex lock;
    std::vector<std::uint32_t> codes; // every code asked, in order
    std::vector<std::uint32_t> disks; // the disk number of every selector sent

    // Answers one record in place; false when the record is not one the host would take.
    bool answer(bool publicDevice, std::uint32_t code, std::span<std::uint8_t> r)
    {
        // These codes belong to the public device and all others to the private one. The security
        // block request is among them although its name has no PUB in it.
        const bool publicCode =
            code == fde::IOCTL_ZXPFDE_PUB_GETDISKLAYOUT || code == fde::IOCTL_ZXPFDE_PUB_SETKEYBOARD ||
            code == fde::IOCTL_ZXPFDE_PUB_MODIFYLOADER || code == fde::IOCTL_ZXPFDE_PUB_PREPARESAFESTART ||
            code == fde::IOCTL_ZXPFDE_GETSECURITYBLOCK;
        // Every public code uses the large record, and so do a few private ones. A new code with a
        // large record must be added here, or its requests are refused for their size.
        const bool large = publicCode || code == fde::IOCTL_ZXPFDE_INITIALISEFDE ||
                           code == fde::IOCTL_ZXPFDE_SETUSERSSODATA || code == fde::IOCTL_ZXPFDE_RESUMENEW ||
                           code == fde::IOCTL_ZXPFDE_UPDATEUSERS || code == fde::IOCTL_ZXPFDE_ADDUSER;
        const std::uint32_t size = large ? fde::kLargeRecordSize : fde::kRecordSize;
        // The length has to agree twice: the bytes handed over and the size word at the start of
        // the record. Past this check the fixed offsets below rely on the record having its full
        // size.
        if (r.size() != size || zxp::loadLe32(r.data()) != size)
            return false;
        // A known code sent to the wrong device is refused like a malformed record, so a mix-up in
        // the service shows as a transport failure.
        if (publicDevice != publicCode)
            return false;
        std::lock_guard guard(lock);
        codes.push_back(code);
        // A selector that starts with 0xFFFF names a disk by the number after it. It must be
        // logged before the switch, because some answers write over the selector.
        if (zxp::loadLe16(r.data() + 8) == 0xFFFF)
            disks.push_back(zxp::loadLe32(r.data() + 10));
        // Stays 0 unless a case sets it. An error is still an answer: it goes into the record
        // while the function returns true.
        std::uint32_t result = 0;
        auto u32 = [&](std::size_t at, std::uint32_t v) { zxp::storeLe32(r.data() + at, v); };
        switch (code) {
        case fde::IOCTL_ZXPFDE_QUERYSYSTEM:
            // The word at 520 picks the system query. Each one answers at its own offsets, and a
            // number not listed gets 0xC001000E.
            switch (zxp::loadLe32(r.data() + 520)) {
            case 1:
                std::copy(lastLogin.begin(), lastLogin.end(), r.begin() + 524);
                break;
            case 8:
                // The key's length goes first, at 524, and its 32 bytes follow at 550.
                u32(524, 32);
                std::copy(secret.begin(), secret.end(), r.begin() + 550);
                break;
            case 2:
                // The boot disk starts at 525, one byte later than the words other queries put at
                // 524.
                u32(525, bootDisk);
                break;
            case 4:
                r[540] = loaderMajor;
                r[541] = loaderMinor;
                break;
            case 6:
                if (!handover) {
                    result = 0xC0010008;
                    break;
                }
                u32(524, loginFlags);
                u32(528, handoverUserIndex);
                u32(532, handoverUses);
                r[540] = signedInSlot;
                u32(550, handoverFlags);
                // The digest is sent only when flag 0x20 announces it. Without the flag its place
                // keeps what the caller had there.
                if (handoverFlags & 0x20)
                    std::copy(digest.begin(), digest.end(), r.begin() + 566);
                break;
            case 7:
                u32(524, userLimit);
                break;
            case 9:
                std::copy(guid.begin(), guid.end(), r.begin() + 550);
                u32(524, legacyId);
                break;
            case 10:
                u32(524, protectedPartitions);
                break;
            default:
                result = 0xC001000E;
            }
            break;
        case fde::IOCTL_ZXPFDE_USERADMIN: {
            const std::uint32_t index = zxp::loadLe32(r.data() + 556);
            // Sub-command 4 reads a slot. Any other changes users, so the record is kept for the
            // test and answered with userChangeResult, without touching blocks.
            if (zxp::loadLe32(r.data() + 520) != 4) {
                lastUserChange.assign(r.begin(), r.end());
                result = userChangeResult;
                break;
            }
            // Checked before the slot number, so without a user store every read gets this result,
            // even one beyond the limit.
            if (noUsersFile) {
                result = 0xC001001D;
                break;
            }
            if (index >= userLimit) {
                result = 0xC001000B;
                break;
            }
            const auto it = blocks.find(index);
            if (it != blocks.end())
                std::copy(it->second.begin(), it->second.end(), r.begin() + 560);
            break;
        }
        case fde::IOCTL_ZXPFDE_GETSECURITYBLOCK:
            if (securityBlock.empty()) {
                result = 0xC001001D;
                break;
            }
            u32(524, static_cast<std::uint32_t>(securityBlock.size()));
            std::copy(securityBlock.begin(), securityBlock.end(), r.begin() + 528);
            break;
        case fde::IOCTL_ZXPFDE_SETUSERSSODATA:
            lastSsoData.assign(r.begin(), r.end());
            break;
        case fde::IOCTL_ZXPFDE_CHANGEPASSWORD:
            lastPasswordChange.assign(r.begin(), r.end());
            result = passwordChangeResult;
            break;
        case fde::IOCTL_ZXPFDE_QUERYPROGRESS: {
            const std::uint32_t disk = zxp::loadLe32(r.data() + 10);
            // Lets a caller that counts disks upwards find the end: with hostDisks at 64, disks 0
            // to 63 answer and 64 does not.
            if (disk >= hostDisks) {
                result = 0xC0010009;
                break;
            }
            u32(520, diskStates.count(disk) != 0 ? diskStates[disk] : progressState);
            zxp::storeLe64(r.data() + 524, progressDone);
            zxp::storeLe64(r.data() + 532, progressTotal);
            r[540] = layoutKind;
            break;
        }
        case fde::IOCTL_ZXPFDE_RELEASELOADER:
            ++releases;
            result = releaseResult;
            break;
        case fde::IOCTL_ZXPFDE_GETDISKFLAGS: {
            const std::uint32_t disk = zxp::loadLe32(r.data() + 10);
            if (disk >= hostDisks) {
                result = 0xC0010009;
                break;
            }
            const Medium m = media.count(disk) != 0 ? media[disk] : Medium{};
            r[521] = m.paused ? 1 : 0;
            r[522] = m.decrypting ? 1 : 0;
            r[523] = m.encrypting ? 1 : 0;
            break;
        }
        case fde::IOCTL_ZXPFDE_LOADDISKKEY: {
            const std::uint32_t disk = zxp::loadLe32(r.data() + 10);
            if (media.count(disk) == 0) {
                result = 0xC0010009;
                break;
            }
            reauths.push_back(disk);
            result = reauthResult;
            break;
        }
        case fde::IOCTL_ZXPFDE_ENCRYPTDISK:
        case fde::IOCTL_ZXPFDE_DECRYPTDISK:
            // The removable layout starts nothing but a removable medium.
            if (zxp::loadLe32(r.data() + fde::conversionrecord::kLayoutType) == 3 &&
                media.count(zxp::loadLe32(r.data() + 10)) == 0) {
                result = 0xC001000E;
                break;
            }
            lastConversion.assign(r.begin(), r.end());
            result = conversionResult;
            break;
        case fde::IOCTL_ZXPFDE_RESUME:
        case fde::IOCTL_ZXPFDE_RESUMENEW:
        case fde::IOCTL_ZXPFDE_STOPOPERATION:
            lastConversion.assign(r.begin(), r.end());
            result = conversionResult;
            break;
        case fde::IOCTL_ZXPFDE_INITIALISEFDE:
            lastSetup.assign(r.begin(), r.end());
            result = setupResult;
            break;
        case fde::IOCTL_ZXPFDE_PUB_PREPARESAFESTART:
            lastSafeStart.assign(r.begin(), r.end());
            result = safeStartResult;
            break;
        case fde::IOCTL_ZXPFDE_PRECHECK:
            result = precheck;
            break;
        case fde::IOCTL_ZXPFDE_READSTATUSBLOCK:
            result = statusResult;
            // The block is copied only on success, so a failed read leaves the caller's bytes as
            // they were.
            if (result == 0)
                std::copy(statusBlock.begin(), statusBlock.end(), r.begin() + 520);
            break;
        case fde::IOCTL_ZXPFDE_PUB_SETKEYBOARD: {
            keyboardPath.clear();
            // The path is UTF-16 and ends at a zero unit or at the end of the record. Only the low
            // byte of each unit is kept, which is enough for ASCII paths.
            for (std::size_t at = 520; at + 1 < r.size() && (r[at] | r[at + 1]) != 0; at += 2)
                keyboardPath.push_back(static_cast<char>(r[at]));
            // The real host maps nothing but "\??\/absolute/path" to a caller's file.
            if (keyboardPath.rfind("\\??\\/", 0) != 0) {
                keyboardPath.clear();
                result = 0xC0010002;
                break;
            }
            keyboardPath.erase(0, 4);
            // Read now rather than by the test later, so the content can be checked even if the
            // file is gone once the call returns.
            std::ifstream file(keyboardPath, std::ios::binary);
            keyboardBytes = zxp::testing::readRestAs(file);
            result = keyboardResult;
            break;
        }
        case fde::IOCTL_ZXPFDE_PUB_GETDISKLAYOUT:
            // The disk length lands on the selector's place at 8. The first sector follows at 520,
            // filled with a counting pattern so that a shifted copy shows.
            zxp::storeLe64(r.data() + 8, diskLength);
            for (std::size_t i = 0; i < 512; ++i)
                r[520 + i] = static_cast<std::uint8_t>(i);
            u32(1032, 1); // GPT
            // The count is written as set, even when the loop below stops early because the record
            // is full. A test can so announce more entries than the record carries.
            u32(1036, layoutEntries);
            // Entries start at 1032 + 48 = 1080 and take 144 bytes each. Each is marked in its
            // first byte, so entry 1, at 1224, begins with 0xA1.
            for (std::uint32_t i = 0; i < layoutEntries && 1032 + 48 + 144 * (i + 1) <= r.size(); ++i)
                r[1032 + 48 + 144 * i] = static_cast<std::uint8_t>(0xA0 + i);
            break;
        case fde::IOCTL_ZXPFDE_PUB_MODIFYLOADER:
            lastModifyLoader.assign(r.begin(), r.end());
            break;
        case fde::IOCTL_ZXPFDE_GETDISKNAME:
            if (diskName.empty()) {
                lastOther.assign(r.begin(), r.end());
                result = otherResult;
                break;
            }
            // Clearing the rest first makes sure that a name shorter than the record is followed
            // by zeros. Each character then becomes one 16-bit unit.
            std::fill(r.begin() + fde::kRecordSelector, r.end(), 0);
            for (std::size_t i = 0; i < diskName.size() && fde::kRecordSelector + 2 * i + 2 <= r.size(); ++i)
                zxp::storeLe16(r.data() + fde::kRecordSelector + 2 * i, static_cast<std::uint8_t>(diskName[i]));
            break;
        default:
            lastOther.assign(r.begin(), r.end());
            result = otherResult;
        }
        // Written last and for every accepted record, so it replaces whatever result the caller
        // had preset.
        u32(4, result);
        return true;
    }
};

// The fake in the service's own process.
class FakeControl final : public FdeControl
{
public:
    explicit FakeControl(FakeDriver& driver) : m_driver(driver) {}
    bool present = true;
    FdeTransport send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record) override
    {
        // A missing device is reported before the fake sees the record, so codes stays empty and
        // the test can tell it from a refusal.
        if (!present)
            return FdeTransport::NoDevice;
        return m_driver.answer(device == FdeDevice::Public, code, {record.data(), record.size()})
                   ? FdeTransport::Answered
                   : FdeTransport::Failed;
    }

private:
    FakeDriver& m_driver;
};

// Both control devices of a driver host, answered by the fake.
class FakeHost
{
public:
    explicit FakeHost(FakeDriver& driver)
    {
        for (const bool isPublic : {false, true}) {
            kernel::ControlDeviceOptions options;
            options.name = isPublic ? fde::kPublicDeviceName : fde::kPrivateDeviceName;
            options.privateDevice = !isPublic;
            kernel::NTSTATUS status = 0;
            // The handler keeps a reference to the driver but its own copy of isPublic, since the
            // loop variable is gone by the time requests arrive.
            auto device = kernel::ControlDevice::create(
                options,
                [&driver, isPublic](const kernel::ControlPeer&, kernel::ControlRequest& request) {
                    // The answer is written over the request in the same buffer, so both
                    // directions must have the same length.
                    if (request.inputLength != request.outputLength)
                        return kernel::STATUS_INVALID_PARAMETER;
                    if (!driver.answer(isPublic, request.code, {request.buffer.data(), request.inputLength}))
                        return kernel::STATUS_INVALID_PARAMETER;
                    // The whole record is reported as output, also when its result word holds an
                    // error.
                    request.information = request.outputLength;
                    return kernel::STATUS_SUCCESS;
                },
                status);
            // EXPECT rather than ASSERT, because gtest's fatal checks return from the function and
            // cannot be used in a constructor.
            EXPECT_EQ(status, kernel::STATUS_SUCCESS);
            m_devices.push_back(std::move(device));
        }
    }

private:
    std::vector<std::unique_ptr<kernel::ControlDevice>> m_devices;
};

} // namespace zxp::service::testing
