/*
 * Creates, inspects, unlocks and edits encrypted container files, and serves the FAT volume inside
 * one as a sector device. Secrets form a chain: the password digest or key-file key unwraps a
 * 48-byte area key, the area key decrypts the key area, and the key area supplies the volume key
 * and IV seed for the sector cipher. Creation builds that chain in memory, reserves the file,
 * writes the header and then formats through the same disk class that later serves reads and
 * writes. Reading the facts and changing the preferred letter need no secret, while opening the
 * volume or changing the reader password first has to unwrap the area key. The disk object holds
 * one descriptor and one keyed cipher, and its sector calls fail until open or attach has
 * succeeded.
 */
#include "media/vdisk/VdContainer.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/ByteOrder.h"
#include "formats/media/fat/FatFormat.h"
#include "formats/reader/StreamCipher.h"
#include "media/vdisk/VdCodes.h"

namespace zxp::vdisk {

namespace rc = roam::container;

namespace {

// The first 32 bytes are the key and the last 16 the counter, which is why the code below passes
// areaKey + 32 as the counter.
constexpr std::size_t kAreaKeySize = 48; // AES-256 key and its initial counter
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kWrapIvSize = 20;
constexpr std::size_t kCheckSize = 16;
constexpr std::uint32_t kSectionVersion = 1;
// Also the granularity of stopping: the progress callback is asked only after a whole step of 64
// MiB has been reserved.
constexpr std::uint64_t kAllocationStep = 64ull << 20;

// Proves the unwrapped key without revealing it: the key material is 384 random bits.
void checkValue(const std::uint8_t* areaKey, std::uint8_t out[kCheckSize])
{
    // Hashes the four-byte tag followed by the 48 key bytes, 52 in all, and keeps the first 16 of
    // the 32 digest bytes. The input holds the key in clear, hence the wipe afterwards.
    std::uint8_t input[4 + kAreaKeySize];
    std::memcpy(input, "ZXVD", 4);
    std::memcpy(input + 4, areaKey, kAreaKeySize);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(input, sizeof input, digest);
    std::memcpy(out, digest, kCheckSize);
    secureWipe(input, sizeof input);
}

// Applies the section's wrapping to the 48 bytes in place (counter mode or the token transform:
// both their own inverse).
std::uint32_t wrapInPlace(const std::uint8_t* header, const std::uint8_t* digest, const KeyTransform& keyTransform,
                          std::uint8_t* material)
{
    // Every parameter is read from the header, so a caller creating a container must have stored
    // protection, salt, IV, iterations and key ids there first. An Ok result does not show that
    // the password was right, because any digest yields 48 bytes; unwrapAreaKey settles that with
    // the check value.
    const std::uint32_t protection = loadLe32(header + zxvd::protection);
    if (protection == kProtectedByPassword) {
        if (digest == nullptr)
            return codes::WrongPassword;
        const std::uint32_t iterations = loadLe32(header + zxvd::iterations);
        // The count comes from the file, so it is bounded before any derivation: up to 2,000,000
        // rounds are accepted, which caps the time one header can cost and keeps the cast to int
        // in range. Zero is refused as well.
        if (iterations == 0 || iterations > 10 * kPasswordIterations)
            return codes::NotAContainer;
        SecureBuffer key(32);
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), kDigestSize, header + zxvd::salt, kSaltSize,
                              static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()),
                              key.data()) != 1 ||
            !rc::AesCtr(256, key.data(), header + zxvd::wrapIv, material, kAreaKeySize))
            return codes::WrongPassword;
        return codes::Ok;
    }
    if (protection == kProtectedByKey) {
        if (!keyTransform)
            return codes::KeyNotHeld;
        const std::uint32_t result = keyTransform(loadLe32(header + zxvd::keyId), loadLe16(header + zxvd::keySubId),
                                                  header + zxvd::wrapIv, material, kAreaKeySize);
        // The callback's own result code is dropped: any non-zero answer reaches the caller as
        // KeyNotHeld.
        return result == 0 ? codes::Ok : codes::KeyNotHeld;
    }
    return codes::NotAContainer;
}

