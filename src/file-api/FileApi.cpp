#include "file-api/FileApi.h"

#include "common/securedelete/SecureDelete.h"
#include "file-api/Ask.h"
#include "file-api/Codes.h"
#include "file-api/EncryptedFile.h"
#include "file-api/FrontEnd.h"
#include "file-api/Resources.h"
#include "file-api/WorkingDialog.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/Folders.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"
#include "ui/resources/Format.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::maf {
namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

CoreCrypto& cryptoOf(const FileOperation& op)
{
    return op.crypto != nullptr ? *op.crypto : zxpapiCrypto();
}

// A path the system can take: valid UTF-16, not empty, shorter than PATH_MAX once in UTF-8. Longer
// paths are refused rather than cut, so a file is never written under a name nobody chose.
std::optional<fs::path> nativePath(std::u16string_view path)
{
    if (path.empty())
        return std::nullopt;
    std::optional<std::string> utf8 = platform::toUtf8(path);
    if (!utf8 || utf8->size() >= PATH_MAX || utf8->find('\0') != std::string::npos)
        return std::nullopt;
    return fs::path(std::move(*utf8));
}

std::u16string displayPath(const fs::path& p)
{
    return platform::toUtf16Lossy(p.string());
}

bool endsWithNoCase(std::u16string_view text, std::u16string_view tail)
{
    return text.size() >= tail.size() && platform::equalsNoCase(text.substr(text.size() - tail.size()), tail);
}

