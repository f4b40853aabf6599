#pragma once
// Secrets (passwords, digests, keys, plaintext) live in this type: its bytes are wiped when it is
// released or shrunk, and it is never copied implicitly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <string.h> // explicit_bzero

namespace zxp {

inline void secureWipe(void* p, std::size_t n) noexcept
{
    if (p != nullptr && n != 0)
        ::explicit_bzero(p, n);
}

// A string holder whose characters are wiped when it goes, for text that held plaintext. What the
// string gave up while growing is not covered: reserve first where that matters.
template <typename Char> struct WipedString
{
    std::basic_string<Char> text;
    WipedString() = default;
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { secureWipe(text.data(), text.size() * sizeof(Char)); }
};

class SecureBuffer
{
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size) : m_data(size) {}
    SecureBuffer(const void* data, std::size_t size) : m_data(size)
    {
        if (size != 0)
            std::memcpy(m_data.data(), data, size);
    }
    ~SecureBuffer() { clear(); }

    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    SecureBuffer(SecureBuffer&& other) noexcept : m_data(std::move(other.m_data)) { other.m_data.clear(); }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept
    {
        if (this != &other) {
            clear();
            m_data = std::move(other.m_data);
            other.m_data.clear();
        }
        return *this;
    }

    SecureBuffer clone() const { return SecureBuffer(m_data.data(), m_data.size()); }

    std::uint8_t* data() noexcept { return m_data.data(); }
    const std::uint8_t* data() const noexcept { return m_data.data(); }
    std::size_t size() const noexcept { return m_data.size(); }
    bool empty() const noexcept { return m_data.empty(); }
    std::span<std::uint8_t> span() noexcept { return m_data; }
    std::span<const std::uint8_t> span() const noexcept { return m_data; }
    std::uint8_t& operator[](std::size_t i) noexcept { return m_data[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return m_data[i]; }

    // Growing moves the bytes into a new block, so the old block is wiped first.
    void resize(std::size_t size)
    {
        if (size <= m_data.capacity()) {
            if (size < m_data.size())
                secureWipe(m_data.data() + size, m_data.size() - size);
            m_data.resize(size);
            return;
        }
        std::vector<std::uint8_t> bigger(size);
        if (!m_data.empty())
            std::memcpy(bigger.data(), m_data.data(), m_data.size());
        clear();
        m_data = std::move(bigger);
    }

    void clear() noexcept
    {
        // Bytes past size() may still hold an earlier, longer secret.
        m_data.resize(m_data.capacity());
        secureWipe(m_data.data(), m_data.size());
        m_data.clear();
    }

    bool operator==(const SecureBuffer& o) const noexcept
    {
        return m_data.size() == o.m_data.size() &&
               (m_data.empty() || constantTimeCompare(m_data.data(), o.m_data.data(), m_data.size()) == 0);
    }

private:
    static int constantTimeCompare(const void* a, const void* b, std::size_t n) noexcept
    {
        auto* x = static_cast<const volatile std::uint8_t*>(a);
        auto* y = static_cast<const volatile std::uint8_t*>(b);
        std::uint8_t d = 0;
        for (std::size_t i = 0; i < n; ++i)
            d |= static_cast<std::uint8_t>(x[i] ^ y[i]);
        return d;
    }

    std::vector<std::uint8_t> m_data;
};

} // namespace zxp
