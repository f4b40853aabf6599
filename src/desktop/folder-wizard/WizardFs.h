#pragma once
// What the wizard's workers do to files, behind one small interface: the real one here, and in
// tests one that fails where a test says. Links are never followed: they are listed, copied and
// compared as links. Results are 0 or an errno value.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::folderwizard {

struct FsEntry
{
    std::string name;
    bool folder = false;
    bool link = false;
    std::uint64_t size = 0;
};

// (bytes done, bytes of the file)
using CopyProgress = std::function<void(std::uint64_t, std::uint64_t)>;

class WizardFs
{
public:
    virtual ~WizardFs() = default;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual int createFolder(const std::filesystem::path& folder);
    // The folder's entries in the order the system lists them.
    virtual int list(const std::filesystem::path& folder, std::vector<FsEntry>& entries);
    // 0 when something is there (a link counts), ENOENT when nothing is, else the error.
    virtual int probe(const std::filesystem::path& path);
    // Bytes the caller may still write on the folder's file system.
    virtual int freeSpace(const std::filesystem::path& folder, std::uint64_t& bytes);
    // Copies a file in 1 MiB pieces (a link as a link), carrying mode bits and times over.
    virtual int copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const CopyProgress& progress);
    // Mode bits and times of `from` onto `to` (a folder, after its contents were copied).
    virtual int copyAttributes(const std::filesystem::path& from, const std::filesystem::path& to);
    // Sizes first, then every byte in 1 MiB pieces; links by their targets. 0 and `same`.
    virtual int compare(const std::filesystem::path& a, const std::filesystem::path& b, bool& same);
    // ZxpFldr_IsFileInUse's answer: 0, 0xC023001C in use, 0xC0230001 cannot be tested.
    virtual std::uint32_t fileInUse(const std::filesystem::path& file);
    // Removes a tree without following links.
    virtual int removeTree(const std::filesystem::path& path);
    // Removes a tree of plaintext: every file through the secure-delete engine (plainly deleted
    // on file systems the engine refuses), links themselves, then the folders.
    virtual int shredTree(const std::filesystem::path& path);
};

} // namespace zxp::folderwizard