// Opens a source for reading without blocking on a pipe or a device: regular files only.
UniqueFd openRegular(const fs::path& p, struct stat& st)
{
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return UniqueFd();
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The same file as the open source: the same path, or the same inode under another name.
bool isSource(const fs::path& target, const fs::path& source, const struct stat& sourceStat)
{
    if (target == source)
        return true;
    std::error_code targetError;
    std::error_code sourceError;
    const fs::path canonicalTarget = fs::weakly_canonical(target, targetError);
    const fs::path canonicalSource = fs::weakly_canonical(source, sourceError);
    if (!targetError && !sourceError && canonicalTarget == canonicalSource)
        return true;
    struct stat st
    {};
    return ::stat(target.c_str(), &st) == 0 && st.st_dev == sourceStat.st_dev && st.st_ino == sourceStat.st_ino;
}

// A target must name a file in a folder and must not be the source.
bool targetUsable(const fs::path& target, const fs::path& source, const struct stat& sourceStat)
{
    return !target.filename().empty() && target.filename() != "." && target.filename() != ".." &&
           !isSource(target, source, sourceStat);
}

// The source must stay what it was while it is read: the system's exclusive open has no
// equivalent here, so a change in between is caught afterwards.
bool unchanged(int fd, const struct stat& before)
{
    struct stat now
    {};
    return ::fstat(fd, &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
           now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

mode_t newFileMode()
{
    return 0666 & ~currentUmask();
}

// The new file an output is written into, beside its target: owner-only while it holds a partial
// result, and shredded unless it was published.
AtomicFileWriter::Options outputOptions(const FileOperation& op)
{
    AtomicFileWriter::Options options;
    options.mode = newFileMode();
    options.sync = (op.flags & fileFlag::WorkingCopy) == 0;
    options.discard = [](const fs::path& partial) {
        // The partial output may hold plaintext: shred it, and where that cannot be done at least
        // leave nothing under any name.
        if (shred::ShredPath(partial) != shred::code::Ok && ::truncate(partial.c_str(), 0) != 0) {
            // Nothing more can be done than the unlink that follows.
        }
    };
    return options;
}

// Flushes the new file and renames it over the target.
bool publish(AtomicFileWriter& output)
{
    return !output.commit() || output.renamed();
}

// An output is flushed before it is published; starting the writeback of what was written while
// the rest is still being made lets the disk work alongside the cipher instead of after it.
class WriteBehindFile final : public FdFile
{
public:
    using FdFile::FdFile;
    bool write(const std::uint8_t* data, std::size_t n) override
    {
        if (!FdFile::write(data, n))
            return false;
        m_pending += n;
        if (m_pending >= kWriteBehind) {
            const off_t end = ::lseek(fd(), 0, SEEK_CUR);
            if (end >= 0)
                (void)::sync_file_range(fd(), end - static_cast<off_t>(m_pending), static_cast<off_t>(m_pending),
                                        SYNC_FILE_RANGE_WRITE);
            m_pending = 0;
        }
        return true;
    }

private:
    static constexpr std::size_t kWriteBehind = 8u << 20;
    std::size_t m_pending = 0;
};

std::unique_ptr<ByteFile> outputFile(const FileOperation& op, int fd)
{
    if (op.wrapOutput)
        return op.wrapOutput(fd);
    if ((op.flags & fileFlag::WorkingCopy) != 0)
        return std::make_unique<FdFile>(fd);
    return std::make_unique<WriteBehindFile>(fd);
}

// Where an encrypted file goes when the proposed target cannot or should not be written: the user
// picks a place in the save dialog. Nullopt when cancelled; the chosen name always ends in ".zxp".
std::optional<fs::path> chooseTarget(WindowHandle owner, std::uint32_t titleId, const fs::path& target,
                                     bool startInFolder)
{
    SaveAs request;
    request.owner = owner;
    request.title = mafString(titleId);
    request.filter = mafString(str::SaveFilter);
    if (startInFolder) {
        request.folder = displayPath(target.parent_path());
    } else {
        request.folder = displayPath(target.parent_path());
        request.fileName = displayPath(target.filename());
        const std::string ext = target.extension().string();
        request.defaultExtension = platform::toUtf16Lossy(ext.empty() ? ext : ext.substr(1));
    }
    std::optional<std::u16string> chosen = askSaveAs(request);
    if (!chosen)
        return std::nullopt;
    if (!endsWithNoCase(*chosen, kEncryptedExtension))
        chosen->append(kEncryptedExtension);
    return nativePath(*chosen);
}

} // namespace

std::uint32_t loggedInToken(std::uint32_t& serial)
{
    serial = 0;
    int loggedIn = 0;
    if (std::uint32_t s = frontEnd().GetLoggedInToken(&serial, &loggedIn); s != code::Ok)
        return s;
    return loggedIn ? code::Ok : code::NotLoggedIn;
}

std::uint32_t EncryptFileWorker(const FileOperation& op, const KeyChoice& key)
{
    if (op.source.empty())
        return code::MissingArgument;
    std::uint32_t masked = 0;
    if (!frontEnd().Policy_CheckFlagsAbsolute(key.tokenSerial, kFilePolicyMask, &masked) ||
        (masked & kFilePolicyMask) == kFilePolicyMask)
        return code::PolicyForbids;

    const std::optional<fs::path> source = nativePath(op.source);
    if (!source)
        return code::SourceEmpty;
    struct stat sourceStat
    {};
    UniqueFd sourceFd = openRegular(*source, sourceStat);
    if (!sourceFd.valid() || sourceStat.st_size == 0)
        return code::SourceEmpty;
    if (static_cast<std::uint64_t>(sourceStat.st_size) > kMaxPlainFileSize)
        return code::SourceTooLarge;
    const auto plainSize = static_cast<std::uint32_t>(sourceStat.st_size);

    std::optional<fs::path> target;
    if (op.target)
        target = nativePath(*op.target);
    else
        target = nativePath(op.source + std::u16string(kEncryptedExtension));
    if (!target || !targetUsable(*target, *source, sourceStat))
        return code::TargetCreate;

    const bool silent = (op.flags & fileFlag::Silent) != 0;
    const WorkingDialogScope working(silent, op.owner,
                                     ui::res::formatText(mafString(str::Encrypting), {displayPath(*target)}));
    if (!silent) {
        const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
        std::optional<fs::path> chosen;
        bool asked = false;
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            asked = true;
            chosen = chooseTarget(working.owner(), str::TargetReadOnly, *target, false);
        } else if ((op.flags & fileFlag::Overwrite) == 0 && ::access(target->c_str(), F_OK) == 0 &&
                   ::access(target->c_str(), R_OK | W_OK) == 0) {
            const int answer = ask(working.owner(), mafString(str::OverwriteQuestion), mafString(str::AppTitle),
                                   ui::MB_YESNOCANCEL | ui::MB_ICONQUESTION);
            if (answer == ui::IDNO) {
                asked = true;
                chosen = chooseTarget(working.owner(), str::ChooseNewLocation, *target, true);
            } else if (answer != ui::IDYES) {
                return code::Cancelled;
            }
        }
        if (asked) {
            if (!chosen)
                return code::Cancelled;
            if (!targetUsable(*chosen, *source, sourceStat))
                return code::TargetCreate;
            target = chosen;
        }
    }

    AtomicFileWriter output;
    if (output.open(*target, outputOptions(op)))
        return code::TargetCreate;
    FdFile sourceFile(sourceFd.get());
    const std::unique_ptr<ByteFile> targetFile = outputFile(op, output.fd());
    if (std::uint32_t s = WriteEncryptedFile(sourceFile, plainSize, *targetFile, key, cryptoOf(op)); s != code::Ok)
        return s;
    if (!unchanged(sourceFd.get(), sourceStat))
        return code::ReadFailed;
    if (!publish(output))
        return code::TargetCreate;
    return code::Ok;
}

std::uint32_t DecryptFileWorker(const FileOperation& op, const std::uint8_t* digest)
{
    if (op.source.empty())
        return code::MissingArgument;
    const std::optional<fs::path> source = nativePath(op.source);
    if (!source)
        return code::SourceEmpty;
    struct stat sourceStat
    {};
    UniqueFd sourceFd = openRegular(*source, sourceStat);
    if (!sourceFd.valid() || sourceStat.st_size == 0)
        return code::SourceEmpty;
    std::uint32_t token = 0;
    if (std::uint32_t s = loggedInToken(token); s != code::Ok)
        return s;

    // Without a target the ".zxp" is cut off; a source without it would be its own target.
    std::optional<fs::path> target;
    if (op.target)
        target = nativePath(*op.target);
    else if (endsWithNoCase(op.source, kEncryptedExtension))
        target = nativePath(op.source.substr(0, op.source.size() - kEncryptedExtension.size()));
    if (!target || !targetUsable(*target, *source, sourceStat))
        return code::TargetCreate;

    const bool silent = (op.flags & fileFlag::Silent) != 0;
    const WorkingDialogScope working(silent, op.owner,
                                     ui::res::formatText(mafString(str::Decrypting), {displayPath(*source)}));

    CoreCrypto& crypto = cryptoOf(op);
    FdFile sourceFile(sourceFd.get());
    ZxpEncHeader header;
    if (std::uint32_t s =
            ReadEncryptedFileHeaders(sourceFile, static_cast<std::uint64_t>(sourceStat.st_size), header, crypto);
        s != code::Ok)
        return s;

    KeyChoice key;
    if (header.passphraseKeyed()) {
        key.tokenSerial = token;
        key.passphrase = true;
        if (digest != nullptr) {
            std::copy(digest, digest + kDigestSize, key.digest.begin());
        } else if ((op.flags & fileFlag::MayPrompt) != 0) {
            const std::u16string prompt = mafString(str::EnterDecryptionPassword);
            const WorkingDialogScope::Aside aside(working);
            if (std::uint32_t s = frontEnd().EnterPassword(aside.owner(), prompt.c_str(), key.digest.data());
                s != code::Ok)
                return s;
        } else {
            return code::PassphraseNeeded;
        }
    } else if (std::uint32_t s = ResolveHeaderKey(header, token, crypto, key); s != code::Ok) {
        return s;
    }
    if (std::uint32_t s = CheckKey(header, key, crypto); s != code::Ok)
        return s;
    if (header.plainSize() == 0)
        return code::SourceEmpty;

    AtomicFileWriter output;
    if (output.open(*target, outputOptions(op)))
        return code::TargetCreate;
    const std::unique_ptr<ByteFile> targetFile = outputFile(op, output.fd());
    if (std::uint32_t s = DecryptEncryptedFileBody(sourceFile, header, *targetFile, key, crypto); s != code::Ok)
        return s;
    if (!unchanged(sourceFd.get(), sourceStat))
        return code::ReadFailed;
    if (!publish(output))
        return code::TargetCreate;
    return code::Ok;
}

std::uint32_t GetFileInfo(std::u16string_view path, FileInfo& info, CoreCrypto* crypto)
{
    const std::optional<fs::path> native = nativePath(path);
    if (!native)
        return code::SourceOpen;
    struct stat st
    {};
    UniqueFd fd = openRegular(*native, st);
    if (!fd.valid())
        return code::SourceOpen;
    FdFile file(fd.get());
    ZxpEncHeader header;
    if (std::uint32_t s = ReadEncryptedFileInfo(file, header, crypto != nullptr ? *crypto : zxpapiCrypto());
        s != code::Ok)
        return s;
    info.passphrase = header.passphraseKeyed();
    if (info.passphrase) {
        info.keyId = 0;
        info.keySubId = 0;
        info.algorithmName = mafString(str::Password);
    } else {
        info.keyId = header.keyId();
        info.keySubId = header.keySubId();
        char16_t name[64] = {};
        if (frontEnd().GetAlgorithmForIDW(ConvertAlgoTypeToApi(header.algorithm()), name, 64))
            info.algorithmName.assign(name, platform::boundedLength(name, 64));
        else
            info.algorithmName = mafString(str::Unknown);
    }
    info.time = header.time();
    info.plainSize = header.plainSize();
    return code::Ok;
}

} // namespace zxp::maf
