#include "desktop/shell/ShellHelpers.h"

#include "desktop/shell/ShellCalls.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shell {

namespace {

// A name exists for the procedure when anything of that name is there, a dangling link included:
// an output never silently takes the place of something the user did not see.
bool nameExists(const fs::path& p)
{
    struct stat st
    {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::optional<fs::path> targetFolderOf(const fs::path& source, const fs::path* targetFolder)
{
    fs::path folder = targetFolder != nullptr ? *targetFolder : source.parent_path();
    if (folder.empty())
        return std::nullopt;
    return folder;
}

HRESULT buildOutput(const std::optional<OutputName>& name, unsigned flags, fs::path& out, bool* exists)
{
    if (!name)
        return kE_FAIL;
    const auto first = name->candidate(0);
    if (!first)
        return kE_NAMETOOLONG;
    bool present = nameExists(*first);
    fs::path chosen = *first;
    if ((flags & kNumbered) != 0 && present) {
        const auto free = name->firstFreeNumbered();
        if (!free)
            return kE_NAMETOOLONG;
        chosen = *free;
        present = false;
    }
    if (exists != nullptr)
        *exists = present;
    out = std::move(chosen);
    return kS_OK;
}

} // namespace

std::optional<std::u16string> widePath(const fs::path& path)
{
    return platform::toUtf16(path.native());
}

bool hasEncryptedFileSignature(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::uint8_t head[sizeof kEncryptedSignature] = {};
    std::size_t got = 0;
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < sizeof head) {
            const ssize_t n = ::read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return got == sizeof head && std::equal(std::begin(head), std::end(head), std::begin(kEncryptedSignature));
}

HRESULT queryEncryptedFile(const fs::path& path, bool& encrypted, bool* password)
{
    encrypted = false;
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return kSTG_E_FILENOTFOUND;
    if (!S_ISREG(st.st_mode))
        return kS_OK;
    const std::string ext = path.extension().string();
    if (!platform::equalsNoCase(std::string_view(ext), std::string_view(".zxp")))
        return kS_OK;
    const auto wide = widePath(path);
    if (!wide)
        return kS_OK;
    std::uint32_t passphrase = 0;
    char16_t algorithm[64] = {};
    if (shellCalls().GetFileInfo(wide->c_str(), nullptr, nullptr, algorithm, 64, &passphrase, nullptr, nullptr) != 0)
        return kS_OK;
    encrypted = true;
    if (password != nullptr)
        *password = passphrase != 0;
    return kS_OK;
}

std::optional<fs::path> OutputName::candidate(std::uint64_t n) const
{
    std::string name = stem;
    if (n != 0)
        name += " " + std::to_string(n);
    name += extension;
    name += suffix;
    if (name.empty() || name.size() > kMaxNameBytes)
        return std::nullopt;
    return folder / name;
}

std::optional<fs::path> OutputName::firstFreeNumbered() const
{
    for (std::uint64_t n = 1; n != 0; ++n) {
        const auto c = candidate(n);
        if (!c)
            return std::nullopt;
        if (!nameExists(*c))
            return c;
    }
    return std::nullopt;
}

OutputName splitOutputName(const fs::path& path, std::string suffix)
{
    const fs::path name = path.filename();
    return {path.parent_path(), name.stem().string(), name.extension().string(), std::move(suffix)};
}

std::optional<OutputName> decryptOutputName(const fs::path& source, const fs::path* targetFolder)
{
    const auto folder = targetFolderOf(source, targetFolder);
    if (!folder)
        return std::nullopt;
    // The last extension goes whatever it is; callers pass encrypted files.
    const fs::path inner = source.filename().stem();
    return OutputName{*folder, inner.stem().string(), inner.extension().string(), {}};
}

std::optional<OutputName> encryptOutputName(const fs::path& source, const fs::path* targetFolder)
{
    const auto folder = targetFolderOf(source, targetFolder);
    if (!folder)
        return std::nullopt;
    const fs::path name = source.filename();
    return OutputName{*folder, name.stem().string(), name.extension().string(), ".zxp"};
}

HRESULT buildDecryptOutputPath(const fs::path& source, const fs::path* targetFolder, unsigned flags, fs::path& out,
                               bool* exists)
{
    return buildOutput(decryptOutputName(source, targetFolder), flags, out, exists);
}

HRESULT buildEncryptOutputPath(const fs::path& source, const fs::path* targetFolder, unsigned flags, fs::path& out,
                               bool* exists)
{
    return buildOutput(encryptOutputName(source, targetFolder), flags, out, exists);
}

OutputDecision decideOutput(WindowHandle owner, const std::u16string& title, const fs::path& source,
                            const OutputName& name, std::uint32_t& allChoice)
{
    if ((allChoice & conflict::Skip) != 0)
        return {OutputDecision::Skip, {}, 0};
    const auto first = name.candidate(0);
    if (!first)
        return {OutputDecision::Failed, {}, statusOf(kE_NAMETOOLONG)};
    fs::path out = *first;
    std::uint32_t choice = conflict::Ask;
    if (nameExists(out) && (allChoice & conflict::Overwrite) == 0) {
        const auto alternative = name.firstFreeNumbered();
        if (!alternative)
            return {OutputDecision::Failed, {}, statusOf(kE_NAMETOOLONG)};
        if ((allChoice & conflict::NewName) != 0) {
            out = *alternative;
        } else {
            (void)ShowNameConflictDialog(owner, title, source, out, *alternative, choice, allChoice);
            if ((choice & conflict::NewName) != 0)
                out = *alternative;
        }
    }
    if (((allChoice | choice) & conflict::Skip) != 0)
        return {OutputDecision::Skip, {}, 0};
    return {OutputDecision::Write, std::move(out), 0};
}

fs::path RestoreDottedName(const fs::path& path)
{
    const fs::path name = path.filename();
    if (!name.extension().empty())
        return path;
    std::string stem = name.string();
    const auto space = stem.rfind(' ');
    if (space == std::string::npos)
        return path;
    stem[space] = '.';
    return path.parent_path() / stem;
}

fs::path StripCopySuffix(const fs::path& path)
{
    const fs::path name = path.filename();
    std::string s = name.string();
    if (name.extension().empty() && s.size() > 5 && s.back() == ')') {
        std::size_t digits = 0;
        bool paren = false;
        bool rejected = false;
        std::optional<std::size_t> spaceAt;
        for (std::size_t i = s.size() - 1; i-- > 0;) {
            const char c = s[i];
            if (c == ' ') {
                spaceAt = i;
                break;
            }
            if (!paren && isDigit(c)) {
                ++digits;
            } else if (!paren && c == '(') {
                paren = true;
                // Nothing may stand between "(" and the space before it.
                if (i == 0 || s[i - 1] != ' ') {
                    rejected = true;
                    break;
                }
            } else {
                rejected = true;
                break;
            }
        }
        if (!rejected && spaceAt && digits > 0 && paren)
            return RestoreDottedName(path.parent_path() / s.substr(0, *spaceAt));
    }
    return RestoreDottedName(path);
}

} // namespace zxp::shell
