/*
 * Unpacks .zpk archives by running the separate archive program, and reports the outcome as an
 * exit code with details on stderr. runExtract reaches the outside through the ArchiveCalls it is
 * given, so finding the program, running it and showing an error can each be replaced;
 * linkedArchiveCalls supplies the real ones. The archives are all checked before the first one is
 * extracted, so one bad argument stops the command before anything is unpacked.
 */
#include "desktop/shell/ArchiveCommands.h"

#include "desktop/shell/Host.h"
#include "desktop/shell/SendTo.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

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
    // Folds only A to Z, so the result does not depend on the locale and the bytes of non-ASCII
    // names stay as they are. "Notes.ZPK" passes; "notes.zpk.bak" does not, because only the last
    // extension counts.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return ext == ".zpk";
}

int fail(const std::string& line)
{
    std::cerr << "zxpshell: " << line << "\n";
    return kExitFailed;
}

} // namespace

ArchiverPlace findArchiver()
{
    ArchiverPlace place;
    platform::RegistryKey key;
    std::optional<std::u16string> value;
    // If the key cannot be opened, value stays empty and the install folder is used, just as for a
    // missing or empty value.
    if (key.open(win::HKEY_LOCAL_MACHINE, kClientKey, win::KEY_READ | win::KEY_WOW64_64KEY) == 0)
        value = key.readString(kArchiverValue);
    // Without the value the menus still work wherever the suite itself runs from; a value that is
    // set is the administrator's word, and a folder without the program is said as such.
    place.folder = value && !value->empty() ? fs::path(platform::toUtf8Lossy(*value))
                                            : platform::placePath(platform::Place::InstallDir);
    std::error_code ec;
    // With ec passed, a missing or unreadable folder counts as not present instead of throwing.
    // The folder is returned either way, since the error text names it.
    place.present = fs::is_regular_file(place.folder / *platform::suiteProgramName("zxpack.exe"), ec);
    return place;
}

win::LSTATUS startArchiverIn(const fs::path& folder, const std::vector<std::string>& args,
                             platform::StartedProcess* process)
{
    platform::StartOptions options;
    options.programFolder = folder;
    return platform::startProgram("zxpack.exe", args, options, process);
}

std::u16string archiverUnavailableText(const fs::path& folder)
{
    return ui::res::formatText(text(txt::ArchiverUnavailable), {platform::toUtf16Lossy(folder.string())});
}

ArchiveCalls linkedArchiveCalls()
{
    ArchiveCalls c;
    c.archiver = findArchiver;
    c.runArchiver = [](const fs::path& folder, const std::vector<std::string>& args) {
        platform::StartedProcess process;
        if (startArchiverIn(folder, args, &process) != 0)
            return -1;
        // Stays -1 unless the program was started and waited for; runExtract reads a negative code
        // as a program that could not start. The wait is given no time limit, and runExtract
        // relies on it to keep extractions from overlapping.
        int code = -1;
        if (process.wait(std::nullopt, &code) != 0)
            return -1;
        return code;
    };
    c.showError = [](const std::u16string& message) {
        ui::PromptService::messageBox(nullptr, ui::qs(message), ui::qs(text(txt::Product)), ui::MB_ICONERROR);
    };
    return c;
}

std::vector<std::string> extractArguments(const fs::path& archive, const fs::path& target)
{
    return {"/extract", archive.string(), target.string()};
}

fs::path folderNamedAfter(const fs::path& archive)
{
    // stem drops only the last extension, so "notes.v2.zpk" unpacks into "notes.v2" beside the
    // archive.
    return archive.parent_path() / archive.stem();
}

int runExtract(const std::vector<fs::path>& archives, bool byName, const ArchiveCalls& calls)
{
    const ArchiverPlace place = calls.archiver();
    if (!place.present) {
        calls.showError(archiverUnavailableText(place.folder));
        return fail("the archive application is not in \"" + place.folder.string() + "\"");
    }
    // An empty list passes this loop and the next one, and the command ends with kExitOk without
    // starting the program.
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
    // A failure does not stop the remaining archives. told limits the error box to one per
    // command, while stderr gets a line for each failure: the codes 0, 2, -1 give no line, "did
    // not finish", then the box and "could not start", and the command returns kExitFailed.
    bool allDone = true, told = false;
    // One after another, as a person would: each extraction may ask for its password.
    for (const fs::path& a : archives) {
        const int code =
            calls.runArchiver(place.folder, extractArguments(a, byName ? folderNamedAfter(a) : a.parent_path()));
        if (code < 0 && !told) {
            calls.showError(archiverUnavailableText(place.folder));
            told = true;
        }
        if (code != 0) {
            allDone = false;
            std::cerr << "zxpshell: extracting \"" << a.string() << "\" "
                      << (code < 0 ? "could not start the archive application" : "did not finish") << "\n";
        }
    }
    return allDone ? kExitOk : kExitFailed;
}

} // namespace zxp::shell
