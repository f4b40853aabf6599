/*
 * Routes AES work to the hardware, constant-time or table code and builds CFB streams on top.
 * Block calls ask activePath for the implementation, a process-wide choice that is detected on
 * first use and can be replaced by AesSelectImplementation. Round keys are kept in one byte layout
 * for the three, so the choice may change between calls; the constant-time code slices them anew
 * on each call and wipes the result. The CFB classes keep only a pointer to their cipher, which
 * must outlive them.
 */
#include "formats/disk/Cipher.h"

#include "formats/disk/AesInternal.h"
#include "formats/disk/Bytes.h"

namespace zxp::disk {

namespace aes {

namespace {
// 0 until the first use decides; written with relaxed atomics because any thread may get there first
// and all of them decide the same.
int g_path = 0;

int detectPath()
{
    // Without AES-NI the choice falls on the constant-time code; the table code runs only when
    // AesSelectImplementation asks for it.
    return cpuHasAesNi() ? PathHardware : PathConstantTime;
}
} // namespace

Path activePath()
{
    int p = __atomic_load_n(&g_path, __ATOMIC_RELAXED);
    if (p == 0) {
        p = detectPath();
        __atomic_store_n(&g_path, p, __ATOMIC_RELAXED);
    }
    return static_cast<Path>(p);
}

} // namespace aes

namespace {

using aes::Path;

bool scheduleIs128(const AesKeySchedule* schedule)
{
    return schedule->bytes[kAesRoundMarkerOffset] == kAesRoundMarker128;
}

void encryptWithPath(Path path, const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    switch (path) {
    case aes::PathHardware:
        aes::niEncrypt(roundKeys, rounds, in, out);
        return;
    case aes::PathTable:
        aes::tableEncrypt(roundKeys, rounds, in, out);
        return;
    case aes::PathConstantTime:
        break;
    }
    aes::CtRoundKeys keys;
    // Slicing the keys is repeated on each call, so runs of blocks are better sent through
    // encryptBlocksWithPath, which does it once.
    aes::ctPrepareKeys(roundKeys, rounds, &keys);
    aes::ctEncrypt(keys, in, out, 1);
    wipeBytes(&keys, sizeof keys);
}

void encryptBlocksWithPath(Path path, const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in,
                           std::uint8_t* out, std::size_t blocks)
{
    switch (path) {
    case aes::PathHardware:
        aes::niEncryptBlocks(roundKeys, rounds, in, out, blocks);
        return;
    case aes::PathTable:
        for (; blocks != 0; --blocks, in += 16, out += 16)
            aes::tableEncrypt(roundKeys, rounds, in, out);
        return;
    case aes::PathConstantTime:
        break;
    }
    aes::CtRoundKeys keys;
    aes::ctPrepareKeys(roundKeys, rounds, &keys);
    for (; blocks != 0;) {
        // Ten blocks go out as 4, 4 and 2; the last call may leave lanes unused.
        const std::size_t n = blocks < aes::kCtLanes ? blocks : aes::kCtLanes;
        aes::ctEncrypt(keys, in, out, n);
        blocks -= n;
        in += 16 * n;
        out += 16 * n;
    }
    wipeBytes(&keys, sizeof keys);
}

void decryptWithPath(Path path, const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    switch (path) {
    case aes::PathHardware:
        aes::niDecrypt(roundKeys, rounds, in, out);
        return;
    case aes::PathTable:
        aes::tableDecrypt(roundKeys, rounds, in, out);
        return;
    case aes::PathConstantTime:
        break;
    }
    aes::CtRoundKeys keys;
    // The preparation is the same as for encryption; the direction lies in roundKeys, which must
    // already be in inverse form.
    aes::ctPrepareKeys(roundKeys, rounds, &keys);
    aes::ctDecrypt(keys, in, out, 1);
    wipeBytes(&keys, sizeof keys);
}

} // namespace

void AesExpandEncryptKey(const std::uint8_t* key16, AesKeySchedule* schedule)
{
    zeroBytes(schedule->bytes, sizeof schedule->bytes);
    aes::expandKey(key16, 4, schedule->bytes);
    schedule->bytes[kAesRoundMarkerOffset] = kAesRoundMarker128;
}

void AesExpandDecryptKey(const std::uint8_t* key16, AesKeySchedule* schedule)
{
    zeroBytes(schedule->bytes, sizeof schedule->bytes);
    aes::expandKey(key16, 4, schedule->bytes);
    // Converts in place, which inverseKeys allows. The 10 is the round count of a 128-bit key.
    aes::inverseKeys(schedule->bytes, 10, schedule->bytes);
    schedule->bytes[kAesRoundMarkerOffset] = kAesRoundMarker128;
}

// The schedule holds the round keys of ten rounds only. A marker claiming 12 or 14 rounds would send
// the rounds past the round keys into the marker, the padding and whatever follows the schedule, so
// it is refused like any other damaged marker.
int AesEncryptBlock(const std::uint8_t* in16, std::uint8_t* out16, const AesKeySchedule* schedule)
{
    if (!scheduleIs128(schedule))
        return -1;
    encryptWithPath(aes::activePath(), schedule->bytes, 10, in16, out16);
    return 0;
}

int AesDecryptBlock(const std::uint8_t* in16, std::uint8_t* out16, const AesKeySchedule* decryptionSchedule)
{
    // Both expand functions write the same marker, so this check cannot tell an encryption
    // schedule from a decryption one; the caller must pass the right kind. On refusal out16 is
    // left untouched.
    if (!scheduleIs128(decryptionSchedule))
        return -1;
    decryptWithPath(aes::activePath(), decryptionSchedule->bytes, 10, in16, out16);
    return 0;
}

void XorBytes(void* dst, const void* src, std::size_t length)
{
    auto* d = static_cast<std::uint8_t*>(dst);
    auto* s = static_cast<const std::uint8_t*>(src);
    // Works in steps of 8, 4 and 1 bytes: a length of 15 takes one of 8, one of 4 and three single
    // bytes. The copies through locals allow unaligned pointers.
    for (; length >= 8; length -= 8, d += 8, s += 8) {
        std::uint64_t a, b;
        __builtin_memcpy(&a, d, 8);
        __builtin_memcpy(&b, s, 8);
        a ^= b;
        __builtin_memcpy(d, &a, 8);
    }
    if (length >= 4) {
        std::uint32_t a, b;
        __builtin_memcpy(&a, d, 4);
        __builtin_memcpy(&b, s, 4);
        a ^= b;
        __builtin_memcpy(d, &a, 4);
        length -= 4;
        d += 4;
        s += 4;
    }
    for (; length != 0; --length)
        *d++ ^= *s++;
}

bool AesHardwareAvailable()
{
    return aes::cpuHasAesNi();
}

bool AesSelectImplementation(AesImplementation which)
{
    int path = 0;
    switch (which) {
    case AesImplementation::Automatic:
        path = aes::cpuHasAesNi() ? aes::PathHardware : aes::PathConstantTime;
        break;
    case AesImplementation::Hardware:
        // Returns before the store, so a refused request leaves the earlier choice in force.
        if (!aes::cpuHasAesNi())
            return false;
        path = aes::PathHardware;
        break;
    case AesImplementation::ConstantTime:
        path = aes::PathConstantTime;
        break;
    case AesImplementation::Table:
        path = aes::PathTable;
        break;
    }
    __atomic_store_n(&aes::g_path, path, __ATOMIC_RELAXED);
    return true;
}

AesImplementation AesActiveImplementation()
{
    switch (aes::activePath()) {
    case aes::PathHardware:
        return AesImplementation::Hardware;
    case aes::PathTable:
        return AesImplementation::Table;
    case aes::PathConstantTime:
        break;
    }
    return AesImplementation::ConstantTime;
}

AesEncryptor::AesEncryptor(const std::uint8_t* key, std::size_t keyLength)
{
    // On an unsupported length no key is expanded and m_rounds is not set here; the process
    // methods take zero rounds to mean that there is no key.
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        return;
    const int nk = static_cast<int>(keyLength / 4);
    aes::expandKey(key, nk, m_roundKeys);
    // Gives 10, 12 or 14 rounds for 16, 24 or 32 key bytes.
    m_rounds = nk + 6;
}

AesEncryptor::~AesEncryptor()
{
    wipeBytes(m_roundKeys, sizeof m_roundKeys);
}

void AesEncryptor::ProcessBlock(const std::uint8_t* in, std::uint8_t* out) const
{
    // Without a key the output is zeroed, so the input is never passed through as if it were
    // encrypted.
    if (m_rounds == 0) {
        zeroBytes(out, BlockSize());
        return;
    }
    encryptWithPath(aes::activePath(), m_roundKeys, m_rounds, in, out);
}

void AesEncryptor::ProcessBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const
{
    if (m_rounds == 0) {
        zeroBytes(out, BlockSize() * blocks);
        return;
    }
    encryptBlocksWithPath(aes::activePath(), m_roundKeys, m_rounds, in, out, blocks);
}

CfbMode::CfbMode(const BlockCipherObject* cipher, const std::uint8_t* iv16) : m_cipher(cipher)
{
    copyBytes(m_register, iv16, kSegment);
    // The first keystream block is made here, so the cipher must be ready for use before a CFB
    // object is constructed on it.
    m_cipher->ProcessBlock(m_register, m_buffer);
}

CfbMode::~CfbMode()
{
    wipeBytes(m_register, sizeof m_register);
    wipeBytes(m_buffer, sizeof m_buffer);
}

// With full segments the register simply becomes the last ciphertext block, which the buffer holds.
void CfbMode::feedback()
{
    // The copy has to come first, because ProcessBlock then overwrites the buffer with new
    // keystream.
    copyBytes(m_register, m_buffer, kSegment);
    m_cipher->ProcessBlock(m_register, m_buffer);
    m_position = 0;
}

std::uint8_t CfbEncryptor::ProcessByte(std::uint8_t plain)
{
    feedbackIfDue();
    // The XOR turns the keystream byte into the ciphertext byte and leaves it in the buffer, where
    // feedback later picks it up.
    m_buffer[m_position] ^= plain;
    return m_buffer[m_position++];
}

void CfbEncryptor::ProcessString(std::uint8_t* out, const std::uint8_t* in, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        feedbackIfDue();
        m_buffer[m_position] ^= in[i];
        out[i] = m_buffer[m_position++];
    }
}

void CfbEncryptor::ProcessString(std::uint8_t* inOut, std::size_t length)
{
    ProcessString(inOut, inOut, length);
}

std::uint8_t CfbDecryptor::ProcessByte(std::uint8_t cipherByte)
{
    feedbackIfDue();
    // The keystream byte is saved before the ciphertext replaces it, since feedback needs
    // ciphertext in the buffer here too. Decryption therefore also uses the cipher's ProcessBlock.
    const std::uint8_t k = m_buffer[m_position];
    m_buffer[m_position++] = cipherByte;
    return static_cast<std::uint8_t>(cipherByte ^ k);
}

void CfbDecryptor::ProcessString(std::uint8_t* out, const std::uint8_t* in, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        feedbackIfDue();
        // Reading the input byte before writing out[i] makes the in-place overload work.
        // m_position carries over, so a stream may be split across calls.
        const std::uint8_t c = in[i];
        const std::uint8_t k = m_buffer[m_position];
        m_buffer[m_position++] = c;
        out[i] = static_cast<std::uint8_t>(c ^ k);
    }
}

void CfbDecryptor::ProcessString(std::uint8_t* inOut, std::size_t length)
{
    ProcessString(inOut, inOut, length);
}

} // namespace zxp::disk
