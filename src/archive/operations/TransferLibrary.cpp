/*
 * Wraps the ZXPKTW calls so that callers deal in spans, arrays and owned blocks. The entry points
 * are weak symbols, whose address is null when the library is not there, so the wrappers test it
 * before calling. Blocks from the library go back through its own free function, at once in
 * copyRecord or when a LibraryBlock ends. readSmallFile stands apart and sorts file errors into a
 * few outcomes.
 */
#include "archive/operations/TransferLibrary.h"

#include "clients/keytransfer/ZxpKtw.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

#include <cstring>
#include <system_error>

#pragma weak ZXPKTW_ProcessTransferData
#pragma weak ZXPKTW_OpenTransferData
#pragma weak ZXPKTW_ReadTransferFile
#pragma weak ZXPKTW_FreeTransferData
#pragma weak ZXPKTW_GetRecordName

namespace zxp::archive::ops {

LibraryBlock::~LibraryBlock()
{
    if (m_data != nullptr && ZXPKTW_FreeTransferData != nullptr)
        ZXPKTW_FreeTransferData(m_data);
}

namespace transferLibrary {

namespace {

constexpr std::size_t kRecordSize = 377;

// A parsed record the library handed out, copied and freed.
bool copyRecord(void* parsed, std::array<std::uint8_t, kRecordSize>& record)
{
    if (parsed == nullptr)
        return false;
    std::memcpy(record.data(), parsed, kRecordSize);
    // Called without a null test of its own: parse has already made sure that the free function is
    // present.
    ZXPKTW_FreeTransferData(parsed);
    return true;
}

} // namespace

std::uint32_t process(std::uint32_t serial, std::span<const std::uint8_t> input, LibraryBlock* output)
{
    if (ZXPKTW_ProcessTransferData == nullptr)
        return kLibraryMissing;
    return ZXPKTW_ProcessTransferData(
        serial, nullptr, input.empty() ? nullptr : input.data(), static_cast<std::uint32_t>(input.size()),
        output != nullptr ? output->data() : nullptr, output != nullptr ? output->length() : nullptr);
}

bool parse(std::span<const std::uint8_t> blob, std::array<std::uint8_t, kRecordSize>& record)
{
    if (ZXPKTW_OpenTransferData == nullptr || ZXPKTW_FreeTransferData == nullptr || blob.empty())
        return false;
    void* parsed = nullptr;
    if (ZXPKTW_OpenTransferData(&parsed, blob.data(), static_cast<std::uint32_t>(blob.size())) != 0) {
        // A failed open may still have set the pointer, so it is released here too.
        if (parsed != nullptr)
            ZXPKTW_FreeTransferData(parsed);
        return false;
    }
    return copyRecord(parsed, record);
}

bool rebuild(const std::array<std::uint8_t, kRecordSize>& stored, LibraryBlock& blob)
{
    if (ZXPKTW_ReadTransferFile == nullptr)
        return false;
    // A success status with an empty block counts as failure, so callers never go on with a blob
    // of no bytes.
    return ZXPKTW_ReadTransferFile(stored.data(), blob.data(), blob.length(), 0, 0) == 0 && !blob.bytes().empty();
}

bool recordName(const std::filesystem::path& path, std::string& name, std::uint32_t& serial)
{
    if (ZXPKTW_GetRecordName == nullptr)
        return false;
    const auto wide = platform::toUtf16(path.string());
    if (!wide)
        return false;
    char16_t buffer[17] = {};
    std::uint32_t target = 0;
    if (ZXPKTW_GetRecordName(buffer, wide->c_str(), buffer, 17, &target) != 0)
        return false;
    buffer[16] = 0;
    // At most 16 narrow bytes, cut between characters.
    std::string utf8 = platform::toUtf8Lossy(buffer);
    // Fifteen ASCII letters and an "é" make 17 bytes: n starts at 16, byte 16 is a continuation
    // byte, so n drops to 15 and the "é" goes whole. A name that fits is left alone.
    std::size_t n = std::min<std::size_t>(utf8.size(), 16);
    if (n < utf8.size())
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
            --n;
    name = utf8.substr(0, n);
    serial = target;
    return true;
}

SmallFile readSmallFile(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out)
{
    const std::error_code ec = readWholeFile(path, limit, out);
    if (ec == std::errc::file_too_large)
        return SmallFile::TooLarge;
    // These errors mean the path gave no file to read; what remains, such as an I/O error, is
    // CannotRead.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
        ec == std::errc::is_a_directory || ec == std::errc::too_many_symbolic_link_levels)
        return SmallFile::CannotOpen;
    if (ec)
        return SmallFile::CannotRead;
    return out.empty() ? SmallFile::Empty : SmallFile::Read;
}

} // namespace transferLibrary

} // namespace zxp::archive::ops
