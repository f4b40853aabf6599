/*
 * Reads, builds and writes the marker record that makes a folder a protected one. A new record is
 * filled by buildFolderMarker, which needs the token for the name, the IVs and the encrypted key
 * check, and is then handed to protectNewFolder, which stores it and announces the folder to the
 * filter. An existing record comes in through readFolderMarker, can have its hide bit changed, and
 * goes back through writeFolderMarker. No state is kept between calls; the record and the file on
 * disk carry everything.
 */
#include "file-api/FolderMarker.h"
#include "base/codes/FolderCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/EncFormat.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/file/AtomicFile.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::maf {

namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

// Succeeds only with exactly `size` bytes: short reads are continued, an interrupted one is
// retried, and end of file before that counts as failure. Bytes beyond `size` are not looked at.
bool readAll(int fd, std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void FolderMarkerRecord::setHidden(bool hide)
{
    // Only the hide bit changes; the other flag bits are written back as they were read.
    setU32(markeroff::flags, hide ? (flags() | kMarkerHideFolder) : (flags() & ~kMarkerHideFolder));
}

void FolderMarkerRecord::setU32(std::size_t offset, std::uint32_t value)
{
    storeLe32(m_bytes.data() + offset, value);
}

std::string FolderMarkerRecord::name(std::size_t offset) const
{
    const auto* begin = m_bytes.data() + offset;
    // A name that fills all 16 bytes has no terminating zero, so the search is bounded by the
    // field length.
    const auto* end = std::find(begin, begin + markeroff::nameLength, std::uint8_t{0});
    return std::string(begin, end);
}

MarkerRead readFolderMarker(const fs::path& folder, FolderMarkerRecord& record)
{
    const fs::path marker = folder / kFolderMarkerName;
    struct stat st
    {};
    // Asked before opening so that a missing marker can be told from one that is there but cannot
    // be used.
    if (::lstat(marker.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? MarkerRead::Absent : MarkerRead::Unreadable;
    // O_NONBLOCK keeps the open from hanging on a FIFO under the marker's name; the regular-file
    // test on the open descriptor then rejects it.
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened
    {};
    FolderMarkerRecord::Bytes bytes{};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !readAll(fd.get(), bytes.data(), bytes.size()) || FolderMarkerRecord(bytes).magicValid() == false) {
        record = FolderMarkerRecord();
        return MarkerRead::Unreadable;
    }
    record = FolderMarkerRecord(bytes);
    return MarkerRead::Present;
}

bool writeFolderMarker(const fs::path& folder, const FolderMarkerRecord& record, std::error_code* error)
{
    const std::error_code failed = replaceFileAtomically(folder / kFolderMarkerName, record.bytes(), {}, 0644);
    // Assigned on success too, which clears an old value in the caller's variable.
    if (error != nullptr)
        *error = failed;
    return !failed;
}

std::string markerName(std::u16string_view name)
{
    std::string narrow = platform::toUtf8Lossy(name);
    if (narrow.size() <= markeroff::nameLength)
        return narrow;
    // `narrow[cut]` is the first byte dropped. With 15 ASCII letters and a two-byte character, the
    // size is 17 and byte 16 is a continuation byte, so the cut moves back to 15 and the whole
    // character goes.
    std::size_t cut = markeroff::nameLength;
    // Back to the first byte of the character that does not fit.
    while (cut > 0 && (static_cast<unsigned char>(narrow[cut]) & 0xC0) == 0x80)
        --cut;
    narrow.resize(cut);
    return narrow;
}

MarkerOutcome buildFolderMarker(std::uint32_t serial, const MarkerKey& key, bool hide, FolderMarkerRecord& record)
{
    // Zero-filled, so names shorter than their field end at a zero byte. `record` is assigned only
    // after the last step, so a failure leaves the caller's record alone.
    FolderMarkerRecord::Bytes b{};
    char16_t tokenName[17] = {};
    if (const std::uint32_t s = Zxp_GetTokenNameW(serial, tokenName, 17); s != 0)
        return {s, "PREPARE", "GETTOKENNAME"};
    if (const std::uint32_t s = Zxp_GenerateIV(b.data() + markeroff::checkIv); s != 0)
        return {s, "PREPARE", "GENIV"};
    storeLe32(b.data() + markeroff::magic, kFolderMarkerMagic);
    b[markeroff::keySlot] = key.slot;
    storeLe32(b.data() + markeroff::keyId, key.keyId);
    storeLe16(b.data() + markeroff::keySubId, key.keySubId);
    b[markeroff::algorithm] = static_cast<std::uint8_t>(ConvertApiAlgoType(key.apiAlgorithm));
    storeLe32(b.data() + markeroff::version, folderfilter::kFolderMarkerVersion);
    const std::string token = markerName(std::u16string_view(tokenName, platform::boundedLength(tokenName, 17)));
    const std::string keyName = markerName(key.keyName);
    std::copy(token.begin(), token.end(), b.begin() + markeroff::tokenName);
    std::copy(keyName.begin(), keyName.end(), b.begin() + markeroff::keyName);
    // Only a negative result is a failure here, unlike the calls that must return 0.
    if (const std::int32_t s = Zxp_GenerateIVEx(b.data() + markeroff::random, markeroff::randomSize); s < 0)
        return {static_cast<std::uint32_t>(s), "PREPARE", "GENIV2"};
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    const auto timeBytes = platform::systemTimeBytes(now);
    std::copy(timeBytes.begin(), timeBytes.end(), b.begin() + markeroff::time);
    storeLe32(b.data() + markeroff::flags, (hide ? 0x11u : 0x10u) | 0x40u);
    std::uint8_t* check = b.data() + markeroff::keyCheck;
    std::copy(folderfilter::kKeyCheckConstant.begin(), folderfilter::kKeyCheckConstant.end(), check);
    // Input and output are the same 8 bytes, and the IV at `checkIv` must already have been
    // generated above.
    if (const std::uint32_t s =
            Zxp_Encrypt(serial, key.keyId, key.keySubId, b.data() + markeroff::checkIv, 0, check, 8, check, 8);
        s != 0)
        return {s, "PREPARE", "ENCRYPT_ENCKEYCHKDAT"};
    record = FolderMarkerRecord(b);
    return {};
}

MarkerOutcome protectNewFolder(const fs::path& folder, const FolderMarkerRecord& record)
{
    if (std::error_code failed; !writeFolderMarker(folder, record, &failed)) {
        // A marker that cannot be created where a file is expected reads as the system's refusal,
        // as the file creation's own answer would.
        const auto error = platform::win32ErrorFromErrno(failed.value(), win::ERROR_ACCESS_DENIED);
        return {codes::folder::CannotOpen, "ENCRYPT", "INFOFILEFAIL", static_cast<std::uint32_t>(error)};
    }
    const std::u16string wide = platform::toUtf16Lossy(folder.string());
    // The marker has to be on disk before this call, and is removed again if the call fails.
    if (const std::uint32_t s = ZxpFldr_InformFolderProtected(wide.c_str()); s != 0) {
        ::unlink((folder / kFolderMarkerName).c_str());
        return {s, "ENCRYPT", "OVERLAY"};
    }
    // The probe's failures are not the step's: the folder is served already.
    const fs::path probe = folder / kProbeFileName;
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
        std::array<std::uint8_t, 4096> bytes{};
        bytes.fill(0x98);
        (void)!::write(fd.get(), bytes.data(), bytes.size());
        (void)::fsync(fd.get());
        // Closed before the unlink, so the probe is fully released before its name goes.
        fd.reset();
    }
    ::unlink(probe.c_str());
    return {};
}

} // namespace zxp::maf
