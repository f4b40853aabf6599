/*
 * Holds three fixed-layout key records as plain byte arrays, with accessors that read and write
 * each number at a named offset. KeyChoice carries the picker's result, and its keyRef copies out
 * the part that a header names as a MessageKeyRef. KeyUseRecord carries what is needed to use a
 * key, either a token serial with key numbers or a password hash. The two records that can hold a
 * password hash wipe their bytes when destroyed. Offsets differ from record to record, so fields
 * are moved through the accessors and never by copying one record's bytes over another's.
 */
#pragma once
// The extension's key records, byte for byte: packed, little-endian, as the extension's parts hand
// them to each other and as the 14-byte key reference stands inside every key header.
#include "base/ByteOrder.h"
#include "platform/SecureBuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp::exch {

inline constexpr std::size_t kHashSize = 20;
inline constexpr std::size_t kTokenIdSize = 6;

// MessageKeyRef: the key reference of an encrypted file or message (key header bytes 158-171), of
// a draft and of the reply key.
struct MessageKeyRef
{
    static constexpr std::size_t kSize = 14;
    static constexpr std::size_t kAlgorithmAt = 0;
    static constexpr std::size_t kAttributeAt = 4;
    static constexpr std::size_t kKeySubIdAt = 8;
    // The key id starts at byte 10, which is not a multiple of 4, so it is read with loadLe32 from
    // the bytes and not through an integer pointer. In a key header it falls on bytes 168-171, as
    // 158 + 10 = 168.
    static constexpr std::size_t kKeyIdAt = 10;
    // Ties the last field to the record's end: 10 + 4 = 14. A field added or widened without
    // moving kSize stops the build.
    static_assert(kKeyIdAt + 4 == kSize);

    std::array<std::uint8_t, kSize> bytes{};

    std::uint32_t algorithm() const { return loadLe32(bytes.data() + kAlgorithmAt); }
    void setAlgorithm(std::uint32_t v) { storeLe32(bytes.data() + kAlgorithmAt, v); }
    std::uint32_t attribute() const { return loadLe32(bytes.data() + kAttributeAt); }
    void setAttribute(std::uint32_t v) { storeLe32(bytes.data() + kAttributeAt, v); }
    std::uint16_t keySubId() const { return loadLe16(bytes.data() + kKeySubIdAt); }
    void setKeySubId(std::uint16_t v) { storeLe16(bytes.data() + kKeySubIdAt, v); }
    std::uint32_t keyId() const { return loadLe32(bytes.data() + kKeyIdAt); }
    void setKeyId(std::uint32_t v) { storeLe32(bytes.data() + kKeyIdAt, v); }
};

// KeyChoice: what the key picker chose for the message or for the attachments. Reset means zeroed
// with slot -1.
struct KeyChoice
{
    static constexpr std::size_t kSize = 48;
    static constexpr std::size_t kKeyChosenAt = 0;
    static constexpr std::size_t kAlgorithmAt = 4;
    static constexpr std::size_t kAttributeAt = 8;
    static constexpr std::size_t kTokenIdAt = 12;
    // The slot takes four bytes here (18-21), while WriteEncryptedFile takes a 16-bit slot. The
    // reset value 0xFFFFFFFF narrows to 0xFFFF, which there selects the password hash.
    static constexpr std::size_t kSlotAt = 18;
    static constexpr std::size_t kKeySubIdAt = 22;
    static constexpr std::size_t kKeyIdAt = 24;
    static constexpr std::size_t kPasswordHashAt = 28;
    static_assert(kPasswordHashAt + kHashSize == kSize);

    KeyChoice() { reset(); }
    // Each copy wipes its own bytes. Because the destructor and copies are declared, there is no
    // implicit move: std::move on a record copies it, and the source keeps its key data until it
    // is destroyed or reset.
    ~KeyChoice() { secureWipe(bytes.data(), bytes.size()); }
    KeyChoice(const KeyChoice&) = default;
    KeyChoice& operator=(const KeyChoice&) = default;

    std::array<std::uint8_t, kSize> bytes{};

