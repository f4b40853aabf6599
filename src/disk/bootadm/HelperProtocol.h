#pragma once
// The request record between bootadm and its privileged helper zxphlpr: 4096 bytes, little-endian,
// one record in and the same record back per helper run. The helper is a process of its own that
// bootadm starts for one request; the record travels over a socket pair that is the helper's
// standard input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/fdecontrol/RequestRecord.h"

namespace zxp::bootadm {

inline constexpr std::size_t kHelperRecordSize = 4096;
// Both builds compare it; a record from anything else is answered kHelperWrongTag.
inline constexpr std::uint64_t kHelperInterfaceTag = 0x31524C4850505A58ull; // "XZPPHLR1"

namespace helperoff {
inline constexpr std::size_t tag = 0;
inline constexpr std::size_t size = 8;
inline constexpr std::size_t result = 12;
inline constexpr std::size_t parameters = 16;
// Upgrade of the loader: disk at 16, loader folder at 20 (260 characters), image name at 540 (48).
inline constexpr std::size_t upgradeDisk = 16;
inline constexpr std::size_t upgradeFolder = 20;
inline constexpr std::size_t upgradeFolderChars = 260;
inline constexpr std::size_t upgradeImage = 540;
inline constexpr std::size_t upgradeImageChars = 48;
// Keyboard map installation: the map file at 16 (300 characters).
inline constexpr std::size_t keymapPath = 16;
inline constexpr std::size_t keymapPathChars = 300;
// Keyboard query: count (in: 0xFFFFFFFF or a map index) at 16, the map's field at 20, selected at 24.
inline constexpr std::size_t keyboardCount = 16;
inline constexpr std::size_t keyboardField = 20;
inline constexpr std::size_t keyboardSelected = 24;
// Safe Start: disk at 16, partition at 20, loader image at 24 (260 characters).
inline constexpr std::size_t safeStartDisk = 16;
inline constexpr std::size_t safeStartPartition = 20;
inline constexpr std::size_t safeStartImage = 24;
inline constexpr std::size_t safeStartImageChars = 260;
// String table: operation at 16, length at 20, disk at 22, the table from 26.
inline constexpr std::size_t tableOperation = 16;
inline constexpr std::size_t tableLength = 20;
inline constexpr std::size_t tableDisk = 22;
inline constexpr std::size_t tableData = 26;
// Version: four u32 from 20.
inline constexpr std::size_t version = 20;
} // namespace helperoff

inline constexpr std::uint32_t IOCTL_ZXPHLPR_GETVERSION = 0x80052000;
inline constexpr std::uint32_t IOCTL_ZXPHLPR_UPGRADELOADER = 0x80052010;
inline constexpr std::uint32_t IOCTL_ZXPHLPR_INSTALLKEYBOARDS = 0x80052014;
inline constexpr std::uint32_t IOCTL_ZXPHLPR_QUERYKEYBOARDS = 0x80052018;
inline constexpr std::uint32_t IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH = 0x8005201C;
inline constexpr std::uint32_t IOCTL_ZXPHLPR_AUTOSAFESTART = 0x80052020;
inline constexpr std::uint32_t IOCTL_ZXPHLPR_MODIFYSTRINGTABLE = 0x80052024;

inline constexpr std::uint32_t kHelperVersion[4] = {1, 0, 0, 17};
inline constexpr std::uint32_t kStringTableFromRecord = 2;
inline constexpr std::size_t kMaxHelperStringTable = 2048;

// Results of a request on bootadm's side: the helper could not be found or is not safe to run,
// could not be started, or gave no answer.
inline constexpr std::uint32_t kHelperMissing = 0xFFFFFFFFu;
inline constexpr std::uint32_t kHelperNotStarted = 0xFFFFFFFEu;
inline constexpr std::uint32_t kHelperNoAnswer = 0xFFFFFFFDu;
// A special upgrade that another run's lock kept from running: the installer that asked for it must
// not read success.
inline constexpr std::uint32_t kUpgradeLockHeld = 0xFFFFFFFCu;
// Results the helper gives.
inline constexpr std::uint32_t kHelperNoDriverHost = 0xC00E0001;
inline constexpr std::uint32_t kHelperWrongTag = 0xC00E0002;
inline constexpr std::uint32_t kHelperWrongSize = 0xC00E0003;
inline constexpr std::uint32_t kHelperOutOfMemory = 0xC00E0004;
inline constexpr std::uint32_t kHelperUnknownRequest = 0xC0000010; // STATUS_INVALID_DEVICE_REQUEST
inline constexpr std::uint32_t kHelperBadParameter = 0xC000000D;   // STATUS_INVALID_PARAMETER
inline constexpr std::uint32_t kKeyboardNotInstalled = 0xC001000E;
inline constexpr std::uint32_t kKeyboardEntryEmpty = 0xC0010001;
inline constexpr std::uint32_t kKeyboardIndexTooLarge = 0xC0010002;
inline constexpr std::uint32_t kKeyboardFileTooLarge = 0xC0010013;

// One record: zero-filled, the tag and size set; bounded field access through the view.
class HelperRecord
{
public:
    HelperRecord();
    ~HelperRecord();
    HelperRecord(const HelperRecord& other) : m_bytes(other.m_bytes) {}
    HelperRecord& operator=(const HelperRecord& other)
    {
        m_bytes = other.m_bytes;
        return *this;
    }

    fde::RequestRecord view() { return fde::RequestRecord(m_bytes); }
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }

    std::uint32_t u32(std::size_t offset) const;
    void setU32(std::size_t offset, std::uint32_t value);
    std::uint32_t result() const { return u32(helperoff::result); }
    void setResult(std::uint32_t value) { setU32(helperoff::result, value); }

    // A text as UTF-16LE with its terminator in a field of `chars` characters; false (the field
    // left as it was) when it does not fit whole or is not UTF-8: a path is never cut.
    bool setText(std::size_t offset, std::size_t chars, std::string_view utf8);
    // The text up to its terminator; nothing when the field holds none or it is not UTF-16.
    bool text(std::size_t offset, std::size_t chars, std::string& utf8) const;

private:
    std::array<std::uint8_t, kHelperRecordSize> m_bytes{};
};

} // namespace zxp::bootadm
