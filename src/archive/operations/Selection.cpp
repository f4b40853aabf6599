// The extract, move and open commands on the list's selection, built on the checked extraction
// under each member's key.
#include "archive/engine/Reports.h"
#include "archive/engine/Wildcard.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"
#include "archive/operations/PackTexts.h"
#include "platform/process/Process.h"

namespace zxp::archive::ops {

namespace fs = std::filesystem;
using detail::LogoutBlock;
using detail::memberPath;

// The platform call reports success as 0, which becomes true here.
bool ArchivePrompts::openDocument(const fs::path& copy)
{
    return platform::openDocument(copy) == 0;
}

// An empty path is reported and turned into no value, so callers have a single case to test; no
// choice at all passes through without a message.
std::optional<fs::path> ArchiveController::askDestination(const std::string& caption)
{
    const auto folder = m_prompts.chooseFolder(caption);
    if (folder && folder->empty()) {
        m_prompts.message("Failed to obtain Folder path.", MessageIcon::Error);
        return std::nullopt;
    }
    return folder;
}

// Extracts the live members under a folder member and adds to `written` the indexes whose files
// were written, which a move may then mark dead. False when the index is no folder, a member
// failed or one came out unprotected.
bool ArchiveController::extractFolderMember(std::size_t index, const fs::path& destination, const std::string& below,
                                            std::vector<std::size_t>* written)
{
    if (index >= m_engine.memberCount() || !m_engine.member(index).isFolder())
        return false;
    const std::string folder = m_engine.memberName(index);
    std::vector<std::size_t> under;
    m_engine.findMatchingMembers(escapePattern(folder) + "*", under, true);
    // The pattern also matches the folder's own member, which is taken out here along with dead
    // ones, so that an empty folder shows as an empty list.
    std::erase_if(under, [&](std::size_t i) { return i == index || isDeadName(m_engine.member(i).name); });
    // An empty folder counts as success but adds nothing to `written`, so a move leaves it in the
    // archive.
    if (under.empty()) {
        m_prompts.message("Folder is empty, nothing has been extracted", MessageIcon::None);
        return true;
    }
    ExtractionScope scope(*this);
    std::vector<std::size_t> done;
    bool unprotected = false;
    for (const std::size_t i : under) {
        const Extracted result = extractMember(i, destination, below);
        // The first failure ends the folder, yet the members written before it are still reported,
        // since their files are already there.
        if (result == Extracted::Failed) {
            if (written != nullptr)
                written->insert(written->end(), done.begin(), done.end());
            return false;
        }
        // An unprotected result does not stop the loop, but it keeps the member out of the list
        // and turns the final result false.
        unprotected = unprotected || result == Extracted::Unprotected;
        if (result == Extracted::Written)
            done.push_back(i);
    }
    // The folder goes with its members only when nothing under it stays behind.
    if (done.size() == under.size())
        done.push_back(index);
    // With three members under the folder and all written, four indexes go out, the folder's own
    // last; with two written, just those two.
    if (written != nullptr)
        written->insert(written->end(), done.begin(), done.end());
    return !unprotected;
}

// Tries every row even after one fails, and returns true only if all went well. `written` may be
// null when the caller has no use for the indexes.
bool ArchiveController::extractSelection(const std::string& shown, const std::vector<Row>& rows,
                                         const fs::path& destination, bool moving, std::vector<std::size_t>* written)
{
    // These scopes nest: extractForDrag opens one around this call and extractFolderMember another
    // inside it.
    ExtractionScope scope(*this);
    LogoutBlock block(m_prompts);
    bool all = true;
    for (const Row& row : rows) {
        const auto index = m_engine.findMember(memberPath(shown, row));
        // The row comes from the list on screen, so its member may be gone or dead by now; that
        // costs this row only.
        if (!index || isDeadName(m_engine.member(*index).name)) {
            m_prompts.message(replaceFirstMarker(moving ? "Unable to move file %s, it could not be found"
                                                        : "Unable to extract file %s, it could not be found",
                                                 row.name),
                              MessageIcon::None);
            all = false;
            continue;
        }
        if (row.folder) {
            if (!extractFolderMember(*index, destination, shown, written))
                all = false;
            continue;
        }
        const Extracted result = extractMember(*index, destination, shown);
        if (result == Extracted::Failed) {
            m_prompts.message(replaceFirstMarker("File %s could not be extracted", row.name), MessageIcon::None);
            all = false;
        } else if (result == Extracted::Unprotected) {
            all = false; // named when the command ends
        } else if (result == Extracted::Written && written != nullptr) {
            written->push_back(*index);
        }
    }
    return all;
}

// Returns the paths of the rows that were extracted whole, which may be fewer than were asked for.
// An empty result covers a refusal as well as a failure.
std::vector<fs::path> ArchiveController::extractForDrag(const std::string& shown, const std::vector<Row>& rows)
{
    std::vector<fs::path> out;
    if (!isOpen() || m_withoutKey || rows.empty() || !ensureLoggedIn(true))
        return out;
    BusyScope busy(*this, packText(txt::ExtractingFiles));
    ExtractionScope scope(*this);
    // The returned paths point into this folder, so it has to outlive the call.
    const auto folder = m_viewerCopies.newSubfolder();
    if (!folder) {
        m_prompts.message("The files could not be prepared for the drop.", MessageIcon::Error);
        return out;
    }
    for (const Row& row : rows) {
        // A folder row takes everything under it, also when the folder has no member of its own.
        // A name the checked extraction refuses fails the row; only whole rows are offered.
        std::vector<std::size_t> written;
        // A file row must also have put an index into `written`; success without a written file is
        // not enough to offer it.
        const bool whole = row.folder ? extractFolder(shown.empty() ? row.name : shown + "\\" + row.name, *folder)
                                      : extractSelection(shown, {row}, *folder, false, &written) && !written.empty();
        if (whole) {
            std::error_code ec;
            const fs::path placed = *folder / row.name;
            // symlink_status looks at the entry itself, so a link whose target is missing still
            // counts as present.
            if (fs::exists(fs::symlink_status(placed, ec)))
                out.push_back(placed);
        }
    }
    return out;
}

// No rows means the whole archive, which is why that case asks first. The busy state starts after
// the questions, when the work begins.
bool ArchiveController::extractCommand(const std::string& shown, const std::vector<Row>& rows)
{
    if (!isOpen() || !ensureLoggedIn(true))
        return false;
    if (rows.empty() && !m_prompts.askYesNo(packText(txt::ExtractAllQuestion)))
        return false;
    const auto destination = askDestination(packText(txt::ExtractAllQuestion));
    if (!destination)
        return false;
    BusyScope busy(*this, packText(txt::ExtractingFilesEllipsis));
    if (rows.empty())
        return extractAll(*destination);
    return extractSelection(shown, rows, *destination, false, nullptr);
}

// Extracts first and then marks dead exactly the members that were written, so a member that
// failed stays in the archive.
bool ArchiveController::moveCommand(const std::string& shown, const std::vector<Row>& rows)
{
    if (!isOpen() || !ensureLoggedIn(true))
        return false;
    if (m_readOnly) {
        m_prompts.message("Files can not be deleted from read only archives", MessageIcon::None);
        return false;
    }
    if (rows.empty() && !m_prompts.askYesNo("Extract and delete all files?"))
        return false;
    const auto destination = askDestination("Please select a folder to move file(s) to");
    if (!destination)
        return false;
    BusyScope busy(*this, packText(txt::MovingFiles));
    if (rows.empty())
        return moveAll(*destination);
    std::vector<std::size_t> written;
    // A partial result does not stop the deletion: if one of three file rows fails, the other two
    // are still marked dead and the command returns false.
    const bool all = extractSelection(shown, rows, *destination, true, &written);
    bool deleted = true;
    {
        // A block of its own, because the one inside extractSelection ended with that call; this
        // one ends before the view is refreshed.
        LogoutBlock block(m_prompts);
        try {
            // An empty list is fine here: markDead then does nothing and returns true.
            deleted = markDead(m_engine, written);
        } catch (const ZipException& e) {
            m_engine.closeMember(true);
            m_damaged = true;
            deleted = false;
            // There is not a text for every error; without one the failure shows only in the
            // result and the damaged flag.
            if (const auto text = operationalErrorText(e, false, ErrorContext::Deleting))
                m_prompts.message(*text, MessageIcon::Error);
        } catch (const FileException& e) {
            m_damaged = true;
            deleted = false;
            if (const auto text = operationalErrorText(e, false, ErrorContext::Deleting))
                m_prompts.message(*text, MessageIcon::Error);
        } catch (const std::exception&) {
            m_damaged = true;
            deleted = false;
        }
    }
    // Refreshed after failures too, as some members may already be dead.
    m_prompts.refreshView();
    return all && deleted;
}

bool ArchiveController::extractFolderCommand(const std::string& folder)
{
    if (!isOpen() || !ensureLoggedIn(true))
        return false;
    const auto destination = askDestination("Please select a folder to extract file(s) to");
    if (!destination)
        return false;
    BusyScope busy(*this, packText(txt::ExtractingFilesEllipsis));
    if (!extractFolder(folder, *destination)) {
        m_prompts.message("An error occurred extracting the folder", MessageIcon::None);
        return false;
    }
    return true;
}

// A folder row is only shown in the list and needs no login; a file row is extracted to a viewer
// copy, which is then opened.
bool ArchiveController::openMemberWithViewer(const std::string& shown, const Row& row)
{
    if (!isOpen())
        return false;
    if (row.folder) {
        m_prompts.showFolder(memberPath(shown, Row{row.name, false}));
        return true;
    }
    if (!ensureLoggedIn(true))
        return false;
    const auto index = m_engine.findMember(memberPath(shown, row));
    if (!index || isDeadName(m_engine.member(*index).name)) {
        m_prompts.message("The file you are trying to run could not be found in the archive.\nPlease try again.",
                          MessageIcon::Error);
        // The list showed a member that is no longer there, so it is brought up to date.
        m_prompts.refreshView();
        return false;
    }
    // Declared outside the block so that the extraction and logout scopes have ended before the
    // document is opened.
    fs::path copy;
    {
        ExtractionScope scope(*this);
        LogoutBlock block(m_prompts);
        // Anything but a written copy ends here, so an unprotected result is not opened either.
        if (extractMember(*index, {}, {}, &m_viewerCopies, &copy) != Extracted::Written)
            return false;
    }
    return m_prompts.openDocument(copy);
}

} // namespace zxp::archive::ops