// Tests only the marks, the section version and that the data does not start inside the header.
// Protection kind and iteration count are left to wrapInPlace, so a header can pass here and still
// be refused on unlocking.
bool sectionValid(const std::uint8_t* header)
{
    return std::memcmp(header, "DVC2", 4) == 0 && std::memcmp(header + zxvd::magic, "ZXVD", 4) == 0 &&
           loadLe32(header + zxvd::version) == kSectionVersion &&
           std::memcmp(header + rc::headeroff::keyAreaMagic, "DVCX", 4) == 0 &&
           loadLe64(header + rc::headeroff::dataStart) >= rc::kHeaderSize;
}

// O_NOFOLLOW refuses a symbolic link only as the last part of the path; links among the parent
// directories are still followed. The mode matters only when the flags include O_CREAT.
int openNoFollow(const std::string& path, int flags)
{
    // New containers are the user's alone.
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A file shorter than the header gives a short count and so fails here, which callers report as
// NotAContainer.
bool readHeader(int fd, std::uint8_t* header)
{
    return ::pread(fd, header, rc::kHeaderSize, 0) == static_cast<ssize_t>(rc::kHeaderSize);
}

// Makes one positioned write and treats a short count as failure. The descriptor's file offset is
// neither used nor moved.
bool writeAll(int fd, const std::uint8_t* data, std::size_t n, off_t at)
{
    return ::pwrite(fd, data, n, at) == static_cast<ssize_t>(n);
}

std::uint32_t allocate(int fd, const CreateRequest& request, std::uint64_t fileBytes)
{
    const std::uint64_t total = request.size;
    // A sparse file only gets its length, with no blocks reserved, so there is a single report at
    // 100 percent. Its answer becomes the result, so the callback can still stop the creation at
    // that point.
    if (request.formatCode == kFormatEnhancedSparse) {
        if (::ftruncate(fd, static_cast<off_t>(fileBytes)) != 0)
            return codes::WriteFailed;
        return request.progress ? request.progress(total, total) : codes::Ok;
    }
    // Reserved in steps so a long allocation can report and be stopped.
    for (std::uint64_t done = 0; done < fileBytes;) {
        const std::uint64_t step = fileBytes - done < kAllocationStep ? fileBytes - done : kAllocationStep;
        // posix_fallocate returns the error number itself and does not set errno.
        const int error = ::posix_fallocate(fd, static_cast<off_t>(done), static_cast<off_t>(step));
        if (error != 0)
            return codes::WriteFailed;
        done += step;
        // Progress counts volume bytes, without the 4096 in front of the data. For a 100 MiB
        // volume fileBytes is 104861696: the first step reserves 67108864 and reports 67104768,
        // the second reserves the remaining 37752832 and reports exactly the total, 104857600.
        const std::uint64_t volumeDone = done > kDataStart ? done - kDataStart : 0;
        if (request.progress) {
            const std::uint32_t answer = request.progress(volumeDone < total ? volumeDone : total, total);
            if (answer != 0)
                return answer;
        }
    }
    return codes::Ok;
}

// Fills the header and hands back the key area in clear through keyArea, so the caller can key the
// disk without unlocking the new file. The order is fixed: the check value and the sealing need
// the plain area key, and wrapInPlace then overwrites it with its wrapped form.
std::uint32_t buildHeader(const CreateRequest& request, std::uint8_t* header, SecureBuffer& keyArea)
{
    std::memcpy(header, "DVC2", 4);
    storeLe32(header + rc::headeroff::flags, 0);
    storeLe64(header + rc::headeroff::dataStart, kDataStart);
    std::memcpy(header + rc::headeroff::keyAreaMagic, "DVCX", 4);
    std::memcpy(header + zxvd::magic, "ZXVD", 4);
    storeLe32(header + zxvd::version, kSectionVersion);
    storeLe32(header + zxvd::protection, request.protection);
    storeLe32(header + zxvd::keyId, request.keyId);
    storeLe16(header + zxvd::keySubId, request.keySubId);
    storeLe32(header + zxvd::formatCode, request.formatCode);
    // Key containers store zero, a count that wrapInPlace refuses for password protection.
    storeLe32(header + zxvd::iterations, request.protection == kProtectedByPassword ? request.iterations : 0);
    header[zxvd::preferred] = static_cast<std::uint8_t>(request.preferredLetter);

    keyArea = SecureBuffer(rc::headeroff::keyAreaSize);
    SecureBuffer areaKey(kAreaKeySize);
    if (RAND_bytes(keyArea.data(), static_cast<int>(keyArea.size())) != 1 ||
        RAND_bytes(areaKey.data(), static_cast<int>(areaKey.size())) != 1 ||
        RAND_bytes(header + zxvd::salt, kSaltSize) != 1 || RAND_bytes(header + zxvd::wrapIv, kWrapIvSize) != 1 ||
        RAND_bytes(header + zxvd::containerId, 8) != 1)
        return codes::WriteFailed;
    checkValue(areaKey.data(), header + zxvd::check);
    // The encryption works in place, so it runs on a copy; keyArea itself must stay plain for the
    // caller.
    SecureBuffer sealed(rc::headeroff::keyAreaSize);
    std::memcpy(sealed.data(), keyArea.data(), sealed.size());
    if (!rc::AesCtr(256, areaKey.data(), areaKey.data() + 32, sealed.data(), sealed.size()))
        return codes::WriteFailed;
    std::memcpy(header + rc::headeroff::keyArea, sealed.data(), sealed.size());
    const std::uint32_t wrapped = wrapInPlace(header, request.digest, request.keyTransform, areaKey.data());
    if (wrapped != codes::Ok)
        return wrapped;
    std::memcpy(header + zxvd::wrapped, areaKey.data(), kAreaKeySize);
    return codes::Ok;
}

} // namespace

