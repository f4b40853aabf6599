/*
 * Resolves a module's texts from its satellite file, with built-in strings as the fallback.
 * findSatellite checks the module name and turns it into a file in the language folder,
 * loadSatellite parses that file, and ResourceModule keeps the result under its mutex until
 * reload(). The functions that copy into a caller's buffer share copyString and read their table
 * afresh on each call, without that cache.
 */
#include "ui/resources/Satellite.h"

#include "platform/Environment.h"
#include "platform/text/Text.h"

namespace zxp::ui::res {
namespace fs = std::filesystem;

std::uint32_t currentInstallLanguage()
{
    return kInstallLanguage;
}

fs::path languageFolder()
{
    return platform::placePath(platform::Place::InstallDir) / "share" / "zxp" / "lang";
}

bool isValidModuleName(std::string_view module)
{
    if (module.empty() || module.size() > 64 || module.front() == '.' || module.find("..") != std::string_view::npos)
        return false;
    for (char c : module) {
        // Explicit ASCII ranges keep the test independent of the locale and refuse path separators
        // and drive colons.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<fs::path> findSatellite(std::string_view module, std::uint32_t language)
{
    if (!isValidModuleName(module))
        return std::nullopt;
    std::string fileName = std::string(module) + "." + std::to_string(language);
    fs::path folder = languageFolder();
    std::error_code ec;
    fs::path exact = folder / fileName;
    if (fs::is_regular_file(exact, ec))
        return exact;
    // The error_code overloads keep a missing or unreadable folder from throwing; the scan just
    // ends and nothing is found.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (platform::equalsNoCase(it->path().filename().native(), fileName) && it->is_regular_file(ec))
            return it->path();
    }
    return std::nullopt;
}

std::shared_ptr<const StringTable> loadSatellite(std::string_view module, std::uint32_t language)
{
    auto path = findSatellite(module, language);
    if (!path)
        return nullptr;
    auto table = StringTable::load(*path);
    if (!table)
        return nullptr;
    return std::make_shared<const StringTable>(std::move(*table));
}

namespace {

std::uint32_t copyString(const StringTable* table, std::uint32_t id, char16_t* buffer, std::size_t capacity)
{
    // The text points into the table, so the caller must keep the table alive during the call.
    const std::u16string* text = table ? table->string(id) : nullptr;
    if (!text) {
        if (buffer && capacity > 0)
            buffer[0] = u'\0';
        return codes::frontend::NotFound;
    }
    // A text that exists but has no buffer to go to also reports BufferTooSmall, not NotFound.
    if (!buffer || !platform::copyToBuffer(*text, buffer, capacity))
        return codes::frontend::BufferTooSmall;
    return codes::Ok;
}

} // namespace

std::uint32_t loadSatelliteString(std::string_view module, std::uint32_t id, char16_t* buffer, std::size_t capacity)
{
    auto table = loadSatellite(module);
    return copyString(table.get(), id, buffer, capacity);
}

std::uint32_t loadTableString(const fs::path& table, std::uint32_t id, char16_t* buffer, std::size_t capacity)
{
    auto loaded = StringTable::load(table);
    return copyString(loaded ? &*loaded : nullptr, id, buffer, capacity);
}

// The built-in texts are held as a span, not copied, so their array must outlive the module.
ResourceModule::ResourceModule(std::string name, std::span<const BuiltinString> builtins)
    : m_name(std::move(name)), m_builtins(builtins)
{}

std::shared_ptr<const StringTable> ResourceModule::satellite() const
{
    // Holding the lock while loading lets one thread read the file and the others wait for its
    // result.
    std::lock_guard lock(m_mutex);
    if (!m_loaded) {
        m_satellite = loadSatellite(m_name);
        // Set even when the result is null, so a missing satellite is not looked for on each text.
        m_loaded = true;
    }
    return m_satellite;
}

void ResourceModule::reload() const
{
    std::lock_guard lock(m_mutex);
    m_loaded = false;
    m_satellite.reset();
}

std::optional<std::u16string> ResourceModule::findString(std::uint32_t id) const
{
    // This shared pointer keeps the table alive while the text is copied, even if reload() runs
    // meanwhile.
    if (auto table = satellite()) {
        // An empty satellite text still counts as found and hides the built-in one.
        if (const auto* text = table->string(id))
            return *text;
    }
    // Searched in order, so the first of two entries with the same id wins.
    for (const auto& b : m_builtins) {
        if (b.id == id)
            return std::u16string(b.text);
    }
    return std::nullopt;
}

std::u16string ResourceModule::string(std::uint32_t id) const
{
    return findString(id).value_or(std::u16string());
}

std::optional<std::u16string> ResourceModule::dialogText(std::uint32_t dialogId, std::uint32_t key) const
{
    if (auto table = satellite()) {
        if (const auto* text = table->dialogText(dialogId, key))
            return *text;
    }
    return std::nullopt;
}

} // namespace zxp::ui::res
