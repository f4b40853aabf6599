/*
 * Answers the file manager's questions about emblems, one line out for each line in. For a path,
 * the facts are gathered through the replaceable calls, decideEmblems judges them, and the result
 * becomes a word or an empty line. The linked calls bind two library functions weakly, so their
 * absence shows up as an unknown answer.
 */
#include "desktop/shell/EmblemServer.h"

#include "file-api/ZXPMAFApi.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "platform/volume/VolumeMap.h"

#include <istream>
#include <ostream>

#include <sys/stat.h>

#pragma weak ZxpFldr_IsFilterPassive
#pragma weak ZxpFldr_GetDriveAccessState

namespace zxp::shell {

namespace fs = std::filesystem;

EmblemCalls linkedEmblemCalls()
{
    EmblemCalls c;
    c.folder = linkedFolderCalls();
    c.filterPassive = []() -> std::optional<bool> {
        // A weak function that was not linked has a null address, so this test must come before
        // the call.
        int passive = 0;
        if (ZxpFldr_IsFilterPassive == nullptr || ZxpFldr_IsFilterPassive(&passive) != 0)
            return std::nullopt;
        return passive != 0;
    };
    // The letters the service has mounted now, with their folders.
    c.driveOf = [](const fs::path& path) -> std::optional<DriveOfPath> {
        const auto letter = platform::letterOfPath(path);
        const auto volume = letter ? platform::volumeOfLetter(*letter) : std::nullopt;
        if (!volume)
            return std::nullopt;
        return DriveOfPath{volume->letter, volume->root};
    };
    c.driveState = [](const DriveOfPath& drive) -> std::optional<std::uint32_t> {
        // The service is asked by drive root, built as a zero-terminated text: letter Z gives
        // "Z:/".
        const char16_t root[] = {static_cast<char16_t>(drive.letter), u':', u'/', 0};
        std::uint32_t state = 0;
        if (ZxpFldr_GetDriveAccessState == nullptr || ZxpFldr_GetDriveAccessState(root, &state) != 0)
            return std::nullopt;
        return state;
    };
    return c;
}

EmblemFacts gatherEmblemFacts(const fs::path& path, const EmblemCalls& calls)
{
    EmblemFacts f;
    f.path = path;
    struct stat st
    {};
    f.isDirectory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    f.drive = calls.driveOf(path);
    // Drive facts are gathered before the early returns below, so a passive filter still leaves
    // the drive emblems possible.
    if (f.drive)
        f.driveState = calls.driveState(*f.drive);
    if (f.isDirectory)
        f.zxkdisk = zxkdiskAttributes(path);
    if (!f.isDirectory)
        return f; // only folders get the folder emblem: no filter query for a file
    // A filter that cannot say whether it is passive is asked about the folder all the same.
    f.passive = calls.filterPassive().value_or(false);
    if (f.passive)
        return f;
    f.pathIsFolder = calls.folder.pathIsFolder(path);
    if (f.pathIsFolder) {
        f.isProtected = calls.folder.isFolderProtected(path) == 0;
        // The parent is asked about only if the folder itself is not protected; decideEmblems
        // accepts either, so this saves a query.
        f.hasProtectedParent = !f.isProtected && calls.folder.hasProtectedParent(path) == 0;
    }
    return f;
}

std::string emblemAnswer(const Emblems& emblems)
{
    if (emblems.encrypted && emblems.denied)
        return "encrypted denied";
    if (emblems.encrypted)
        return "encrypted";
    return emblems.denied ? "denied" : "";
}

int serveEmblems(std::istream& in, std::ostream& out, const EmblemCalls& calls)
{
    std::string line;
    while (std::getline(in, line)) {
        const fs::path path(line);
        // Must be tested before the path rule, which would answer this relative name with an empty
        // line.
        if (line == kRefreshFileRequest)
            out << platform::fileManagerRefreshFile().string();
        else if (!line.empty() && path.is_absolute())
            out << emblemAnswer(decideEmblems(gatherEmblemFacts(path, calls)));
        // Written for every request, even an unanswerable one, to keep answers paired with
        // questions; without the flush the waiting reader could see nothing.
        out << "\n" << std::flush;
    }
    return 0;
}

} // namespace zxp::shell