// Works on a copy of the wrapped bytes and hands it over only once the check value matches. The
// output is emptied first, so after any failure areaKey holds no key, and callers must look at the
// result before using its data.
std::uint32_t unwrapAreaKey(const std::uint8_t header[rc::kHeaderSize], const std::uint8_t* digest,
                            const KeyTransform& keyTransform, SecureBuffer& areaKey)
{
    areaKey = SecureBuffer();
    if (!sectionValid(header))
        return codes::NotAContainer;
    SecureBuffer material(header + zxvd::wrapped, kAreaKeySize);
    const std::uint32_t result = wrapInPlace(header, digest, keyTransform, material.data());
    if (result != codes::Ok)
        return result;
    std::uint8_t check[kCheckSize];
    checkValue(material.data(), check);
    // A wrong digest or key shows up only here, as a mismatch. The comparison takes the same time
    // wherever the bytes differ, and the error code follows the protection kind.
    if (CRYPTO_memcmp(check, header + zxvd::check, kCheckSize) != 0)
        return loadLe32(header + zxvd::protection) == kProtectedByKey ? codes::KeyNotHeld : codes::WrongPassword;
    areaKey = std::move(material);
    return codes::Ok;
}

std::uint32_t createContainer(const CreateRequest& request)
{
    const bool knownFormat = request.formatCode == kFormatEnhanced || request.formatCode == kFormatEnhancedSparse ||
                             request.formatCode == kFormatCompatible;
    // Stricter than unlocking: new containers may use at most 200,000 rounds, while wrapInPlace
    // accepts up to ten times that.
    if (request.protection == kProtectedByPassword &&
        (request.iterations == 0 || request.iterations > kPasswordIterations))
        return codes::InvalidParameter;
    const bool knownProtection = (request.protection == kProtectedByPassword && request.digest != nullptr) ||
                                 (request.protection == kProtectedByKey && request.keyTransform);
    // A size of zero passes the whole-sector test; whether it can hold a volume is left to
    // fat_plan.
    if (request.path.empty() || !knownFormat || !knownProtection || request.size % rc::kSectorSize != 0)
        return codes::InvalidParameter;
    const std::uint64_t sectors = request.size / rc::kSectorSize;
    if (fat::fat_plan(sectors).type == 0)
        return codes::SizeUnusable;

    // Built before the file exists, so a missing key or a failed random generator leaves nothing
    // on disk. Zero initialisation matters because the whole array is written, including bytes no
    // field sets.
    std::uint8_t header[rc::kHeaderSize]{};
    SecureBuffer keyArea;
    std::uint32_t result = buildHeader(request, header, keyArea);
    if (result != codes::Ok)
        return result;

    // O_EXCL makes the open fail if the name exists in any form, a symbolic link included. It also
    // justifies the unlink below, which can only be reached after this call has created the file.
    const int fd = openNoFollow(request.path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0)
        return errno == EEXIST ? codes::Exists : codes::CannotOpen;
    ContainerDisk disk;
    result = allocate(fd, request, kDataStart + request.size);
    if (result == codes::Ok && !writeAll(fd, header, sizeof header, 0))
        result = codes::WriteFailed;
    // The disk only borrows the descriptor, so it stays open for the fsync and is closed by this
    // function.
    if (result == codes::Ok &&
        !disk.attach(fd, kDataStart, keyArea.data() + rc::kVolumeKeyAt, keyArea.data() + rc::kIvSeedAt, request.size))
        result = codes::WriteFailed;
    if (result == codes::Ok) {
        std::uint32_t volumeId = 0;
        RAND_bytes(reinterpret_cast<std::uint8_t*>(&volumeId), sizeof volumeId);
        if (fat::fat_format(disk, sectors, volumeId) != fat::FR_OK || ::fsync(fd) != 0)
            result = codes::WriteFailed;
    }
    // Drops the cipher key and, since the descriptor is borrowed, leaves fd open for the close
    // that follows.
    disk.close();
    ::close(fd);
    if (result != codes::Ok)
        ::unlink(request.path.c_str());
    return result;
}

