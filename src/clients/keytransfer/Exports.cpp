// The library's C exports. Nothing thrown inside leaves here: every export answers a status.
#include "clients/keytransfer/ZxpKtw.h"

#include "clients/keytransfer/Transfer.h"
#include "clients/keytransfer/TransferDialogs.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using namespace zxp::ktw;

// Blocks handed to callers carry a small header, so that ordinal 9 frees only its own blocks and
// wipes them whole.
struct BlockHeader
{
    // Payload bytes only; the header's own size is added again when the block is wiped.
    std::uint64_t size;
    std::uint64_t marker;
};
constexpr std::uint64_t kBlockMarker = 0x4B4C42574B54585AULL;

// The caller gets the address just past the header, so freeing has to step back by one BlockHeader
// to reach the start of the allocation. Returns null when malloc fails.
void* newBlock(const void* data, std::size_t size)
{
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr)
        return nullptr;
    header->size = size;
    header->marker = kBlockMarker;
    std::memcpy(header + 1, data, size);
    return header + 1;
}

// Being noexcept, this is the boundary that turns exceptions into statuses: std::bad_alloc, from a
// string or vector for instance, becomes NoMemory and anything else GeneralFailure.
template <class F> std::uint32_t guarded(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return status::NoMemory;
    } catch (...) {
        return status::GeneralFailure;
    }
}

std::span<const std::uint8_t> bytesOf(const void* p, std::uint32_t length)
{
    return {static_cast<const std::uint8_t*>(p), length};
}

// Both output pointers must be non-null; callers check that first. They are written only once the
// allocation has succeeded, and the block then belongs to the caller, who gives it back through
// ZXPKTW_FreeTransferData.
std::uint32_t handOut(const Record& record, void** output, std::uint32_t* outputLength)
{
    void* block = newBlock(record.data(), record.size());
    if (block == nullptr)
        return status::NoMemory;
    *output = block;
    *outputLength = static_cast<std::uint32_t>(record.size());
    return status::Ok;
}

// The input decides which of three jobs runs: no input makes a request, an update is imported, and
// any other record that validates goes to answerRequest.
std::uint32_t process(std::uint32_t serial, void* owner, const void* input, std::uint32_t length, void** output,
                      std::uint32_t* outputLength, const char16_t* senderAddress)
{
    const bool wantsOutput = output != nullptr && outputLength != nullptr;
    // Clearing the outputs before any work means a failure or a cancel leaves null and 0, not
    // stale values the caller might try to free.
    if (wantsOutput) {
        *output = nullptr;
        *outputLength = 0;
    }
    const auto handle = static_cast<WindowHandle>(owner);
    const std::u16string sender =
        senderAddress == nullptr ? std::u16string()
                                 : std::u16string(senderAddress, std::char_traits<char16_t>::length(senderAddress));
    // A null pointer or a zero length each count as no input. The request exists only as output,
    // so having nowhere to put it is an error.
    if (input == nullptr || length == 0) {
        if (!wantsOutput)
            return status::GeneralFailure;
        Record request{};
        if (const std::uint32_t s = makeRequest(serial, request); s != status::Ok)
            return s;
        return handOut(request, output, outputLength);
    }
    std::uint32_t type = 0;
    if (const RecordError e = validateRecord(bytesOf(input, length), &type); e != RecordError::None)
        return statusOf(e);
    // This stands before the output check because an import answers with a status alone, so null
    // outputs are acceptable for it.
    if (type == kTypeUpdate)
        return importUpdate(serial, handle, bytesOf(input, length), sender);
    // Checked before answerRequest so that the user isn't asked to choose a key whose update could
    // not be delivered.
    if (!wantsOutput)
        return status::GeneralFailure;
    Record update{};
    if (const std::uint32_t s = answerRequest(serial, handle, bytesOf(input, length), sender, update); s != status::Ok)
        return s;
    return handOut(update, output, outputLength);
}

} // namespace

