#pragma once
// A key handle that closes itself, with typed readers and writers, for the code of ours that is not
// a port of the system's registry calls. It goes through the same calls as everyone else.
#include "platform/registry/Registry.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::platform {

class RegistryKey
{
public:
    RegistryKey() = default;
    explicit RegistryKey(win::HKEY adopted) noexcept : m_key(adopted) {}
    ~RegistryKey() { close(); }
    RegistryKey(RegistryKey&& other) noexcept : m_key(other.release()) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    win::LSTATUS open(win::HKEY parent, std::u16string_view subKey, win::REGSAM access = win::KEY_READ);
    win::LSTATUS create(win::HKEY parent, std::u16string_view subKey,
                        win::REGSAM access = win::KEY_READ | win::KEY_WRITE, bool* created = nullptr);
    void close() noexcept;
    bool isOpen() const { return m_key != nullptr; }
    win::HKEY handle() const { return m_key; }
    win::HKEY release() noexcept;

    // nullopt when the value is missing or is not of the type and size asked for: a REG_DWORD of
    // other than four bytes is no DWORD, as the system's readers have always held.
    std::optional<std::uint32_t> readDword(std::u16string_view name) const;
    std::optional<std::uint64_t> readQword(std::u16string_view name) const;
    // REG_SZ or REG_EXPAND_SZ (not expanded), up to the first terminator.
    std::optional<std::u16string> readString(std::u16string_view name) const;
    std::optional<std::vector<std::u16string>> readMultiString(std::u16string_view name) const;
    // The bytes of a value of any type.
    std::optional<std::vector<std::uint8_t>> readBinary(std::u16string_view name) const;
    win::LSTATUS readValue(std::u16string_view name, win::DWORD& type, std::vector<std::uint8_t>& data) const;

    win::LSTATUS writeDword(std::u16string_view name, std::uint32_t value) const;
    win::LSTATUS writeQword(std::u16string_view name, std::uint64_t value) const;
    // Stored with its terminator.
    win::LSTATUS writeString(std::u16string_view name, std::u16string_view text, win::DWORD type = win::REG_SZ) const;
    win::LSTATUS writeMultiString(std::u16string_view name, const std::vector<std::u16string>& texts) const;
    win::LSTATUS writeBinary(std::u16string_view name, std::span<const std::uint8_t> data) const;
    win::LSTATUS writeValue(std::u16string_view name, win::DWORD type, std::span<const std::uint8_t> data) const;
    win::LSTATUS deleteValue(std::u16string_view name) const;
    win::LSTATUS deleteTree(std::u16string_view subKey) const;

    std::vector<std::u16string> subKeyNames() const;
    std::vector<std::u16string> valueNames() const;
    std::optional<std::uint64_t> lastWriteTime() const;

private:
    win::HKEY m_key = nullptr;
};

// A change watch on a key: armed, it becomes signalled at the first change it covers, in any
// process, and stays so until re-armed or reset.
class RegistryWatch
{
public:
    RegistryWatch() : m_event(win::RegCreateChangeEvent()) {}
    ~RegistryWatch();
    RegistryWatch(RegistryWatch&& other) noexcept : m_event(other.m_event) { other.m_event = nullptr; }
    RegistryWatch& operator=(RegistryWatch&& other) noexcept;
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    win::LSTATUS arm(const RegistryKey& key, bool subtree,
                     win::DWORD filter = win::REG_NOTIFY_CHANGE_NAME | win::REG_NOTIFY_CHANGE_LAST_SET);
    bool signalled() const { return wait(std::chrono::milliseconds(0)); }
    bool wait(std::chrono::milliseconds timeout) const;
    void reset() const { win::RegResetChangeEvent(m_event); }
    // Readable while signalled.
    int fd() const { return win::RegChangeEventFd(m_event); }
    win::HREGEVENT event() const { return m_event; }

private:
    win::HREGEVENT m_event;
};

} // namespace zxp::platform