// Reports the header as stored, without checking anything against a key: protection, for instance,
// may be a kind that wrapInPlace would refuse. On false the facts hold their defaults.
bool parseFacts(const std::uint8_t header[rc::kHeaderSize], std::uint64_t fileSize, ContainerFacts& facts)
{
    facts = ContainerFacts{};
    if (!sectionValid(header))
        return false;
    const std::uint64_t dataStart = loadLe64(header + rc::headeroff::dataStart);
    facts.protection = loadLe32(header + zxvd::protection);
    facts.keyId = loadLe32(header + zxvd::keyId);
    facts.keySubId = loadLe16(header + zxvd::keySubId);
    facts.formatCode = loadLe32(header + zxvd::formatCode);
    // Only a slot letter is a preferred drive; any other byte means none.
    const std::uint8_t letter = header[zxvd::preferred];
    facts.preferredLetter = letter >= 'A' && letter <= 'Z' ? letter : 0;
    facts.containerId = loadLe64(header + zxvd::containerId);
    facts.iterations = loadLe32(header + zxvd::iterations);
    // Trailing bytes that do not fill a sector are ignored, and a file ending at or before the
    // data start counts as empty instead of wrapping around. With data at 4096 and a file of
    // 1053000 bytes, 1048904 remain, which gives 2048 sectors or 1048576 bytes.
    facts.volumeBytes = fileSize > dataStart ? (fileSize - dataStart) / rc::kSectorSize * rc::kSectorSize : 0;
    facts.readerBlock = (loadLe32(header + rc::headeroff::flags) & rc::kFlagPortable) != 0;
    return true;
}

// The facts are reset before the open, so a caller never sees values from an earlier file after
// CannotOpen.
std::uint32_t readFacts(const std::string& path, ContainerFacts& facts)
{
    facts = ContainerFacts{};
    const int fd = openNoFollow(path, O_RDONLY);
    if (fd < 0)
        return codes::CannotOpen;
    std::uint8_t header[rc::kHeaderSize];
    struct stat info
    {};
    const bool ok = readHeader(fd, header) && ::fstat(fd, &info) == 0 &&
                    parseFacts(header, static_cast<std::uint64_t>(info.st_size), facts);
    ::close(fd);
    return ok ? codes::Ok : codes::NotAContainer;
}

