/*
 * Maps message references onto the files of a Maildir tree and lists, reads, replaces, renames,
 * moves and deletes them. The store keeps only its root path, so what is known of a message's
 * whereabouts lives in the caller's MessageRef. Operations on a known message usually start with
 * find, which tries the remembered file name, falls back to scanning cur/ and new/ for the unique
 * name, and refreshes the reference; pathOf then turns that into a path. New contents are written
 * in tmp/ and renamed into cur/, and the reference is updated only after the rename has happened.
 */
#include "mail/host/MaildirStore.h"

#include "mail/host/MaildirName.h"
#include "mail/host/MimeMessage.h"

#include "platform/sys/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;

// Success maps to S_OK, so a caller can return the result directly without testing the code first.
// Errors not listed here become MAPI_E_DISK_ERROR.
HRESULT fromError(const std::error_code& ec)
{
    if (!ec)
        return S_OK;
    if (ec == std::errc::no_such_file_or_directory)
        return MAPI_E_NOT_FOUND;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::too_many_symbolic_link_levels)
        return MAPI_E_NO_ACCESS;
    if (ec == std::errc::file_too_large)
        return MAPI_E_TOO_BIG;
    return MAPI_E_DISK_ERROR;
}

// The link itself is examined, not its target, so a symbolic link to a regular file gives false.
// So does a path that is missing or cannot be examined.
bool isRegularNoFollow(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Reads from `fd` until the first empty line (LF or CRLF) and keeps the bytes through it; the
// whole file when there is none.
HRESULT readHeaderBlock(int fd, std::vector<std::uint8_t>& out)
{
    constexpr std::size_t kPiece = 4096;
    // Index in `out` where the current line begins. It outlives each read, so a line ending split
    // between two pieces is still recognised.
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t at = out.size();
        if (at >= kMaxMessageBytes)
            return MAPI_E_TOO_BIG;
        // The piece is cut to what the limit leaves. The check above ensures that is at least one
        // byte, so a read of 0 can only mean the end of the file.
        out.resize(at + std::min(kPiece, kMaxMessageBytes - at));
        const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
        // Cuts the buffer back to the bytes that arrived; a failed read adds none, so a retry
        // after EINTR continues at the same place.
        out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return MAPI_E_DISK_ERROR;
        if (n == 0)
            return S_OK;
        for (std::size_t i = at; i < out.size(); ++i) {
            if (out[i] != '\n')
                continue;
            // For "A: b\r\n\r\n" the newline at 5 ends a line that began at 0, so lineStart
            // becomes 6; the newline at 7 is then lineStart + 1 with '\r' at 6, and 8 bytes are
            // kept.
            if (i == lineStart || (i == lineStart + 1 && out[lineStart] == '\r')) {
                // Drops the body bytes that came in with the same piece.
                out.resize(i + 1);
                return S_OK;
            }
            lineStart = i + 1;
        }
    }
}

// Opens `name` (under the directory `dir`, or AT_FDCWD for a full path) and reads its header block;
// `missing` tells a file that is not there from one that cannot be read.
HRESULT readHeaderFile(int dir, const char* name, std::vector<std::uint8_t>& out, bool& missing)
{
    out.clear();
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the type check
    // below then turns it away. Links are followed, which is what keeps a symlinked message
    // readable.
    const platform::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    missing = !fd.valid() && errno == ENOENT;
    if (!fd.valid())
        return fromError(std::error_code(errno, std::generic_category()));
    struct stat st
    {};
    // The type is taken from the open descriptor, so it describes the very file that is read even
    // if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return MAPI_E_NO_ACCESS;
    return readHeaderBlock(fd.get(), out);
}

} // namespace

// Built from the folder and unique name alone: a rename that changes flags leaves the id as it
// was, while a move to another folder changes what it is made from.
std::vector<std::uint8_t> MessageRef::entryId() const
{
    return entryIdBytes(folder, unique);
}

MaildirStore::MaildirStore(fs::path root) : m_root(std::move(root)) {}

std::optional<fs::path> MaildirStore::folderPath(std::string_view folder) const
{
    if (folder == kInbox)
        return m_root;
    if (!isValidFolderName(folder))
        return std::nullopt;
    // Subfolders are not nested on disk: "Work.Projects" is the single directory ".Work.Projects"
    // directly under the root.
    return m_root / ("." + std::string(folder));
}

