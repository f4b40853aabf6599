#pragma once
// Files for codec tests: one in memory, and a wrapper whose writes fail once a given number of
// bytes went through.
#include "file-api/ByteFile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace zxp::maf::testing {

class MemoryFile : public ByteFile
{
public:
    MemoryFile() = default;
    explicit MemoryFile(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}

    std::int64_t read(std::uint8_t* buffer, std::size_t n) override
    {
        const std::size_t available = m_at < data.size() ? data.size() - m_at : 0;
        const std::size_t take = std::min(n, available);
        if (take != 0)
            std::memcpy(buffer, data.data() + m_at, take);
        m_at += take;
        return static_cast<std::int64_t>(take);
    }
    bool write(const std::uint8_t* bytes, std::size_t n) override
    {
        const std::size_t over = std::min(n, data.size() > m_at ? data.size() - m_at : 0);
        if (over != 0)
            std::memcpy(data.data() + m_at, bytes, over);
        if (m_at > data.size())
            data.resize(m_at);
        data.insert(data.end(), bytes + over, bytes + n);
        m_at += n;
        return true;
    }
    bool seek(std::uint64_t offset) override
    {
        m_at = static_cast<std::size_t>(offset);
        return true;
    }

    std::vector<std::uint8_t> data;

private:
    std::size_t m_at = 0;
};

// Passes writes on until `budget` bytes went through; the write that would cross it writes what
// fits and fails, and so does every later one.
class FailingFile : public ByteFile
{
public:
    FailingFile(ByteFile& inner, std::size_t budget) : m_inner(inner), m_budget(budget) {}
    std::int64_t read(std::uint8_t* buffer, std::size_t n) override { return m_inner.read(buffer, n); }
    bool write(const std::uint8_t* bytes, std::size_t n) override
    {
        const std::size_t fits = std::min(n, m_budget);
        if (fits != 0 && !m_inner.write(bytes, fits))
            return false;
        m_budget -= fits;
        if (fits < n) {
            failed = true;
            return false;
        }
        return true;
    }
    bool seek(std::uint64_t offset) override { return m_inner.seek(offset); }

    bool failed = false;

private:
    ByteFile& m_inner;
    std::size_t m_budget;
};

} // namespace zxp::maf::testing