// Needs no password or key, because the letter lies outside everything encrypted. Only capital A
// to Z or zero is accepted, so the later cast to one byte loses nothing.
std::uint32_t setPreferredLetter(const std::string& path, char16_t letter)
{
    if (letter != 0 && (letter < u'A' || letter > u'Z'))
        return codes::InvalidParameter;
    const int fd = openNoFollow(path, O_RDWR);
    if (fd < 0)
        return errno == EACCES || errno == EROFS ? codes::FileReadOnly : codes::CannotOpen;
    std::uint8_t header[rc::kHeaderSize];
    std::uint32_t result = readHeader(fd, header) && sectionValid(header) ? codes::Ok : codes::NotAContainer;
    if (result == codes::Ok) {
        const auto byte = static_cast<std::uint8_t>(letter);
        // Writes the single byte instead of the whole header, leaving every other field on disk
        // untouched.
        result = writeAll(fd, &byte, 1, zxvd::preferred) && ::fsync(fd) == 0 ? codes::Ok : codes::WriteFailed;
    }
    ::close(fd);
    return result;
}

// Gives the portable reader its own way in: the area key is stored a second time, encrypted under
// the reader's password, so the owner's wrapping stays unchanged. The owner's secret is required
// even for removing the block, since the unwrap runs in both cases. Nothing is written unless
// every earlier step succeeded.
std::uint32_t setReaderPassword(const std::string& path, const std::uint8_t* ownerDigest,
                                const KeyTransform& keyTransform, const std::uint8_t* readerDigest,
                                std::uint8_t attemptLimit)
{
    const int fd = openNoFollow(path, O_RDWR);
    if (fd < 0)
        return errno == EACCES || errno == EROFS ? codes::FileReadOnly : codes::CannotOpen;
    std::uint8_t header[rc::kHeaderSize];
    std::uint8_t block[rc::kReaderBlockSize]{};
    std::uint32_t result = readHeader(fd, header) ? codes::Ok : codes::NotAContainer;
    SecureBuffer areaKey;
    if (result == codes::Ok)
        result = unwrapAreaKey(header, ownerDigest, keyTransform, areaKey);
    // The block must end before the data start; otherwise writing it would overwrite the first
    // sectors of the encrypted volume.
    if (result == codes::Ok && loadLe64(header + rc::headeroff::dataStart) < kReaderBlockAt + rc::kReaderBlockSize)
        result = codes::NotSupported;
    std::uint32_t flags = loadLe32(header + rc::headeroff::flags);
    if (result == codes::Ok && readerDigest != nullptr) {
        SecureBuffer area(rc::blockoff::passwordAreaSize);
        // The blockoff values count from the start of the block, so subtracting passwordArea turns
        // them into positions inside this separate buffer.
        const std::size_t ivAt = rc::blockoff::keyAreaIv - rc::blockoff::passwordArea;
        const std::size_t keyAt = rc::blockoff::keyAreaKey - rc::blockoff::passwordArea;
        std::memcpy(area.data() + keyAt, areaKey.data(), 32);
        std::memcpy(area.data() + ivAt, areaKey.data() + 32, 16);
        // The checksum is calculated over the whole area, before its own four bytes are stored at
        // the front, and is then encrypted together with the key.
        storeLe32(area.data(), roam::RoamCrc32(area.data(), area.size()));
        std::uint8_t wide[SHA256_DIGEST_LENGTH];
        SHA256(readerDigest, kDigestSize, wide);
        storeLe32(block + rc::blockoff::version, 2);
        // AES-192 takes 24 key bytes, so only the first 24 of the 32 in wide are used.
        if (RAND_bytes(block + rc::blockoff::passwordIv, 16) != 1 ||
            !rc::AesCtr(192, wide, block + rc::blockoff::passwordIv, area.data(), area.size()))
            result = codes::WriteFailed;
        secureWipe(wide, sizeof wide);
        std::memcpy(block + rc::blockoff::passwordArea, area.data(), area.size());
        block[rc::blockoff::triesLeft] = attemptLimit;
        block[rc::blockoff::limit] = attemptLimit;
        // Comes last because the checksum has to cover the finished block, counters included.
        rc::SealReaderBlockCrc(block);
        flags |= rc::kFlagPortable;
        storeLe32(header + rc::headeroff::readerBlock, kReaderBlockAt);
    } else if (result == codes::Ok) {
        // block is still all zeros on this path, so the write below also erases the previously
        // stored copy of the area key.
        flags &= ~rc::kFlagPortable;
        storeLe32(header + rc::headeroff::readerBlock, 0);
    }
    storeLe32(header + rc::headeroff::flags, flags & ~(rc::kFlagMultiPart | rc::kFlagDeviceBound));
    // The block first: a header that allows portable access never points at a stale block.
    if (result == codes::Ok && (!writeAll(fd, block, sizeof block, kReaderBlockAt) || ::fsync(fd) != 0 ||
                                !writeAll(fd, header, sizeof header, 0) || ::fsync(fd) != 0))
        result = codes::WriteFailed;
    ::close(fd);
    return result;
}