HRESULT MaildirStore::ensureFolder(std::string_view folder) const
{
    const auto path = folderPath(folder);
    if (!path)
        return MAPI_E_INVALID_PARAMETER;
    // Parents come before children because create_directory makes one level only; the root's own
    // parent must already exist. For Inbox the first two entries are the same directory, and the
    // second pass just finds it there.
    for (const fs::path& p : {m_root, *path, *path / "cur", *path / "new", *path / "tmp"}) {
        std::error_code ec;
        // True only for a directory made just now, so the permissions of existing folders are left
        // alone.
        if (fs::create_directory(p, ec))
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec)
            return fromError(ec);
        // create_directory accepts a symbolic link to a directory as already existing; this check
        // refuses it.
        if (fs::symlink_status(p, ec).type() != fs::file_type::directory)
            return MAPI_E_NO_ACCESS;
    }
    return S_OK;
}

std::vector<std::string> MaildirStore::folders() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 1 && name[0] == '.' && isValidFolderName(name.substr(1)) &&
            entry.symlink_status(ec).type() == fs::file_type::directory)
            out.push_back(name.substr(1));
    }
    std::sort(out.begin(), out.end());
    // Inserted after the sort so that Inbox stays first whatever the other names are. If the root
    // cannot be opened, it is the only entry.
    out.insert(out.begin(), std::string(kInbox));
    return out;
}

HRESULT MaildirStore::list(std::string_view folder, std::vector<MessageRef>& out) const
{
    out.clear();
    const auto path = folderPath(folder);
    if (!path)
        return MAPI_E_INVALID_PARAMETER;
    std::error_code ec;
    // Only cur/ decides whether the folder exists; a new/ that cannot be opened is passed over
    // below.
    if (!fs::is_directory(*path / "cur", ec))
        return MAPI_E_NOT_FOUND;
    // readdir itself rather than a directory_iterator: a large folder's listing spent a good part of
    // its time making a path of every entry.
    for (const bool inNew : {false, true}) {
        DIR* dir = ::opendir((*path / (inNew ? "new" : "cur")).c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            auto parsed = parseMaildirName(entry->d_name);
            if (!parsed)
                continue;
            // The name is copied into the reference here, since the next readdir may overwrite the
            // entry.
            out.push_back(
                {std::string(folder), std::move(parsed->unique), entry->d_name, inNew, std::move(parsed->flags)});
        }
        ::closedir(dir);
    }
    std::sort(out.begin(), out.end(), [](const MessageRef& a, const MessageRef& b) { return a.fileName < b.fileName; });
    return S_OK;
}