extern "C" {

uint32_t ZXPKTW_RunWizard(uint32_t serial, void* owner)
{
    return guarded([&] { return runWizard(serial, static_cast<WindowHandle>(owner)); });
}

uint32_t ZXPKTW_ProcessTransferData(uint32_t serial, void* owner, const void* input, uint32_t length, void** output,
                                    uint32_t* outputLength)
{
    return guarded([&] { return process(serial, owner, input, length, output, outputLength, nullptr); });
}

uint32_t ZXPKTW_ProcessTransferDataEx(uint32_t serial, void* owner, const void* input, uint32_t length, void** output,
                                      uint32_t* outputLength, const char16_t* senderAddress)
{
    return guarded([&] { return process(serial, owner, input, length, output, outputLength, senderAddress); });
}

uint32_t ZXPKTW_ReadTransferFile(const void* record, void** blob, uint32_t* length, uint32_t, uint32_t)
{
    return guarded([&] {
        if (record == nullptr || blob == nullptr || length == nullptr)
            return status::GeneralFailure;
        *blob = nullptr;
        *length = 0;
        // A stored record is exactly the record size; its own length word must say so as well.
        const auto bytes = bytesOf(record, kRecordSize);
        if (const RecordError e = validateRecord(bytes); e != RecordError::None)
            return statusOf(e);
        Record copy{};
        std::memcpy(copy.data(), record, kRecordSize);
        return handOut(copy, blob, length);
    });
}

uint32_t ZXPKTW_OpenTransferData(void** record, const void* blob, uint32_t length)
{
    return guarded([&] {
        if (record == nullptr)
            return status::GeneralFailure;
        *record = nullptr;
        if (blob == nullptr)
            return status::GeneralFailure;
        if (const RecordError e = validateRecord(bytesOf(blob, length)); e != RecordError::None)
            return statusOf(e);
        // The copy takes kRecordSize bytes whatever length says, so it relies on the validation
        // above having accepted the span.
        void* block = newBlock(blob, kRecordSize);
        if (block == nullptr)
            return status::NoMemory;
        *record = block;
        return status::Ok;
    });
}

void ZXPKTW_FreeTransferData(void* data)
{
    if (data == nullptr)
        return;
    auto* header = static_cast<BlockHeader*>(data) - 1;
    if (header->marker != kBlockMarker)
        return; // not one of ours: leaking beats freeing what another allocator owns
    // The size is read from the header before the wipe starts. The wipe covers the header too, so
    // the marker does not linger in freed memory.
    zxp::secureWipe(header, sizeof(BlockHeader) + header->size);
    std::free(header);
}

uint32_t ZXPKTW_GetRecordName(char16_t* name, const char16_t* path, char16_t* sameName, uint32_t capacity,
                              uint32_t* serial)
{
    return guarded([&]() -> std::uint32_t {
        if (name == nullptr || path == nullptr || capacity == 0)
            return status::GeneralFailure;
        // Needs the capacity check above. From here on, a failure to convert the path, read the
        // file or parse the record leaves the caller an empty string.
        name[0] = 0;
        const auto utf8 = zxp::platform::toUtf8(std::u16string_view(path, std::char_traits<char16_t>::length(path)));
        if (!utf8)
            return status::GeneralFailure;
        const auto bytes = readTransferFile(*utf8);
        if (!bytes)
            return status::NotValid;
        Update u;
        if (const RecordError e = readUpdate(*bytes, u); e != RecordError::None)
            return statusOf(e);
        const std::u16string text = zxp::platform::toUtf16Lossy(u.targetName);
        if (!zxp::platform::copyToBuffer(text, name, capacity))
            return status::GeneralFailure;
        // The second buffer is optional and is taken to have the same capacity. Its result is
        // ignored because name already holds the text.
        if (sameName != nullptr && sameName != name)
            (void)zxp::platform::copyToBuffer(text, sameName, capacity);
        if (serial != nullptr)
            *serial = u.targetSerial;
        return status::Ok;
    });
}

// The pointer must be cast back to the export's exact signature before it is called. Numbers
// without a case give null, and ZXPKTW_ProcessTransferDataEx has none.
void* ZXPKTW_GetProcByOrdinal(uint32_t ordinal)
{
    switch (ordinal) {
    case 1:
        return reinterpret_cast<void*>(&ZXPKTW_RunWizard);
    case 2:
        return reinterpret_cast<void*>(&ZXPKTW_ProcessTransferData);
    case 5:
        return reinterpret_cast<void*>(&ZXPKTW_ReadTransferFile);
    case 8:
        return reinterpret_cast<void*>(&ZXPKTW_OpenTransferData);
    case 9:
        return reinterpret_cast<void*>(&ZXPKTW_FreeTransferData);
    case 12:
        return reinterpret_cast<void*>(&ZXPKTW_GetRecordName);
    default:
        return nullptr;
    }
}

} // extern "C"
