#include "desktop/shell/ArchiveCommands.h"

#include "desktop/shell/Host.h"
#include "desktop/shell/SendTo.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <iostream>

namespace zxp::shell {

namespace fs = std::filesystem;

namespace {

constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client\\Client";
constexpr char16_t kArchiverValue[] = u"zxpackdir";

bool hasArchiveExtension(const fs::path& path)
{
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return ext == ".zpk";
}

int fail(const std::string& line)
{
    std::cerr << "zxpshell: " << line << "\n";
    return kExitFailed;
}

} // namespace

ArchiveCalls linkedArchiveCalls()
{
    ArchiveCalls c;
    c.archiverPath = []() -> std::optional<fs::path> {
        platform::RegistryKey key;
        if (key.open(win::HKEY_LOCAL_MACHINE, kClientKey, win::KEY_READ | win::KEY_WOW64_64KEY) != 0)
            return std::nullopt;
        const auto value = key.readString(kArchiverValue);
        if (!value || value->empty())
            return std::nullopt;
        fs::path path(platform::toUtf8Lossy(*value));
        std::error_code ec;
        if (!fs::exists(path, ec))
            return std::nullopt;
        return path;
    };
    c.runArchiver = [](const std::vector<std::string>& args) {
        platform::StartedProcess process;
        if (platform::startProgram("zxpack.exe", args, {}, &process) != 0)
            return -1;
        int code = -1;
        if (process.wait(std::nullopt, &code) != 0)
            return -1;
        return code;
    };
    return c;
}

std::vector<std::string> extractArguments(const fs::path& archive, const fs::path& target)
{
    return {"/extract", archive.string(), target.string()};
}

fs::path folderNamedAfter(const fs::path& archive)
{
    return archive.parent_path() / archive.stem();
}

int runExtract(const std::vector<fs::path>& archives, bool byName, const ArchiveCalls& calls)
{
    if (!calls.archiverPath())
        return fail("the archive application is not installed");
    for (const fs::path& a : archives) {
        if (!hasArchiveExtension(a))
            return fail("\"" + a.string() + "\" is not a .zpk archive, so nothing was extracted");
        std::error_code ec;
        if (!fs::is_regular_file(a, ec))
            return fail("\"" + a.string() + "\" could not be found, so nothing was extracted");
        // The name alone proves nothing: the file must begin as an archive does.
        if (!isArchiveFile(a))
            return fail("\"" + a.string() + "\" is not a Zentrox+ archive (its contents do not begin as one), so " +
                        "nothing was extracted");
    }
    bool allDone = true;
    // One after another, as a person would: each extraction may ask for its password.
    for (const fs::path& a : archives) {
        const int code = calls.runArchiver(extractArguments(a, byName ? folderNamedAfter(a) : a.parent_path()));
        if (code != 0) {
            allDone = false;
            std::cerr << "zxpshell: extracting \"" << a.string() << "\" "
                      << (code < 0 ? "could not start the archive application" : "did not finish") << "\n";
        }
    }
    return allDone ? kExitOk : kExitFailed;
}

} // namespace zxp::shell
