#pragma once
// The files the encrypted-file codec reads and writes. The codec sees only this interface, so a
// test can put a file in its place that fails after a given number of bytes.
#include <cstddef>
#include <cstdint>

namespace zxp::maf {

class ByteFile
{
public:
    virtual ~ByteFile() = default;
    // Up to `n` bytes from the current position: the count read (0 at the end), or -1 on error.
    virtual std::int64_t read(std::uint8_t* buffer, std::size_t n) = 0;
    // All `n` bytes at the current position; false on an error or a short write.
    virtual bool write(const std::uint8_t* data, std::size_t n) = 0;
    virtual bool seek(std::uint64_t offset) = 0;
};

// Exactly `n` bytes, or false (error, or the file ended first).
bool readExactly(ByteFile& file, std::uint8_t* buffer, std::size_t n);

// An open descriptor; the descriptor stays the caller's.
class FdFile : public ByteFile
{
public:
    explicit FdFile(int fd) : m_fd(fd) {}
    std::int64_t read(std::uint8_t* buffer, std::size_t n) override;
    bool write(const std::uint8_t* data, std::size_t n) override;
    bool seek(std::uint64_t offset) override;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace zxp::maf
