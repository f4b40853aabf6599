#pragma once
// A private folder for one command's temporary files: made with mkdtemp (0700) inside the
// extension's private temporary folder, and emptied (every file shredded) and removed when the
// command ends, whatever its outcome.
#include <filesystem>
#include <string_view>

namespace zxp::exch {

class CommandFolder
{
public:
    explicit CommandFolder(std::string_view prefix);
    ~CommandFolder();
    CommandFolder(const CommandFolder&) = delete;
    CommandFolder& operator=(const CommandFolder&) = delete;

    // False when no folder could be made.
    bool valid() const { return !m_path.empty(); }
    const std::filesystem::path& path() const { return m_path; }
    // Shreds one file of the folder now.
    static void remove(const std::filesystem::path& file);

private:
    std::filesystem::path m_path;
};

} // namespace zxp::exch