    void reset()
    {
        secureWipe(bytes.data(), bytes.size());
        // Has to follow the wipe, which leaves the slot at 0, a value that could be read as a real
        // slot.
        setSlot(0xFFFFFFFFu);
    }
    // Only the exact value 1 counts as chosen; other nonzero values read as false.
    bool keyChosen() const { return loadLe32(bytes.data() + kKeyChosenAt) == 1; }
    void setKeyChosen(bool v) { storeLe32(bytes.data() + kKeyChosenAt, v ? 1u : 0u); }
    std::uint32_t algorithm() const { return loadLe32(bytes.data() + kAlgorithmAt); }
    void setAlgorithm(std::uint32_t v) { storeLe32(bytes.data() + kAlgorithmAt, v); }
    std::uint32_t attribute() const { return loadLe32(bytes.data() + kAttributeAt); }
    void setAttribute(std::uint32_t v) { storeLe32(bytes.data() + kAttributeAt, v); }
    // A view into this record, not a copy: it must not outlive the record, and writing through it
    // changes bytes 12-17.
    std::span<std::uint8_t, kTokenIdSize> tokenId() { return std::span(bytes).subspan<kTokenIdAt, kTokenIdSize>(); }
    std::span<const std::uint8_t, kTokenIdSize> tokenId() const
    {
        return std::span(bytes).subspan<kTokenIdAt, kTokenIdSize>();
    }
    // The token serial inside the token identifier (its bytes 2-5).
    std::uint32_t tokenSerial() const { return loadLe32(bytes.data() + kTokenIdAt + 2); }
    std::uint32_t slot() const { return loadLe32(bytes.data() + kSlotAt); }
    void setSlot(std::uint32_t v) { storeLe32(bytes.data() + kSlotAt, v); }
    std::uint16_t keySubId() const { return loadLe16(bytes.data() + kKeySubIdAt); }
    void setKeySubId(std::uint16_t v) { storeLe16(bytes.data() + kKeySubIdAt, v); }
    std::uint32_t keyId() const { return loadLe32(bytes.data() + kKeyIdAt); }
    void setKeyId(std::uint32_t v) { storeLe32(bytes.data() + kKeyIdAt, v); }
    std::span<std::uint8_t, kHashSize> passwordHash() { return std::span(bytes).subspan<kPasswordHashAt, kHashSize>(); }
    std::span<const std::uint8_t, kHashSize> passwordHash() const
    {
        return std::span(bytes).subspan<kPasswordHashAt, kHashSize>();
    }

    // The key reference a header names for this choice.
    MessageKeyRef keyRef() const
    {
        // Field by field because the offsets differ: algorithm goes from 4 to 0, attribute from 8
        // to 4, sub id from 22 to 8 and key id from 24 to 10. Token identifier, slot and password
        // hash stay behind.
        MessageKeyRef ref;
        ref.setAlgorithm(algorithm());
        ref.setAttribute(attribute());
        ref.setKeySubId(keySubId());
        ref.setKeyId(keyId());
        return ref;
    }
};

// KeyUseRecord: what the chunk cipher hands to the token library.
struct KeyUseRecord
{
    static constexpr std::size_t kSize = 34;
    static constexpr std::size_t kTokenSerialAt = 0;
    // The key id comes before the sub id here, the reverse of the order in the other two records.
    static constexpr std::size_t kKeyIdAt = 4;
    static constexpr std::size_t kKeySubIdAt = 8;
    static constexpr std::size_t kPasswordFlagAt = 10;
    static constexpr std::size_t kPasswordHashAt = 14;
    static_assert(kPasswordHashAt + kHashSize == kSize);

    // A new record is all zero, so usesPassword is false until it is set.
    KeyUseRecord() = default;
    ~KeyUseRecord() { secureWipe(bytes.data(), bytes.size()); }
    KeyUseRecord(const KeyUseRecord&) = default;
    KeyUseRecord& operator=(const KeyUseRecord&) = default;

    std::array<std::uint8_t, kSize> bytes{};

    std::uint32_t tokenSerial() const { return loadLe32(bytes.data() + kTokenSerialAt); }
    void setTokenSerial(std::uint32_t v) { storeLe32(bytes.data() + kTokenSerialAt, v); }
    std::uint32_t keyId() const { return loadLe32(bytes.data() + kKeyIdAt); }
    void setKeyId(std::uint32_t v) { storeLe32(bytes.data() + kKeyIdAt, v); }
    std::uint16_t keySubId() const { return loadLe16(bytes.data() + kKeySubIdAt); }
    void setKeySubId(std::uint16_t v) { storeLe16(bytes.data() + kKeySubIdAt, v); }
    bool usesPassword() const { return loadLe32(bytes.data() + kPasswordFlagAt) == 1; }
    // Changes the flag alone. The hash bytes are neither filled nor cleared, so the caller sets
    // them separately through passwordHash.
    void setUsesPassword(bool v) { storeLe32(bytes.data() + kPasswordFlagAt, v ? 1u : 0u); }
    std::span<std::uint8_t, kHashSize> passwordHash() { return std::span(bytes).subspan<kPasswordHashAt, kHashSize>(); }
    std::span<const std::uint8_t, kHashSize> passwordHash() const
    {
        return std::span(bytes).subspan<kPasswordHashAt, kHashSize>();
    }
};

// The byte array must stay the only data in each record. Another data member or a virtual function
// would change sizeof and break any code that treats the object as its raw bytes.
static_assert(sizeof(MessageKeyRef) == MessageKeyRef::kSize);
static_assert(sizeof(KeyChoice) == KeyChoice::kSize);
static_assert(sizeof(KeyUseRecord) == KeyUseRecord::kSize);

} // namespace zxp::exch
