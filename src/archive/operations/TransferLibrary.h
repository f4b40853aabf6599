#pragma once
// The key-transfer library as the archive side calls it. The program links zxpktw64; without it
// every call answers kLibraryMissing. Whatever the library hands out is freed through it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zxp::archive::ops {

inline constexpr std::uint32_t kLibraryMissing = 0xE000007E;

// A block the library handed out, freed with it on every way out.
class LibraryBlock
{
public:
    LibraryBlock() = default;
    ~LibraryBlock();
    LibraryBlock(const LibraryBlock&) = delete;
    LibraryBlock& operator=(const LibraryBlock&) = delete;
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(m_data), m_length}; }
    void** data() { return &m_data; }
    std::uint32_t* length() { return &m_length; }

private:
    void* m_data = nullptr;
    std::uint32_t m_length = 0;
};

enum class SmallFile
{
    Read,
    Empty,
    TooLarge,
    CannotOpen,
    CannotRead,
};

namespace transferLibrary {

// No input: a request of the key-file. A request and `output`: the update for its requester,
// after the user chose the key. An update and no output: its key imported after the user agreed.
std::uint32_t process(std::uint32_t serial, std::span<const std::uint8_t> input, LibraryBlock* output);
// The parsed record of a transfer blob; false when it is none.
bool parse(std::span<const std::uint8_t> blob, std::array<std::uint8_t, 377>& record);
// The blob of a stored 377-byte record, checked.
bool rebuild(const std::array<std::uint8_t, 377>& stored, LibraryBlock& blob);
// Target name (UTF-8, at most 16 bytes, cut between characters) and target serial of the update
// in the file at `path`.
bool recordName(const std::filesystem::path& path, std::string& name, std::uint32_t& serial);
// A file of at most `limit` bytes, read whole.
SmallFile readSmallFile(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out);

} // namespace transferLibrary

} // namespace zxp::archive::ops
