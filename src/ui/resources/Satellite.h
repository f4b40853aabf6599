#pragma once
// Satellites: each program's user-interface texts in one language, kept beside the install as
// <install folder>/share/zxp/lang/<module>.<language id> (for example ZxpFEApi.1033), in the table
// format of StringTable.h. A program never depends on its satellite: every text also exists built
// in, and a missing satellite (or a text missing from it) falls back to the built-in text.
// Only the configured install folder counts; the current directory is never searched.
#include "base/codes/FrontEndCodes.h"
#include "ui/resources/StringTable.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::ui::res {

// The installed language. The suite is installed in one language only.
inline constexpr std::uint32_t kInstallLanguage = 1033;
std::uint32_t currentInstallLanguage();

// <install folder>/share/zxp/lang
std::filesystem::path languageFolder();

// Module names are plain file-name stems (letters, digits, '_', '-', '.'; no "..", at most 64
// characters); anything else names no satellite, so a caller's text can never leave the folder.
bool isValidModuleName(std::string_view module);

// The satellite file of a module: the exact name when it exists, else a file whose name differs
// only in ASCII case (module names are matched without regard to case, as callers spell them
// both ways). nullopt when there is none or the name is not valid.
std::optional<std::filesystem::path> findSatellite(std::string_view module, std::uint32_t language = kInstallLanguage);

// Loads a module's satellite; null when it is missing or unreadable. The caller owns the result.
std::shared_ptr<const StringTable> loadSatellite(std::string_view module, std::uint32_t language = kInstallLanguage);

// One string of another module's satellite (or of an explicit table file), copied with its
// terminator into the caller's buffer of `capacity` characters. codes::frontend::NotFound when the
// satellite or the string is missing, codes::frontend::BufferTooSmall (and an empty buffer) when it
// does not fit: a cut title would find the wrong window.
std::uint32_t loadSatelliteString(std::string_view module, std::uint32_t id, char16_t* buffer, std::size_t capacity);
std::uint32_t loadTableString(const std::filesystem::path& table, std::uint32_t id, char16_t* buffer,
                              std::size_t capacity);

struct BuiltinString
{
    std::uint32_t id;
    std::u16string_view text;
};

// The resource source of one module: its built-in texts, replaced text by text by its satellite.
// The satellite is loaded on first use and kept for the life of the process.
class ResourceModule
{
public:
    ResourceModule(std::string name, std::span<const BuiltinString> builtins);
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;

    const std::string& name() const { return m_name; }

    // The satellite's text, else the built-in one, else nullopt.
    std::optional<std::u16string> findString(std::uint32_t id) const;
    // As findString, empty when missing (a missing text leaves its control empty).
    std::u16string string(std::uint32_t id) const;
    // A dialog's caption (key kCaptionKey) or control text from the satellite; the built-in
    // dialog texts are in the dialog's own control table.
    std::optional<std::u16string> dialogText(std::uint32_t dialogId, std::uint32_t key) const;

    // The satellite in use, null when there is none.
    std::shared_ptr<const StringTable> satellite() const;
    // Forgets the loaded satellite so that the next look-up reads it again (tests, reinstall).
    void reload() const;

private:
    std::string m_name;
    std::span<const BuiltinString> m_builtins;
    mutable std::mutex m_mutex;
    mutable bool m_loaded = false;
    mutable std::shared_ptr<const StringTable> m_satellite;
};

} // namespace zxp::ui::res
