// Adding files and folders to the open archive: collecting them, the checks made before anything
// is written, and the worker that adds them one by one under the archive's key.
#include "archive/engine/KeyRecords.h"
#include "archive/engine/Reports.h"
#include "archive/engine/TokenCipher.h"
#include "archive/engine/Wildcard.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"
#include "archive/operations/PackTexts.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/EncFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive::ops {

namespace fs = std::filesystem;
using detail::KeyContextLease;
using detail::LogoutBlock;

namespace {

constexpr std::size_t kMaxNameChars = 256;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool hasExtension(const fs::path& path, const char* extension)
{
    return lower(path.extension().string()) == extension;
}

// Characters, not bytes: names are UTF-8.
std::size_t charCount(const std::string& s)
{
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first bytes of a file; fewer when it is shorter or cannot be read.
std::size_t readHead(const fs::path& path, std::uint8_t* out, std::size_t length)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st
    {};
    ssize_t got = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        got = ::read(fd, out, length);
    ::close(fd);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// A file the file encryption made: stored as it is, since deflate cannot shrink it.
bool isEncryptedFile(const fs::path& path)
{
    if (!hasExtension(path, ".zxp"))
        return false;
    std::uint8_t head[maf::kOuterPlainBytes];
    if (readHead(path, head, sizeof head) != sizeof head)
        return false;
    return std::equal(maf::kFileMagic.begin(), maf::kFileMagic.end(), head) &&
           (head[8] | (head[9] << 8)) == maf::kFileKind;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isFolderMarker(const std::string& leaf)
{
    return lower(leaf) == "zxkpdir.info";
}

// Windows' "*.*" takes names without a dot as well.
bool nameMatches(const std::string& pattern, const std::string& leaf)
{
    if (pattern == "*.*" || pattern == "*" || pattern.empty())
        return true;
    return matchWildcard(lower(pattern), lower(leaf));
}

// Tells the progress window which member is written and how far, and stops an add inside a long
// file once its Cancel was pressed.
class AddProgress : public ProgressCallback
{
public:
    AddProgress(const OperationSignal& abort, ArchivePrompts& prompts) : m_abort(abort), m_prompts(prompts) {}
    void init(const std::string& nameInArchive, const fs::path&) override
    {
        m_name = nameInArchive;
        m_done = m_total = 0;
        m_prompts.addFileProgress(m_name, 0, 0);
    }
    void setTotal(std::uint64_t bytes) override
    {
        m_total = bytes;
        m_prompts.addFileProgress(m_name, m_done, m_total);
    }
    bool step(std::int64_t bytes) override
    {
        if (bytes > 0) {
            m_done += static_cast<std::uint64_t>(bytes);
            m_prompts.addFileProgress(m_name, m_done, m_total);
        }
        return !m_abort.isSet();
    }
    void end() override {}

private:
    const OperationSignal& m_abort;
    ArchivePrompts& m_prompts;
    std::string m_name;
    std::uint64_t m_done = 0, m_total = 0;
};

} // namespace

bool ArchiveController::isArchiveFile(const fs::path& path)
{
    if (!hasExtension(path, ".zpk"))
        return false;
    std::uint8_t head[4];
    return readHead(path, head, sizeof head) == sizeof head && head[0] == 'Z' && head[1] == 'X' && head[2] == 3 &&
           head[3] == 4;
}

bool ArchiveController::collectFiles(const fs::path& path, AddList& list, const std::string& pattern, bool subfolders,
                                     bool checkPath)
{
    const std::string shown = path.string();
    const std::string unreachable = "'" + shown + "' could not be accessed properly, adding files aborted.";
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0) {
        if (checkPath)
            m_prompts.message(unreachable, MessageIcon::Error);
        return false;
    }
    if (!ensureLoggedIn(true))
        return false;
    struct stat self
    {};
    const bool haveSelf = isOpen() && ::stat(m_engine.archivePath().c_str(), &self) == 0;
    const auto takeFile = [&](const fs::path& file, const struct stat& fst) {
        if ((haveSelf && sameFile(fst, self)) || isFolderMarker(file.filename().string()))
            return;
        if (isArchiveFile(file)) {
            list.archiveSkipped = true;
            return;
        }
        list.paths.push_back(file);
        list.estimate += fileEstimate(static_cast<std::uint64_t>(fst.st_size), charCount(file.string()));
    };
    if (!S_ISDIR(st.st_mode)) {
        takeFile(path, st);
        return true;
    }
    if (checkPath) {
        list.paths.push_back(path / "");
        list.estimate += folderEstimate(charCount((path / "").string()));
    }
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    } else {
        m_prompts.message(unreachable, MessageIcon::Error);
        return false;
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> folders;
    for (const std::string& n : names) {
        const fs::path entry = path / n;
        struct stat est
        {};
        // A link is followed to what it names; one that leads nowhere is passed to the worker, which
        // reports it.
        if (::stat(entry.c_str(), &est) != 0) {
            if (nameMatches(pattern, n))
                list.paths.push_back(entry);
            continue;
        }
        if (S_ISDIR(est.st_mode)) {
            if (subfolders)
                folders.push_back(entry);
        } else if (nameMatches(pattern, n)) {
            takeFile(entry, est);
        }
    }
    for (const fs::path& folder : folders) {
        list.paths.push_back(folder / "");
        list.estimate += folderEstimate(charCount((folder / "").string()));
        collectFiles(folder, list, pattern, true, false);
    }
    return true;
}

bool ArchiveController::addFilesCommand(const std::string& shownFolder)
{
    if (!isOpen() && !newArchive())
        return false;
    if (m_readOnly) {
        m_prompts.message("This archive is readonly. New files can not be added to it.", MessageIcon::None);
        return false;
    }
    if (!ensureLoggedIn(true))
        return false;
    const std::optional<AddChoice> choice = m_prompts.chooseFilesToAdd();
    m_replaceAll.reset();
    if (!choice)
        return false;
    AddList list;
    struct stat self
    {};
    const bool haveSelf = ::stat(m_engine.archivePath().c_str(), &self) == 0;
    if (choice->wildcard) {
        m_engine.setRootPath(choice->folder);
        BusyScope collecting(*this, packText(txt::ConstructingFileList));
        if (!collectFiles(choice->folder, list, choice->pattern, choice->subfolders, false))
            return false;
    } else {
        if (!choice->files.empty())
            m_engine.setRootPath(choice->files.front().parent_path());
        for (const fs::path& file : choice->files) {
            struct stat st
            {};
            const bool exists = ::stat(file.c_str(), &st) == 0;
            if ((exists && haveSelf && sameFile(st, self)) || isFolderMarker(file.filename().string()))
                continue;
            if (isArchiveFile(file)) {
                list.archiveSkipped = true;
                continue;
            }
            list.paths.push_back(file);
            if (exists)
                list.estimate += fileEstimate(static_cast<std::uint64_t>(st.st_size), charCount(file.string()));
        }
    }
    const bool added = list.paths.empty() ? !list.archiveSkipped : addFiles(list, shownFolder);
    if (list.archiveSkipped)
        m_prompts.message(packText(txt::ArchivesExcluded), MessageIcon::None);
    return added && !list.archiveSkipped;
}

bool ArchiveController::addPathList(const std::vector<fs::path>& paths, const std::optional<std::string>& shownFolder)
{
    if (paths.empty() || !isOpen())
        return false;
    // Member names are the paths below the first path's folder: a relative path ("tree", "./tree")
    // is made absolute first, or its folder would be empty and every file would lose its folders.
    std::vector<fs::path> absolute;
    for (const fs::path& p : paths) {
        std::error_code ec;
        fs::path a = fs::absolute(p, ec);
        absolute.push_back(ec ? p : a.lexically_normal());
    }
    std::string first = absolute.front().string();
    while (first.size() > 1 && first.back() == '/')
        first.pop_back();
    m_engine.setRootPath(fs::path(first).parent_path());
    AddList list;
    {
        BusyScope collecting(*this, packText(txt::ConstructingFileList));
        for (const fs::path& p : absolute) {
            std::string s = p.string();
            while (s.size() > 1 && s.back() == '/')
                s.pop_back();
            if (!collectFiles(s, list, "*.*", true, true))
                return false;
        }
    }
    return addFiles(list, shownFolder);
}

bool ArchiveController::addFiles(const AddList& list, const std::optional<std::string>& shownFolder)
{
    if (list.paths.empty() || !isOpen() || m_readOnly)
        return false;
    if (list.paths.size() + m_engine.memberCount() > kMaxMembers) {
        m_prompts.message("Adding the selected file(s) will exceed the maximum file count.\n\nPlease try adding fewer "
                          "files.",
                          MessageIcon::Error);
        return false;
    }
    if (!enoughSpaceFor(m_engine.archivePath(), list.estimate, m_freeSpace)) {
        m_prompts.message("There is insufficient disk space available to safely add the selected files.\n\nPlease "
                          "either add fewer files or free up disk space, then try again.",
                          MessageIcon::Error);
        return false;
    }
    std::uint64_t tokenContext = 0;
    if (m_tokenSerial == 0 || Internal_Zxp_GetContextForSerial(m_tokenSerial, &tokenContext) != 0)
        return false;
    m_replaceAll.reset();
    std::uint16_t slot = kPasswordSlot;
    if (!m_password) {
        std::uint8_t found = 0;
        if (Zxp_FindEncryptionKey(m_tokenSerial, m_keySerial, m_keyId, &found) != 0 || found == 0)
            return false;
        slot = static_cast<std::uint16_t>(found - 1);
    }
    m_notAdded.clear();
    m_abort.reset();
    OperationSignal done;
    bool ok = false;
    {
        // The worker has the engine to itself: the window takes nothing until it is done.
        BusyScope busy(*this, {});
        LogoutBlock block(m_prompts);
        try {
            std::thread worker([&] {
                ok = runAdd(list.paths, tokenContext, slot, shownFolder);
                done.set();
            });
            m_prompts.waitForWorker(done);
            worker.join();
        } catch (const std::system_error&) {
            return false; // no thread: nothing was written
        }
    }
    m_prompts.refreshView();
    if (!m_notAdded.empty()) {
        std::string text = "The following files could not be read and were not added to the archive:\n";
        for (const fs::path& p : m_notAdded)
            text += "\n" + p.string();
        m_prompts.message(text, MessageIcon::Error);
        return false;
    }
    return ok;
}

bool ArchiveController::runAdd(const std::vector<fs::path>& paths, std::uint64_t tokenContext, std::uint16_t slot,
                               const std::optional<std::string>& shownFolder)
{
    KeyContextLease lease(tokenContext);
    if (!lease.acquire(slot, m_password ? m_hash.data() : nullptr))
        return false;
    ZpkKeyContext key{};
    setContextWords(key.tokenContext, tokenContext);
    setContextWords(key.keyContext, lease.key());
    AddProgress progress(m_abort, m_prompts);
    m_engine.setProgressCallback(&progress);
    bool ok = true;
    try {
        m_engine.beginAddBatch();
        for (std::size_t i = 0; i < paths.size() && !m_abort.isSet(); ++i) {
            m_prompts.addProgress(i + 1, paths.size());
            const fs::path& path = paths[i];
            if ((hasExtension(path, ".zxr") || hasExtension(path, ".zxu")) && m_hooks != nullptr &&
                m_hooks->importTransfer(m_engine, path))
                continue;
            if (!addOneFile(path, key, shownFolder)) {
                m_abort.set();
                ok = false;
            }
        }
        m_engine.endAddBatch();
    } catch (const std::exception&) {
        m_damaged = true;
        ok = false;
    }
    m_engine.setProgressCallback(nullptr);
    secureWipe(&key, sizeof key);
    return ok;
}

bool ArchiveController::addOneFile(const fs::path& path, const ZpkKeyContext& key,
                                   const std::optional<std::string>& shownFolder)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0) {
        m_prompts.message(
            replaceFirstMarker("The file '%s' could not be properly accessed and will not be added to the archive.",
                               path.string()),
            MessageIcon::Error);
        return true;
    }
    const bool folder = S_ISDIR(st.st_mode);
    const NameKind kind = folder ? NameKind::Folder : NameKind::File;
    std::string name = m_engine.predictMemberName(path, false, kind, false);
    if (shownFolder && !shownFolder->empty())
        name = *shownFolder + "\\" + name;
    name.erase(0, std::min(name.find_first_not_of('\\'), name.size()));
    if (charCount(name) > kMaxNameChars) {
        std::string leaf = path.string();
        while (leaf.size() > 1 && leaf.back() == '/')
            leaf.pop_back();
        m_prompts.message(replaceFirstMarker("The folder %s can not be added to the archive, the path is too long.",
                                             fs::path(leaf).filename().string()),
                          MessageIcon::Error);
        return false;
    }
    // A name beginning with ":" is how a deleted member is marked: such a member would vanish.
    if (name.empty() || isDeadName(name)) {
        m_notAdded.push_back(path);
        return true;
    }
    AddFileRequest request;
    request.source = path;
    request.nameInArchive = name;
    request.level = -1;
    request.smartLevel = 12;
    request.bufferSize = kBufferSize;
    const std::optional<std::size_t> existing = m_engine.findMember(name);
    if (folder) {
        if (existing)
            return true;
        try {
            if (!m_engine.addFile(request, nullptr) && !m_abort.isSet())
                m_notAdded.push_back(path);
        } catch (const std::exception&) {
            m_engine.closeMember(true);
            m_damaged = true;
            return false;
        }
        return true;
    }
    if (existing) {
        bool replace = m_settings.exists == kExistsReplace;
        if (m_settings.exists == kExistsAsk) {
            if (m_replaceAll) {
                replace = *m_replaceAll;
            } else {
                const ReplaceAnswer a = m_prompts.askReplace(packFormat(txt::ReplaceQuestion, {path.string()}));
                replace = a == ReplaceAnswer::Yes || a == ReplaceAnswer::YesToAll;
                if (a == ReplaceAnswer::YesToAll || a == ReplaceAnswer::NoToAll)
                    m_replaceAll = replace;
            }
        }
        if (!replace)
            return true;
    }
    // The new member goes in before the old one is marked dead, so a file that cannot be read or a
    // failed add leaves the member it was to replace as it was.
    const std::size_t before = m_engine.memberCount();
    if (!addEncryptedMember(request, key))
        return false;
    if (existing && m_engine.memberCount() > before) {
        try {
            markDead(m_engine, {*existing});
        } catch (const std::exception&) {
            m_engine.closeMember(true);
            m_prompts.message("An error occurred trying to replace a file", MessageIcon::Error);
            m_damaged = true;
            return false;
        }
    }
    return true;
}

