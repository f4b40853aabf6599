/*
 * Reads, writes, removes and renames files below a partition's root through two implementations of
 * one interface. One walks a real folder by descriptors and opens each step relative to the last;
 * the other runs an mtools program per operation and passes file contents through a scratch
 * folder. Both split a path into components and refuse dot names before touching anything, and
 * both report plain errno values. The open functions at the end choose the implementation from a
 * place's text, the machine setting or the finder, and give null when the place cannot be used.
 */
#include "common/EspVolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/EspFinder.h"
#include "platform/UserFolders.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

namespace zxp::common {

namespace fs = std::filesystem;

namespace {

// Splits at '/' and drops empty pieces, so "/EFI//Boot/" gives "EFI" and "Boot". The loop runs
// while start equals the size too; find then gives npos, min clips it to the size, and the empty
// tail is skipped.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Refusing ".." keeps a path below the root. Refusing an empty list lets the callers use
// parts.back() and parts.size() - 1 without a further check.
bool sane(const std::vector<std::string>& parts)
{
    if (parts.empty())
        return false;
    for (const std::string& part : parts)
        if (part == "." || part == "..")
            return false;
    return true;
}

// The entry of the folder that FAT would take for `name`: the same name when it is there, else
// one that differs only in case; `name` itself when there is none.
std::string entryName(int folder, const std::string& name)
{
    struct stat info
    {};
    // An exact match wins without listing the folder, so on a case-sensitive file system "A.EFI"
    // is taken before a neighbouring "a.efi".
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
    // on a duplicate and the caller's folder stays open. A duplicate shares the read position with
    // the original, hence the rewind before reading.
    const int copy = ::dup(folder);
    if (copy < 0)
        return name;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return name;
    }
    ::rewinddir(dir);
    const std::string wanted = platform::toLowerAscii(name);
    std::string found = name;
    while (const dirent* entry = ::readdir(dir)) {
        if (platform::toLowerAscii(entry->d_name) == wanted) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

class FolderEsp final : public EspVolume
{
public:
    explicit FolderEsp(fs::path root) : m_root(std::move(root)) {}

    std::string describe() const override { return m_root.string(); }

    // The entry itself is examined, not what it leads to: a folder or a symbolic link in the
    // file's place counts as absent.
    bool exists(std::string_view path) override
    {
        Place place;
        if (resolve(path, false, place) != 0)
            return false;
        struct stat info
        {};
        return ::fstatat(place.folder.get(), place.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(info.st_mode);
    }

    int read(std::string_view path, std::vector<std::uint8_t>& out) override
    {
        Place place;
        if (const int error = resolve(path, false, place))
            return error;
        // O_NOFOLLOW makes the open fail with ELOOP when the last name is a link, which callers
        // see as EPERM. The type and size are then taken from the open descriptor, so they belong
        // to the very file that is read.
        platform::UniqueFd fd(::openat(place.folder.get(), place.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return errno == ELOOP ? EPERM : errno;
        struct stat info
        {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return EPERM;
        // A file of exactly kMaxEspFile bytes still passes. The check comes before the buffer is
        // sized, so a huge file costs no memory.
        if (static_cast<std::uint64_t>(info.st_size) > kMaxEspFile)
            return EFBIG;
        out.assign(static_cast<std::size_t>(info.st_size), 0);
        std::size_t got = 0;
        // One read may return fewer bytes than asked for, so the loop goes on from `got` until the
        // measured size is reached. An end of file before that means the file shrank and gives
        // EIO; after an error `out` holds only part of the content, so callers must look at the
        // result first.
        while (got < out.size()) {
            const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            got += static_cast<std::size_t>(n);
        }
        return 0;
    }

    int write(std::string_view path, std::span<const std::uint8_t> data, bool overwrite) override
    {
        Place place;
        if (const int error = resolve(path, true, place))
            return error;
        struct stat info
        {};
        // A link counts as present here, so without `overwrite` it gives EEXIST like a file. A
        // folder under that name gives EEXIST even with `overwrite`.
        const bool present = ::fstatat(place.folder.get(), place.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (present && (!overwrite || S_ISDIR(info.st_mode)))
            return EEXIST;
        // Every folder on the way was entered without a link, so the path names them.
        const std::error_code ec = replaceFileAtomically(place.path / place.leaf, data, {}, 0644);
        return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
    }

    int remove(std::string_view path) override
    {
        Place place;
        if (const int error = resolve(path, false, place))
            return error;
        // A link in the file's place goes itself; what it points at stays.
        if (::unlinkat(place.folder.get(), place.leaf.c_str(), 0) != 0)
            return errno;
        ::fsync(place.folder.get());
        return 0;
    }

    // Source and target may lie in different folders, so each has its own descriptor. The source
    // is resolved first and without making folders: if its folder is missing, the call ends before
    // any folder is made for the target.
    int rename(std::string_view from, std::string_view to) override
    {
        Place source;
        Place target;
        if (const int error = resolve(from, false, source))
            return error;
        if (const int error = resolve(to, true, target))
            return error;
        struct stat info
        {};
        if (::fstatat(source.folder.get(), source.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        // Only a regular file is moved; a folder or a link under the source name gives EPERM and
        // stays where it is.
        if (!S_ISREG(info.st_mode))
            return EPERM;
        // renameat replaces an existing target in one step. Both folders are synced afterwards
        // because the change touches an entry in each.
        if (::renameat(source.folder.get(), source.leaf.c_str(), target.folder.get(), target.leaf.c_str()) != 0)
            return errno;
        ::fsync(target.folder.get());
        ::fsync(source.folder.get());
        return 0;
    }

private:
    // Where a resolved path ends: the open folder that holds the file, and the file's name in it.
    // The descriptor serves the *at calls, while `path` is for the atomic replacement in write,
    // which takes a path.
    struct Place
    {
        platform::UniqueFd folder;
        fs::path path; // the folder's path, by the names found
        std::string leaf;
    };

    // Walks from the root one component at a time, each opened relative to the folder before it.
    // `place` is filled only on success, and success does not mean the file exists: when no entry
    // matches, the leaf is the name as given. For "efi/BOOT/x.efi" in a root that holds
    // "EFI/Boot", the path becomes root/EFI/Boot.
    int resolve(std::string_view path, bool makeFolders, Place& place)
    {
        const std::vector<std::string> parts = components(path);
        if (!sane(parts))
            return EINVAL;
        // Only the root is opened without O_NOFOLLOW, so the mount folder itself may be reached
        // through a link.
        platform::UniqueFd folder(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid())
            return errno;
        fs::path where = m_root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string name = entryName(folder.get(), parts[i]);
            // Making the folder is simply tried and EEXIST is the usual answer. If something other
            // than a folder holds the name, the open below fails on O_DIRECTORY.
            if (makeFolders && ::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return errno;
            platform::UniqueFd next(
                ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid())
                return errno == ELOOP ? EPERM : errno;
            folder = std::move(next);
            where /= name;
        }
        place.leaf = entryName(folder.get(), parts.back());
        place.folder = std::move(folder);
        place.path = std::move(where);
        return 0;
    }

    fs::path m_root;
};

// A private folder for the files handed to and taken from mtools, gone with the object.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        // An empty m_path marks failure, and valid() and the destructor both go by it. The
        // constructor does not throw for a missing folder; it keeps the reason for error().
        std::error_code noFolder;
        const fs::path base = platform::temporaryFolder(noFolder);
        if (noFolder) {
            m_error = noFolder.value();
            return;
        }
        std::string pattern = (base / "zxpesp-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in `pattern` and creates the folder for its
        // owner alone, so the path is taken from `pattern` only after the call.
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
        else
            m_error = errno;
    }
    ~ScratchFolder()
    {
        // The error_code form keeps remove_all from throwing out of a destructor; what cannot be
        // removed is left behind silently.
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    // Two copies would both delete the same folder, the first while the other still used it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    bool valid() const { return !m_path.empty(); }
    // Why there is no folder.
    int error() const { return m_error != 0 ? m_error : EIO; }
    fs::path file(const char* name) const { return m_path / name; }

private:
    fs::path m_path;
    int m_error = 0;
};

class FatImageEsp final : public EspVolume
{
public:
    // m_spec is the image name as mtools takes it, with the partition's byte offset after "@@":
    // "disk.img@@1048576". It is built from m_image, not from the moved-from parameter, so m_image
    // must stay declared before m_spec.
    FatImageEsp(fs::path image, std::uint64_t offset)
        : m_image(std::move(image)), m_spec(m_image.string() + "@@" + std::to_string(offset))
    {}

    // Takes the digits after the last '@' of m_spec, which gives "disk.img@1048576", the form
    // openNamedEsp accepts.
    std::string describe() const override { return m_image.string() + "@" + m_spec.substr(m_spec.rfind('@') + 1); }

    bool exists(std::string_view path) override { return lookup(path) == 0; }

    int read(std::string_view path, std::vector<std::uint8_t>& out) override
    {
        const std::vector<std::string> parts = components(path);
        if (!sane(parts))
            return EINVAL;
        ScratchFolder scratch;
        if (!scratch.valid())
            return scratch.error();
        const fs::path local = scratch.file("file");
        // Any failure of mcopy is reported as ENOENT, since its exit status does not tell a
        // missing file from another cause.
        if (mtool("mcopy", {"-n", "-o", target(parts), local.string()}) != 0)
            return ENOENT;
        const std::error_code ec = readWholeFile(local, kMaxEspFile, out, false);
        return ec ? EIO : 0;
    }

    int write(std::string_view path, std::span<const std::uint8_t> data, bool overwrite) override
    {
        const std::vector<std::string> parts = components(path);
        if (!sane(parts))
            return EINVAL;
        ScratchFolder scratch;
        if (!scratch.valid())
            return scratch.error();
        // Two answers let the write go on: the file is there and may be replaced, or it is not
        // there. Any other error means the look itself failed, and nothing has been changed yet.
        if (const int found = lookup(path); found == 0 && !overwrite)
            return EEXIST;
        else if (found != 0 && found != ENOENT)
            return found;
        const fs::path local = scratch.file("file");
        if (replaceFileAtomically(local, data))
            return EIO;
        // Makes each level in turn, because mmd needs the parent first: "EFI/Boot/x.efi" gives
        // "::/EFI", then "::/EFI/Boot". The results are not looked at; if a folder is really
        // missing, the mcopy into it fails. `folder` ends as the target's own folder, or as "::"
        // for a file in the root.
        std::string folder = "::";
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            folder += "/" + parts[i];
            mtool("mmd", {"-D", "s", folder}); // already there: nothing to do
        }
        // A new file under a name of its own first, then renamed over the old one: a failed copy
        // leaves the old file as it was.
        const std::string temporary = folder + "/ZXPNEW.TMP";
        // Clears a leftover of an earlier write that was cut short. Usually there is none, so the
        // result does not matter.
        mtool("mdel", {temporary});
        if (mtool("mcopy", {"-o", local.string(), temporary}) != 0) {
            mtool("mdel", {temporary});
            return EIO;
        }
        // The temporary file lies in the target's folder, so only its name has to change; "-D o"
        // lets mren overwrite an existing target.
        if (mtool("mren", {"-D", "o", temporary, target(parts)}) != 0) {
            mtool("mdel", {temporary});
            return EIO;
        }
        return 0;
    }

    int remove(std::string_view path) override
    {
        const std::vector<std::string> parts = components(path);
        if (!sane(parts))
            return EINVAL;
        // Looking first separates a missing file (ENOENT) from an mdel that fails on one that is
        // there (EIO).
        if (const int found = lookup(path); found != 0)
            return found;
        return mtool("mdel", {target(parts)}) == 0 ? 0 : EIO;
    }

    // Makes no folders, unlike the mounted-folder version: the destination's folder must already
    // be in the image, otherwise mren fails and the answer is EIO.
    int rename(std::string_view from, std::string_view to) override
    {
        const std::vector<std::string> source = components(from);
        const std::vector<std::string> destination = components(to);
        if (!sane(source) || !sane(destination))
            return EINVAL;
        if (const int found = lookup(from); found != 0)
            return found;
        return mtool("mren", {"-D", "o", target(source), target(destination)}) == 0 ? 0 : EIO;
    }

private:
    // 0 when the file is there, ENOENT when it is not, else why it could not be looked for.
    int lookup(std::string_view path) const
    {
        const std::vector<std::string> parts = components(path);
        if (!sane(parts))
            return EINVAL;
        // "mdir -b" lists a folder's entries too; only a file counts.
        ScratchFolder scratch;
        if (!scratch.valid())
            return scratch.error();
        // Copies the whole file out to learn whether it is there, so a lookup costs as much as a
        // read. The copy goes away with `scratch`.
        return mtool("mcopy", {"-n", "-o", target(parts), scratch.file("probe").string()}) == 0 ? 0 : ENOENT;
    }

    // Builds the mtools name of a file: "::" stands for the image passed with -i, so {"EFI",
    // "Boot"} becomes "::/EFI/Boot".
    static std::string target(const std::vector<std::string>& parts)
    {
        std::string path = "::";
        for (const std::string& part : parts)
            path += "/" + part;
        return path;
    }

    // Puts "-i" and the image before the other arguments, so every tool works on this partition
    // and not on a configured drive. 0 means success.
    int mtool(const char* program, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-i", m_spec});
        return platform::runSystemTool(program, args);
    }

    fs::path m_image;
    std::string m_spec;
};

} // namespace

// Holds the whole file in memory between the two steps. If the read fails, the target has not been
// touched.
int EspVolume::copy(std::string_view from, std::string_view to, bool overwrite)
{
    std::vector<std::uint8_t> data;
    if (const int error = read(from, data))
        return error;
    return write(to, data, overwrite);
}

std::unique_ptr<EspVolume> openFolderEsp(const fs::path& folder)
{
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return nullptr;
    return std::make_unique<FolderEsp>(folder);
}

// Takes regular files only; a block device gives null. The offset is not checked here, so a wrong
// one shows up at the first operation. The environment variable is set for the whole process, and
// the tools it starts inherit it.
std::unique_ptr<EspVolume> openFatImageEsp(const fs::path& image, std::uint64_t offset)
{
    std::error_code ec;
    if (!fs::is_regular_file(image, ec))
        return nullptr;
    // An image's FAT carries no drive geometry that mtools could check against a real drive.
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return std::make_unique<FatImageEsp>(image, offset);
}

std::unique_ptr<EspVolume> openNamedEsp(std::string_view place)
{
    if (place.empty())
        return nullptr;
    // The last '@' decides. "/img/d.img@2048" opens the image at 2048; "/mnt/a@b/esp" has a '/'
    // after the '@' and is a folder, as is "/mnt/esp@" with nothing after it. "d.img@12k" and a
    // number too large for 64 bits give null.
    const std::size_t at = place.rfind('@');
    if (at != std::string_view::npos) {
        std::uint64_t offset = 0;
        const std::string_view digits = place.substr(at + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
        if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            return openFatImageEsp(fs::path(std::string(place.substr(0, at))), offset);
        if (!digits.empty() && digits.find('/') == std::string_view::npos)
            return nullptr; // "<image>@<something that is not a number>"
    }
    return openFolderEsp(fs::path(std::string(place)));
}

// An absent key, an absent value and text that does not convert to UTF-8 all give the empty
// string, which openMachineEsp takes as "not set".
std::string configuredEspPlace()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client") != win::ERROR_SUCCESS)
        return {};
    const auto value = key.readString(u"EspPath");
    if (!value)
        return {};
    return platform::toUtf8(*value).value_or(std::string());
}

// The first source that names a place decides. If that place does not open, the result is null and
// the next source is not tried, so a wrong setting never leads to work on another partition.
std::unique_ptr<EspVolume> openMachineEsp(std::string_view place)
{
    if (!place.empty())
        return openNamedEsp(place);
    if (const std::string configured = configuredEspPlace(); !configured.empty())
        return openNamedEsp(configured);
    const auto esp = findEsp({}, systemEspSource());
    return esp ? openFolderEsp(esp->mountPoint) : nullptr;
}

} // namespace zxp::common
