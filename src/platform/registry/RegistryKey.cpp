/*
 * Wraps registry key handles and change events in owning objects, and turns the raw bytes of
 * values into numbers, strings and lists and back. An object holds at most one handle, and
 * opening, creating or move-assigning closes the old one first. The typed readers go through
 * readValue and check type or size afterwards, while the typed writers build the stored bytes and
 * hand them to writeValue. A watch is armed on a key and then waited on; each arming reports one
 * change, so it must be armed again for the next.
 */
#include "platform/registry/RegistryKey.h"

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"

namespace zxp::platform {

using namespace win;

// Strings are copied between char16_t and bytes without swapping, so a big-endian build would
// store them in the wrong order.
static_assert(std::endian::native == std::endian::little, "registry strings are stored as UTF-16LE");

namespace {

// A string_view need not end in a terminator, but the registry calls take terminated names. The
// temporary lives to the end of the calling expression, long enough for its c_str().
std::u16string terminated(std::u16string_view s)
{
    return std::u16string(s);
}

// An odd last byte is dropped: 5 bytes give 2 units. Copying also avoids reading a byte buffer
// through a char16_t pointer.
std::u16string unitsOf(const std::vector<std::uint8_t>& data)
{
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty())
        std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

} // namespace

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept
{
    if (this != &other) {
        close();
        m_key = other.release();
    }
    return *this;
}

LSTATUS RegistryKey::open(HKEY parent, std::u16string_view subKey, REGSAM access)
{
    // Closed first because the call below writes over m_key. The parent must therefore not be this
    // object's own handle.
    close();
    return RegOpenKeyExW(parent, terminated(subKey).c_str(), 0, access, &m_key);
}

LSTATUS RegistryKey::create(HKEY parent, std::u16string_view subKey, REGSAM access, bool* created)
{
    close();
    DWORD disposition = 0;
    LSTATUS st = RegCreateKeyExW(parent, terminated(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                 nullptr, &m_key, &disposition);
    // A failed call reports false, whatever the disposition holds.
    if (created != nullptr)
        *created = st == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
    return st;
}

void RegistryKey::close() noexcept
{
    if (m_key != nullptr)
        RegCloseKey(m_key);
    m_key = nullptr;
}

HKEY RegistryKey::release() noexcept
{
    HKEY k = m_key;
    m_key = nullptr;
    return k;
}

// Asks for the size, then reads. If the value has outgrown the buffer by then, ERROR_MORE_DATA
// starts over with the new size. The second call sets the type again, so type and bytes come from
// the same read.
LSTATUS RegistryKey::readValue(std::u16string_view name, DWORD& type, std::vector<std::uint8_t>& data) const
{
    const std::u16string n = terminated(name);
    // Another process may change the value between asking its size and reading it.
    for (;;) {
        DWORD size = 0;
        LSTATUS st = RegQueryValueExW(m_key, n.c_str(), nullptr, &type, nullptr, &size);
        if (st != ERROR_SUCCESS)
            return st;
        data.resize(size + 1); // never a zero-sized buffer, which reads as "size only"
        size = static_cast<DWORD>(data.size());
        st = RegQueryValueExW(m_key, n.c_str(), nullptr, &type, data.data(), &size);
        if (st == ERROR_MORE_DATA)
            continue;
        // Cuts off the spare byte: a 4-byte value is read into 5 bytes and trimmed back to 4.
        data.resize(st == ERROR_SUCCESS ? size : 0);
        return st;
    }
}

std::optional<std::uint32_t> RegistryKey::readDword(std::u16string_view name) const
{
    DWORD type = 0;
    std::vector<std::uint8_t> d;
    if (readValue(name, type, d) != ERROR_SUCCESS || type != REG_DWORD || d.size() != 4)
        return std::nullopt;
    return loadLe32(d.data());
}

std::optional<std::uint64_t> RegistryKey::readQword(std::u16string_view name) const
{
    DWORD type = 0;
    std::vector<std::uint8_t> d;
    if (readValue(name, type, d) != ERROR_SUCCESS || type != REG_QWORD || d.size() != 8)
        return std::nullopt;
    return loadLe64(d.data());
}

std::optional<std::u16string> RegistryKey::readString(std::u16string_view name) const
{
    DWORD type = 0;
    std::vector<std::uint8_t> d;
    if (readValue(name, type, d) != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    std::u16string s = unitsOf(d);
    // Stops at the first terminator. Without one, find gives npos and min keeps the whole string,
    // so values stored unterminated read correctly.
    s.resize(std::min(s.size(), s.find(u'\0')));
    return s;
}

std::optional<std::vector<std::u16string>> RegistryKey::readMultiString(std::u16string_view name) const
{
    DWORD type = 0;
    std::vector<std::uint8_t> d;
    if (readValue(name, type, d) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return std::nullopt;
    std::u16string all = unitsOf(d);
    std::vector<std::u16string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        // For "ab", "c" and the closing terminator, start goes 0, 3, 5; at 5 end equals start and
        // the list is done. If the last string lacks its terminator, end is the size and the loop
        // stops after taking it.
        std::size_t end = std::min(all.size(), all.find(u'\0', start));
        if (end == start)
            break; // the empty string ends the list
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Accepts a value of any type, not just REG_BINARY, and returns its stored bytes.
std::optional<std::vector<std::uint8_t>> RegistryKey::readBinary(std::u16string_view name) const
{
    DWORD type = 0;
    std::vector<std::uint8_t> d;
    if (readValue(name, type, d) != ERROR_SUCCESS)
        return std::nullopt;
    return d;
}

LSTATUS RegistryKey::writeValue(std::u16string_view name, DWORD type, std::span<const std::uint8_t> data) const
{
    return RegSetValueExW(m_key, terminated(name).c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS RegistryKey::writeDword(std::u16string_view name, std::uint32_t value) const
{
    std::uint8_t b[4];
    storeLe32(b, value);
    return writeValue(name, REG_DWORD, b);
}

LSTATUS RegistryKey::writeQword(std::u16string_view name, std::uint64_t value) const
{
    std::uint8_t b[8];
    storeLe64(b, value);
    return writeValue(name, REG_QWORD, b);
}

LSTATUS RegistryKey::writeString(std::u16string_view name, std::u16string_view text, DWORD type) const
{
    const std::u16string s(text);
    // The size counts the terminator, so "ab" is stored as 6 bytes.
    return writeValue(name, type,
                      std::span(reinterpret_cast<const std::uint8_t*>(s.c_str()), (s.size() + 1) * sizeof(char16_t)));
}

LSTATUS RegistryKey::writeMultiString(std::u16string_view name, const std::vector<std::u16string>& texts) const
{
    std::u16string all;
    for (const auto& t : texts) {
        all += t;
        all.push_back(u'\0');
    }
    // Closes the list, so an empty one is stored as a single terminator. An empty text inside the
    // list would end it early for readMultiString.
    all.push_back(u'\0');
    return writeValue(name, REG_MULTI_SZ,
                      std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size() * sizeof(char16_t)));
}

LSTATUS RegistryKey::writeBinary(std::u16string_view name, std::span<const std::uint8_t> data) const
{
    return writeValue(name, REG_BINARY, data);
}

LSTATUS RegistryKey::deleteValue(std::u16string_view name) const
{
    return RegDeleteValueW(m_key, terminated(name).c_str());
}

LSTATUS RegistryKey::deleteTree(std::u16string_view subKey) const
{
    // An empty name becomes null, which clears everything below this key but keeps the key.
    return RegDeleteTreeW(m_key, subKey.empty() ? nullptr : terminated(subKey).c_str());
}

std::vector<std::u16string> RegistryKey::subKeyNames() const
{
    std::vector<std::u16string> names;
    char16_t buf[kMaxKeyNameChars + 1];
    for (DWORD i = 0;; ++i) {
        // Set again each round, because the call replaces the buffer size with the name's length.
        DWORD cch = kMaxKeyNameChars + 1;
        // Any error ends the list, not only running out of subkeys, so a failure yields the names
        // gathered so far.
        if (RegEnumKeyExW(m_key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(buf, cch);
    }
}

std::vector<std::u16string> RegistryKey::valueNames() const
{
    std::vector<std::u16string> names;
    // On the heap, since the longest value name takes 32 KB with its terminator.
    std::u16string buf(kMaxValueNameChars + 1, u'\0');
    for (DWORD i = 0;; ++i) {
        DWORD cch = kMaxValueNameChars + 1;
        if (RegEnumValueW(m_key, i, buf.data(), &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(buf.data(), cch);
    }
}

std::optional<std::uint64_t> RegistryKey::lastWriteTime() const
{
    std::uint64_t t = 0;
    if (RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &t) != ERROR_SUCCESS)
        return std::nullopt;
    return t;
}

RegistryWatch::~RegistryWatch()
{
    if (m_event != nullptr)
        RegCloseChangeEvent(m_event);
}

RegistryWatch& RegistryWatch::operator=(RegistryWatch&& other) noexcept
{
    if (this != &other) {
        if (m_event != nullptr)
            RegCloseChangeEvent(m_event);
        m_event = other.m_event;
        other.m_event = nullptr;
    }
    return *this;
}

// Returns at once. Arm before reading the values, so that a change made during the read still
// signals the event.
LSTATUS RegistryWatch::arm(const RegistryKey& key, bool subtree, DWORD filter)
{
    if (m_event == nullptr)
        return ERROR_OUTOFMEMORY;
    return RegNotifyChangeKeyValue(key.handle(), subtree ? 1 : 0, filter, m_event, 1);
}

bool RegistryWatch::wait(std::chrono::milliseconds timeout) const
{
    // Capped one below INFINITE, so that a huge timeout does not turn into an endless wait. False
    // means a timeout, a failed wait or no event.
    auto ms = static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), INFINITE - 1));
    return m_event != nullptr && RegWaitForChangeEvent(m_event, ms) == WAIT_OBJECT_0;
}

} // namespace zxp::platform
