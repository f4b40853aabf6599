/*
 * Gives one command a temporary folder for as long as the object lives, and shreds what is in it
 * at the end.
 */
#include "mail/exchange/ext/CommandFolder.h"

#include "mail/exchange/core/ExchFiles.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace zxp::exch {

CommandFolder::CommandFolder(std::string_view prefix)
{
    const std::filesystem::path base = PrivateTempFolder();
    if (base.empty())
        return;
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // `mkdtemp` replaces the X's inside `pattern`, so the path is taken afterwards; on failure
    // `m_path` stays empty.
    if (::mkdtemp(pattern.data()) != nullptr)
        m_path = pattern;
}

CommandFolder::~CommandFolder()
{
    if (m_path.empty())
        return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_path, ec)) {
        std::error_code kind;
        // `is_regular_file` follows links, so links are tested first: the link goes and its target
        // is not shredded.
        if (entry.is_symlink(kind) || !entry.is_regular_file(kind))
            std::filesystem::remove(entry.path(), kind);
        else
            remove(entry.path());
    }
    std::filesystem::remove_all(m_path, ec);
}

void CommandFolder::remove(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
        return;
    if (DeleteTempFileW(file) != 0)
        std::filesystem::remove(file, ec);
}

} // namespace zxp::exch
