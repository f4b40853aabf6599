/*
 * Turns the extension of a request's local file name into a content type. GetMimeType asks a cache
 * first and falls back on lookUp, which reads the table file on its first call and answers later
 * ones from memory. Table, cache and look-up count are shared state, so lookUp relies on its
 * caller holding m_Lock, as GetMimeType does.
 */
#include "media/reader/server/MimeManager.h"

#include <fstream>
#include <sstream>

#include "media/reader/server/Request.h"

namespace zxp::roam {

namespace {

constexpr const char* kDefaultType = "application/octet-stream";
// The longest value that fitted the original lookup's buffer with its terminator.
constexpr std::size_t kMaxTypeLength = 129;

} // namespace

CW3MFCRegistryMimeManager::CW3MFCRegistryMimeManager(std::string tablePath) : m_tablePath(std::move(tablePath)) {}

std::string CW3MFCRegistryMimeManager::lookUp(const std::string& extension)
{
    ++m_lookups;
    if (!m_loaded) {
        // Set before the file is opened: a table that cannot be read stays empty and is not tried
        // again.
        m_loaded = true;
        std::ifstream in(m_tablePath);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            std::string type, ext;
            fields >> type;
            while (fields >> ext) {
                for (char& c : ext)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // emplace keeps an existing entry, so the first line that names an extension
                // decides its type.
                m_table.emplace(ext, type);
            }
        }
    }
    std::string lower = extension;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = m_table.find(lower);
    if (it == m_table.end() || it->second.size() > kMaxTypeLength)
        return {};
    return it->second;
}

std::string CW3MFCRegistryMimeManager::GetMimeType(const CW3MFCRequest& request)
{
    const std::string& file = request.m_LocalFile;
    const auto slash = file.find_last_of("/\\");
    const auto dot = file.rfind('.');
    // A dot before the last separator belongs to a directory: in "/a.b/readme" the dot is at 2 and
    // the slash at 4, so the file has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return kDefaultType;
    const std::string extension = file.substr(dot + 1, 254);
    if (extension.empty())
        return kDefaultType;
    std::string key = extension;
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::lock_guard lock(m_Lock);
    if (const auto it = m_Cache.find(key); it != m_Cache.end())
        return it->second;
    std::string type = lookUp(extension);
    if (type.empty())
        return kDefaultType;
    m_Cache.emplace(key, type);
    return type;
}

} // namespace zxp::roam