// `out` is both hint and result: what it holds on entry may save the scan, and it stays unchanged
// on failure.
HRESULT MaildirStore::find(std::string_view folder, std::string_view unique, MessageRef& out) const
{
    const auto path = folderPath(folder);
    if (!path)
        return MAPI_E_INVALID_PARAMETER;
    // Where it was found last is where it almost always still is: only a renamed or moved message
    // costs a look through the folder.
    if (out.folder == folder && out.unique == unique && !out.fileName.empty()) {
        std::error_code ec;
        const fs::path last = *path / (out.inNew ? "new" : "cur") / out.fileName;
        // Any doubt about the remembered name, including an error while checking it, leads to the
        // scan. On this shortcut `out` keeps the flags it came with.
        if (fs::symlink_status(last, ec).type() != fs::file_type::not_found && !ec)
            return S_OK;
    }
    for (const bool inNew : {false, true}) {
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(*path / (inNew ? "new" : "cur"), ec)) {
            const std::string name = entry.path().filename().string();
            const auto parsed = parseMaildirName(name);
            if (parsed && parsed->unique == unique) {
                // Callers often pass views of out's own strings as `folder` and `unique`. The new
                // value is complete before it is assigned, so those views are still intact when
                // read.
                out = {std::string(folder), parsed->unique, name, inNew, parsed->flags};
                return S_OK;
            }
        }
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT MaildirStore::findByEntryId(const std::vector<std::uint8_t>& entryId, MessageRef& out) const
{
    const auto parts = parseEntryId(entryId);
    if (!parts)
        return MAPI_E_INVALID_PARAMETER;
    return find(parts->folder, parts->unique, out);
}

// Only composes the path and does not look at the disk. It is empty just for an invalid folder
// name, which find refuses too, so callers dereference the result without a test after a
// successful find.
std::optional<fs::path> MaildirStore::pathOf(const MessageRef& ref) const
{
    const auto folder = folderPath(ref.folder);
    if (!folder)
        return std::nullopt;
    return *folder / (ref.inNew ? "new" : "cur") / ref.fileName;
}

HRESULT MaildirStore::load(MessageRef& ref, LoadedFile& out) const
{
    out = {};
    if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
        return found;
    const fs::path path = *pathOf(ref);
    // The read below follows a link; this tells the caller that a save would be refused.
    out.readOnly = !isRegularNoFollow(path);
    if (const std::error_code ec = readWholeFile(path, kMaxMessageBytes, out.bytes, true))
        return fromError(ec);
    const auto identity = fileIdentity(path);
    if (!identity)
        return MAPI_E_NOT_FOUND;
    out.identity = *identity;
    return S_OK;
}

HRESULT MaildirStore::loadHeader(MessageRef& ref, std::vector<std::uint8_t>& out) const
{
    out.clear();
    // Without a file name the path would end at the cur/ or new/ directory itself, so the message
    // is looked up first.
    if (ref.fileName.empty())
        if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
            return found;
    // The name found last is tried first: a rename by another program costs one look through the
    // folder, an unchanged folder none.
    for (bool lookedUp = false;; lookedUp = true) {
        const auto path = pathOf(ref);
        if (!path)
            return MAPI_E_INVALID_PARAMETER;
        bool missing = false;
        const HRESULT read = readHeaderFile(AT_FDCWD, path->c_str(), out, missing);
        // At most two attempts: if the remembered name is gone, find refreshes `ref` and the
        // second result is final, even if the file has vanished again. Errors other than a missing
        // file are returned at once, as a search would not cure them.
        if (!missing || lookedUp)
            return read;
        if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
            return found;
    }
}

// The store is held by reference and must outlive the reader. An invalid folder name leaves both
// descriptors unset, and load then hands each message to the store, which reports the error.
HeaderReader::HeaderReader(const MaildirStore& store, std::string_view folder) : m_store(store), m_folder(folder)
{
    const auto path = store.folderPath(folder);
    if (!path)
        return;
    // The bool is the index: false is 0 for cur/, true is 1 for new/. O_PATH is enough because the
    // descriptors serve only as starting points for openat.
    for (const bool inNew : {false, true})
        m_dirs[inNew].reset(::open((*path / (inNew ? "new" : "cur")).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

HRESULT HeaderReader::load(MessageRef& ref, std::vector<std::uint8_t>& out) const
{
    const platform::UniqueFd& dir = m_dirs[ref.inNew];
    // A name with a slash could leave the opened directory, and openat ignores the directory for
    // an absolute one, so such names take the store's path as well.
    if (ref.folder != m_folder || ref.fileName.empty() || !dir.valid() || ref.fileName.find('/') != std::string::npos)
        return m_store.loadHeader(ref, out);
    bool missing = false;
    const HRESULT read = readHeaderFile(dir.get(), ref.fileName.c_str(), out, missing);
    // Renamed or moved since the listing: the store looks for it by its unique name.
    return missing ? m_store.loadHeader(ref, out) : read;
}

HRESULT MaildirStore::save(MessageRef& ref, std::span<const std::uint8_t> bytes, const FileIdentity& expected,
                           FileIdentity* identity, const CommitHook& hook) const
{
    if (bytes.size() > kMaxMessageBytes)
        return MAPI_E_TOO_BIG;
    // The caller has read this message before, so its disappearance is reported as a change rather
    // than as not found.
    if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
        return found == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_CHANGED : found;
    const fs::path current = *pathOf(ref);
    if (!isRegularNoFollow(current))
        return MAPI_E_NO_ACCESS;
    const auto now = fileIdentity(current);
    // Compared before anything is written, so a mismatch leaves the other program's version in
    // place.
    if (!now || !(*now == expected))
        return MAPI_E_OBJECT_CHANGED;
    const fs::path folder = *folderPath(ref.folder);
    // A message saved by the host has been seen: it goes to cur/ with its flags.
    const std::string name = composeMaildirName(ref.unique, ref.flags);
    const fs::path target = folder / "cur" / name;
    AtomicFileWriter writer;
    AtomicFileWriter::Options options;
    options.hook = hook;
    // tmp/ lies beside cur/ because a rename cannot cross file systems.
    options.temporaryFolder = folder / "tmp";
    if (const std::error_code ec = writer.open(target, std::move(options)))
        return fromError(ec);
    if (const std::error_code ec = writer.write(bytes))
        return fromError(ec);
    const std::error_code ec = writer.commit();
    // Whether the rename happened, not the error code, decides if the message was replaced.
    // Without it the old file still stands and `ref` keeps its name; a missing error code is
    // reported as an I/O error.
    if (!writer.renamed())
        return fromError(ec ? ec : std::make_error_code(std::errc::io_error));
    // The names differ when the message was in new/ or its composed name changed. The old file
    // goes only after the new one is in place, so a complete copy exists throughout; when the
    // names are equal, the rename has already replaced it.
    if (current != target) {
        std::error_code ignored;
        fs::remove(current, ignored);
    }
    ref.fileName = name;
    ref.inNew = false;
    if (identity != nullptr)
        *identity = fileIdentity(target).value_or(FileIdentity{});
    // An error after the rename is still reported, but `ref` and `identity` already describe the
    // new file.
    return ec ? MAPI_E_DISK_ERROR : S_OK;
}

HRESULT MaildirStore::create(std::string_view folder, std::span<const std::uint8_t> bytes, std::string_view flags,
                             MessageRef& ref, const CommitHook& hook) const
{
    if (bytes.size() > kMaxMessageBytes)
        return MAPI_E_TOO_BIG;
    if (const HRESULT made = ensureFolder(folder); made != S_OK)
        return made;
    // ensureFolder has refused invalid names, so this path is present.
    const fs::path path = *folderPath(folder);
    const std::string unique = newUniqueName();
    const std::string name = composeMaildirName(unique, flags);
    const fs::path target = path / "cur" / name;
    std::error_code ec;
    // Looks at the link itself, so even a dangling symbolic link counts as taking the name.
    if (fs::exists(fs::symlink_status(target, ec)))
        return MAPI_E_COLLISION;
    AtomicFileWriter writer;
    AtomicFileWriter::Options options;
    options.hook = hook;
    options.temporaryFolder = path / "tmp";
    if (const std::error_code openError = writer.open(target, std::move(options)))
        return fromError(openError);
    if (const std::error_code writeError = writer.write(bytes))
        return fromError(writeError);
    const std::error_code commitError = writer.commit();
    if (!writer.renamed())
        return fromError(commitError ? commitError : std::make_error_code(std::errc::io_error));
    // Set even when commit failed after the rename, because the message then exists and the caller
    // needs its name.
    ref = {std::string(folder), unique, name, false, normaliseFlags(flags)};
    return commitError ? MAPI_E_DISK_ERROR : S_OK;
}

HRESULT MaildirStore::setFlags(MessageRef& ref, std::string_view flags) const
{
    if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
        return found;
    const fs::path current = *pathOf(ref);
    const std::string name = composeMaildirName(ref.unique, flags);
    const fs::path target = *folderPath(ref.folder) / "cur" / name;
    std::error_code ec;
    // With an unchanged name there is nothing to rename. A message in new/ always has a different
    // path here, so setting flags also takes it to cur/.
    if (current != target)
        fs::rename(current, target, ec);
    if (ec)
        return fromError(ec);
    ref.fileName = name;
    ref.inNew = false;
    ref.flags = normaliseFlags(flags);
    return S_OK;
}

// The target folder is made before the message is looked up, so it may remain even when the move
// fails.
HRESULT MaildirStore::move(MessageRef& ref, std::string_view targetFolder) const
{
    if (const HRESULT made = ensureFolder(targetFolder); made != S_OK)
        return made;
    if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
        return found;
    MessageRef existing;
    // Searches by unique name, since the same message with other flags has another file name, and
    // a rename would silently replace a file of the same name. Moving a message to the folder it
    // is already in finds the message itself and gives MAPI_E_COLLISION.
    if (find(targetFolder, ref.unique, existing) == S_OK)
        return MAPI_E_COLLISION;
    const fs::path current = *pathOf(ref);
    if (!isRegularNoFollow(current))
        return MAPI_E_NO_ACCESS;
    const std::string name = composeMaildirName(ref.unique, ref.flags);
    const fs::path target = *folderPath(targetFolder) / "cur" / name;
    std::error_code ec;
    fs::rename(current, target, ec);
    if (ec)
        return fromError(ec);
    // Changed only after the rename succeeded; on failure `ref` still leads to the message in its
    // old folder.
    ref.folder = std::string(targetFolder);
    ref.fileName = name;
    ref.inNew = false;
    return S_OK;
}

HRESULT MaildirStore::hardDelete(MessageRef& ref) const
{
    if (const HRESULT found = find(ref.folder, ref.unique, ref); found != S_OK)
        return found;
    std::error_code ec;
    // A file that vanished after the lookup is no error to remove, so the result is then S_OK.
    fs::remove(*pathOf(ref), ec); // a symbolic link goes, never what it points to
    return fromError(ec);
}

} // namespace zxp::mail
