#pragma once
// A whole message's bytes held once, in the buffer GMime reads from and writes into: a large message
// is neither copied into a vector to be handed on nor copied again to be parsed. Copies of a
// MessageBytes share the buffer, which nobody changes once it is filled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

struct _GByteArray;
struct _GMimeStream;

namespace zxp::mail {

class MessageBytes
{
public:
    MessageBytes() = default;
    ~MessageBytes();
    MessageBytes(const MessageBytes& other);
    MessageBytes& operator=(const MessageBytes& other);
    MessageBytes(MessageBytes&& other) noexcept;
    MessageBytes& operator=(MessageBytes&& other) noexcept;

    static MessageBytes copyOf(std::span<const std::uint8_t> bytes);
    // Empty, with room for `size` bytes written through stream().
    static MessageBytes withCapacity(std::size_t size);
    // Exactly `size` bytes, written by `fill` straight into the buffer; empty when the memory is not there.
    static MessageBytes filled(std::size_t size, const std::function<void(std::uint8_t*)>& fill);
    // Everything up to the end of `in`; errc::file_too_large past `maxSize` bytes.
    static std::error_code read(std::FILE* in, std::size_t maxSize, MessageBytes& out);
    // A file's contents, links followed as an open follows them.
    static std::error_code readFile(const std::filesystem::path& path, std::size_t maxSize, MessageBytes& out);

    const std::uint8_t* data() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> span() const { return {data(), size()}; }
    std::vector<std::uint8_t> toVector() const { return {data(), data() + size()}; }
    // The memory stream over the bytes (no reference given), null when empty: what GMime parses.
    _GMimeStream* stream() const { return m_stream; }

private:
    // Takes over the array, which the memory stream made over it owns from then on.
    static MessageBytes fromArray(_GByteArray* array);
    _GMimeStream* m_stream = nullptr;
};

} // namespace zxp::mail