ContainerDisk::~ContainerDisk()
{
    close();
}

// Closes whatever was open before, so a failed open leaves the disk closed rather than on the
// previous container. The descriptor belongs to this function until the end: each failure path
// closes it here.
std::uint32_t ContainerDisk::open(const std::string& path, bool writable, const std::uint8_t* digest,
                                  const KeyTransform& keyTransform)
{
    close();
    const int fd = openNoFollow(path, writable ? O_RDWR : O_RDONLY);
    if (fd < 0)
        return writable && (errno == EACCES || errno == EROFS) ? codes::FileReadOnly : codes::CannotOpen;
    std::uint8_t header[rc::kHeaderSize];
    struct stat info
    {};
    if (!readHeader(fd, header) || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return codes::NotAContainer;
    }
    SecureBuffer areaKey;
    std::uint32_t result = unwrapAreaKey(header, digest, keyTransform, areaKey);
    SecureBuffer keyArea(header + rc::headeroff::keyArea, rc::headeroff::keyAreaSize);
    if (result == codes::Ok && !rc::AesCtr(256, areaKey.data(), areaKey.data() + 32, keyArea.data(), keyArea.size()))
        result = codes::NotAContainer;
    const std::uint64_t dataStart = loadLe64(header + rc::headeroff::dataStart);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Leaves at least one byte after the data start, so the subtraction passed to attach cannot
    // wrap around.
    if (result == codes::Ok && size <= dataStart)
        result = codes::NotAContainer;
    if (result == codes::Ok && !attach(fd, dataStart, keyArea.data() + rc::kVolumeKeyAt, keyArea.data() + rc::kIvSeedAt,
                                       (size - dataStart) / rc::kSectorSize * rc::kSectorSize))
        result = codes::NotAContainer;
    if (result != codes::Ok) {
        ::close(fd);
        return result;
    }
    // Set only after attach, which clears the flag for borrowed descriptors. From here close() and
    // the destructor release the descriptor.
    m_ownFd = true;
    return codes::Ok;
}

// The caller keeps ownership of fd and must keep it open while the disk is in use. If the cipher
// refuses the key, m_fd stays at -1 and the disk counts as closed.
bool ContainerDisk::attach(int fd, std::uint64_t dataStart, const std::uint8_t* volumeKey, const std::uint8_t* ivSeed,
                           std::uint64_t volumeBytes)
{
    close();
    if (!m_cipher.Key(volumeKey, ivSeed))
        return false;
    m_fd = fd;
    m_ownFd = false;
    m_dataStart = dataStart;
    m_volumeBytes = volumeBytes;
    return true;
}

// May be called repeatedly, and on a disk that was never opened. Data start and volume size keep
// their old values, so m_fd is what tells whether the disk is open.
void ContainerDisk::close()
{
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_ownFd = false;
    m_cipher.Reset();
}

// Only drive 0 exists. The state does not show whether the file was opened read-only; in that case
// a write fails later, in pwrite.
int ContainerDisk::disk_state(std::uint8_t drive)
{
    return drive == 0 && m_fd >= 0 ? 0 : 1;
}

