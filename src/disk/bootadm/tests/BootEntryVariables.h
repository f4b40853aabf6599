#pragma once
// The firmware's boot variables as efivarfs shows them (under a folder's efivars), for tests of
// what reads them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zxp::bootadm::testing {

// One variable of the global vendor: its attributes first, then `data`.
inline void writeBootVariable(const std::filesystem::path& firmwareDir, const std::string& name,
                              const std::vector<std::uint8_t>& data)
{
    const std::filesystem::path vars = firmwareDir / "efivars";
    std::filesystem::create_directories(vars);
    std::vector<std::uint8_t> file = {7, 0, 0, 0};
    file.insert(file.end(), data.begin(), data.end());
    std::ofstream(vars / (name + "-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// Boot entry `number` naming `path` on a hard-disk partition; `listLengthExtra` overstates the
// length of its device path list.
inline void writeBootOption(const std::filesystem::path& firmwareDir, std::uint16_t number, const std::u16string& path,
                            std::size_t listLengthExtra = 0)
{
    const auto u16 = [](std::vector<std::uint8_t>& out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    std::vector<std::uint8_t> list;
    list.insert(list.end(), {4, 1, 42, 0}); // the partition node
    list.resize(42, 0);
    list.insert(list.end(), {4, 4});
    u16(list, static_cast<std::uint16_t>(4 + (path.size() + 1) * 2));
    for (const char16_t c : path)
        u16(list, c);
    u16(list, 0);
    list.insert(list.end(), {0x7F, 0xFF, 4, 0});
    std::vector<std::uint8_t> option = {1, 0, 0, 0};
    u16(option, static_cast<std::uint16_t>(list.size() + listLengthExtra));
    for (const char16_t c : std::u16string(u"debian"))
        u16(option, c);
    u16(option, 0);
    option.insert(option.end(), list.begin(), list.end());
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", number);
    writeBootVariable(firmwareDir, name, option);
}

// BootOrder (or BootCurrent, with one entry) naming `entries`.
inline void writeBootList(const std::filesystem::path& firmwareDir, const std::string& name,
                          const std::vector<std::uint16_t>& entries)
{
    std::vector<std::uint8_t> data;
    for (const std::uint16_t entry : entries) {
        data.push_back(static_cast<std::uint8_t>(entry));
        data.push_back(static_cast<std::uint8_t>(entry >> 8));
    }
    writeBootVariable(firmwareDir, name, data);
}

// A start through boot entry 0001 naming `path`: BootCurrent unless `orderOnly`, which leaves
// BootOrder to name it.
inline void writeBootEntry(const std::filesystem::path& firmwareDir, const std::u16string& path, bool orderOnly = false,
                           std::size_t listLengthExtra = 0)
{
    writeBootOption(firmwareDir, 1, path, listLengthExtra);
    writeBootList(firmwareDir, orderOnly ? "BootOrder" : "BootCurrent", {1});
}

} // namespace zxp::bootadm::testing