bool ArchiveController::addEncryptedMember(const AddFileRequest& request, const ZpkKeyContext& key)
{
    ZpkKeyContext own = key;
    const auto record = makeFileMemberRecord(m_password ? 0 : m_keySerial, m_password ? 0 : m_keyId, own);
    if (!record) {
        secureWipe(&own, sizeof own);
        return false;
    }
    AddFileRequest r = request;
    if (isEncryptedFile(request.source))
        r.level = 0;
    std::optional<std::string> failure;
    try {
        m_engine.setKeyContext(own);
        if (!m_engine.addFile(r, &*record) && !m_abort.isSet())
            m_notAdded.push_back(request.source);
    } catch (const ZipException& e) {
        if (e.cause() == cause::AbortedSafely && m_abort.isSet())
            ; // Cancel inside a long file: the half-added member is gone, what came before stays
        else if (e.cause() == cause::TooBig)
            failure =
                replaceFirstMarker("The file '%s' could not be added because it would exceed the maximum archive size.",
                                   request.source.string());
        else
            failure = zipErrorText(e.cause());
    } catch (const FileException& e) {
        // A source that fails while it is read is reported with the other unreadable files; a
        // failure of the archive file ends the add.
        if (e.file() == request.source.string())
            m_notAdded.push_back(request.source);
        else
            failure = std::strerror(e.error());
    } catch (const std::exception&) {
        failure = "An error occurred";
    }
    m_engine.setKeyContext(ZpkKeyContext{});
    secureWipe(&own, sizeof own);
    if (!failure)
        return true;
    m_engine.closeMember(true);
    m_damaged = true;
    if (failure->rfind("The file '", 0) != 0)
        failure = packFormat(txt::AddFailed, {request.source.string(), failure->substr(0, 150)});
    m_prompts.message(*failure, MessageIcon::Error);
    return false;
}

} // namespace zxp::archive::ops