// The buffer's type depends on the command: 2 stores a 16-bit value and 3 a 32-bit one, while 0
// flushes the file and ignores the buffer. Other commands answer 4.
int ContainerDisk::disk_control(std::uint8_t drive, std::uint8_t command, void* buffer)
{
    if (drive != 0 || m_fd < 0)
        return 3;
    switch (command) {
    case 0:
        return ::fdatasync(m_fd) == 0 ? 0 : 1;
    case 2:
        *static_cast<std::uint16_t*>(buffer) = rc::kSectorSize;
        return 0;
    case 3:
        *static_cast<std::uint32_t*>(buffer) = 128;
        return 0;
    default:
        return 4;
    }
}

int ContainerDisk::disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count)
{
    if (drive != 0 || m_fd < 0)
        return 3;
    // Widened before multiplying: a 32-bit sector number times 512 needs up to 41 bits. Sector 10
    // with count 2 gives at = 5120 and bytes = 1024, so with data at 4096 the read covers file
    // offsets 9216 to 10239.
    const std::uint64_t at = static_cast<std::uint64_t>(sector) * rc::kSectorSize;
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * rc::kSectorSize;
    if (at + bytes > m_volumeBytes)
        return 1;
    std::uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(m_fd, buffer + done, bytes - done, static_cast<off_t>(m_dataStart + at + done));
        // Zero means the file ends earlier than the volume size says, which is an error and not a
        // short read. An interrupted call is repeated from the same place.
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return 1;
        }
        done += static_cast<std::uint64_t>(n);
    }
    // Decrypts in place, by sector number within the volume. A hole in a sparse container reads as
    // zero bytes and therefore comes out as key stream, not as zeros.
    return m_cipher.Transform(buffer, sector, count) ? 0 : 1;
}

int ContainerDisk::disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector, unsigned count)
{
    if (drive != 0 || m_fd < 0)
        return 3;
    const std::uint64_t at = static_cast<std::uint64_t>(sector) * rc::kSectorSize;
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * rc::kSectorSize;
    if (at + bytes > m_volumeBytes)
        return 1;
    // Encrypted in a bounded scratch buffer: the caller's plaintext stays as it was.
    constexpr unsigned kRun = 128;
    SecureBuffer scratch(static_cast<std::size_t>(kRun) * rc::kSectorSize);
    // Goes in runs of at most 128 sectors, 64 KiB: a count of 300 becomes 128, 128 and 44. If a
    // run fails, the earlier ones are already in the file.
    for (unsigned first = 0; first < count; first += kRun) {
        const unsigned run = count - first < kRun ? count - first : kRun;
        const std::size_t length = static_cast<std::size_t>(run) * rc::kSectorSize;
        std::memcpy(scratch.data(), buffer + static_cast<std::size_t>(first) * rc::kSectorSize, length);
        // The cipher must get each run's own sector number, sector + first; otherwise a later
        // disk_read over a different span would decrypt with another key stream.
        if (!m_cipher.Transform(scratch.data(), static_cast<std::uint64_t>(sector) + first, run))
            return 1;
        const off_t where = static_cast<off_t>(m_dataStart + at + static_cast<std::uint64_t>(first) * rc::kSectorSize);
        if (!writeAll(m_fd, scratch.data(), length, where))
            return 1;
    }
    return 0;
}

// Packs local time into the FAT date and time format, with years counted from 1980 and seconds
// halved. 5 March 2024, 14:30:20 has year 44 and second field 10, giving 0x586573CA.
std::uint32_t ContainerDisk::fat_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // A clock set before 1980 gives year 0, as a negative difference would spill into the other
    // fields.
    const unsigned year = local.tm_year + 1900 < 1980 ? 0u : static_cast<unsigned>(local.tm_year + 1900 - 1980);
    return (year << 25) | (static_cast<unsigned>(local.tm_mon + 1) << 21) |
           (static_cast<unsigned>(local.tm_mday) << 16) | (static_cast<unsigned>(local.tm_hour) << 11) |
           (static_cast<unsigned>(local.tm_min) << 5) | (static_cast<unsigned>(local.tm_sec) / 2);
}

} // namespace zxp::vdisk
