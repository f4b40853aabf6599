// The delete commands: rows, folders and key transfers become dead members (no data moves), while
// emptying the archive, deleting all its files and compacting remove members for good through one
// copy into a fresh file that takes the archive's place.
#include "archive/engine/Names.h"
#include "archive/engine/Reports.h"
#include "archive/engine/Wildcard.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"

#include <exception>
#include <system_error>
#include <thread>

namespace zxp::archive::ops {

using detail::LogoutBlock;
using detail::memberPath;

namespace {

constexpr const char* kReadOnlyDelete = "Files can not be deleted from read only archives";

} // namespace

// Rebuilds the stored member name from the row's fields, because deleteTransferRows finds the
// member by this name and not by an index.
std::string transferMemberName(const TransferRow& row)
{
    if (row.request)
        return makeKeyRequestMemberName(row.keySerial);
    // An update whose key was unknown to its maker was stored with key serial and identifier 0.
    return makeKeyUpdateMemberName(row.target, row.keySerial, row.keySerial == 0 ? 0 : row.keyId);
}

// Common gate of the two row deletes. A closed archive or an empty selection ends it silently, a
// read-only archive with a message. After true the working notice is showing, so the caller has to
// reach closeWorking; after false there is nothing to take down.
bool ArchiveController::startDelete(bool anything, const char* question)
{
    if (!isOpen())
        return false;
    if (m_readOnly) {
        m_prompts.message(kReadOnlyDelete, MessageIcon::None);
        return false;
    }
    if (!anything || !m_prompts.askYesNo(question))
        return false;
    m_prompts.showWorking("Deleting Files...");
    return true;
}

// Runs one removal so that a standard exception costs only its own row: it becomes a message and a
// false result, and the caller's loop goes on. A plain false from remove gets no message here.
bool ArchiveController::deleteOrReport(const std::function<bool()>& remove, const std::string& label)
{
    try {
        if (remove())
            return true;
    } catch (const std::exception&) {
        m_engine.closeMember(true);
        m_damaged = true;
        m_prompts.message(replaceFirstMarker("An error occurred trying to delete file %s", label), MessageIcon::Error);
    }
    return false;
}

// Returns positions in rows, not member indexes, and only for rows whose removal succeeded: if the
// second of three is not found and the others go, the result is 0 and 2.
std::vector<std::size_t> ArchiveController::deleteRows(const std::string& shown, const std::vector<Row>& rows)
{
    if (!startDelete(!rows.empty(), "Are you sure you want to delete the selected file(s)?"))
        return {};
    std::vector<std::size_t> deleted;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const std::string name = memberPath(shown, row);
        if (row.folder) {
            // A folder that has members under it goes with them, also when it has no member of
            // its own.
            std::vector<std::size_t> under;
            m_engine.findMatchingMembers(escapePattern(name) + "*", under, true);
            if (under.empty()) {
                m_prompts.message(replaceFirstMarker("Unable to delete folder %s, it could not be found", row.name),
                                  MessageIcon::None);
                continue;
            }
            if (deleteOrReport([&] { return deleteFolder(m_engine, name); }, row.name))
                deleted.push_back(r);
            continue;
        }
        // Looked up for each row just before its removal, so no index is carried over from an
        // earlier row. A member that is already dead counts as not found.
        const auto index = m_engine.findMember(name);
        if (!index || isDeadName(m_engine.member(*index).name)) {
            m_prompts.message(replaceFirstMarker("Unable to delete file %s, it could not be found", name),
                              MessageIcon::None);
            continue;
        }
        if (deleteOrReport([&] { return markDead(m_engine, {*index}); }, row.name))
            deleted.push_back(r);
    }
    m_prompts.closeWorking();
    m_prompts.refreshView();
    return deleted;
}

// Takes the same course as deleteRows, and the result is again positions in rows.
std::vector<std::size_t> ArchiveController::deleteTransferRows(const std::vector<TransferRow>& rows)
{
    if (!startDelete(!rows.empty(), "Are you sure you want to delete the selected key transfer(s)?"))
        return {};
    std::vector<std::size_t> deleted;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const TransferRow& row = rows[r];
        const auto index = m_engine.findMember(transferMemberName(row));
        if (!index) {
            m_prompts.message("Unable to delete " + std::string(row.request ? "Request" : "Update") + " " + row.name +
                                  ", it could not be found",
                              MessageIcon::None);
            continue;
        }
        if (deleteOrReport([&] { return markDead(m_engine, {*index}); }, row.name))
            deleted.push_back(r);
    }
    m_prompts.closeWorking();
    m_prompts.refreshView();
    return deleted;
}

// Asks no question and shows no working notice, and a closed or read-only archive is refused
// silently. The view is refreshed after a reported failure too.
bool ArchiveController::deleteFolderCommand(const std::string& folder)
{
    if (!isOpen() || m_readOnly)
        return false;
    bool done = false;
    try {
        done = deleteFolder(m_engine, folder);
    } catch (const std::exception&) {
        m_engine.closeMember(true);
        m_damaged = true;
        m_prompts.message(replaceFirstMarker("An error occurred trying to delete folder %s", folder),
                          MessageIcon::Error);
    }
    m_prompts.refreshView();
    return done;
}

// Shared last step of emptying, deleting all files and compacting. It returns only after the
// worker has ended, which keeps the references the worker holds to indexes, done and failure
// valid. The result is true only if the removal threw nothing and the archive is still open.
bool ArchiveController::removeOnWorker(const std::vector<std::size_t>& indexes, const std::string& text)
{
    LogoutBlock block(m_prompts);
    OperationSignal done;
    std::exception_ptr failure;
    bool started = true;
    {
        // The worker has the engine to itself: the window takes nothing until it is done.
        BusyScope busy(*this, text);
        try {
            std::thread worker([&] {
                try {
                    removeForGood(m_engine, indexes);
                } catch (...) {
                    failure = std::current_exception();
                }
                // Set on every path: the user-interface thread waits for nothing else.
                done.set();
            });
            // The signal ends the wait and join ends the thread; after join, failure can be read
            // without a lock.
            m_prompts.waitForWorker(done);
            worker.join();
        } catch (const std::system_error&) {
            // std::thread throws this when no thread can be created. An exception from
            // removeForGood is caught inside the worker and arrives through failure instead.
            started = false;
        }
    }
    if (!started) {
        m_prompts.message("Archive could not be compacted due to a resource error", MessageIcon::Error);
        return false;
    }
    if (failure) {
        // Stays empty for exceptions other than the two archive kinds, and the general text is
        // shown then.
        std::optional<std::string> report;
        try {
            std::rethrow_exception(failure);
        } catch (const ZipException& e) {
            report = operationalErrorText(e, false, ErrorContext::Deleting);
        } catch (const FileException& e) {
            report = operationalErrorText(e, false, ErrorContext::Deleting);
        } catch (const std::exception&) {
        }
        m_prompts.message(report.value_or("An error occurred"), MessageIcon::Error);
    }
    // Tested with or without a failure, so this message can follow an error report.
    if (!m_engine.isOpen()) {
        // The new file took the archive's place but could not be opened again.
        m_prompts.message("Due to an error, this archive has been closed.", MessageIcon::None);
        closeArchive();
        m_prompts.refreshView();
        return false;
    }
    m_prompts.refreshView();
    return !failure;
}

bool ArchiveController::emptyArchiveCommand()
{
    if (!isOpen() || m_readOnly || !m_prompts.askYesNo("Are you sure you want to empty this archive?"))
        return false;
    // Takes every index, key transfers and dead members included: three members give 0, 1 and 2.
    std::vector<std::size_t> all(m_engine.memberCount());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    return removeOnWorker(all, "Deleting Files...");
}

// Asks no question itself. Dead members are removed too, since their names begin with ":" and not
// "?".
bool ArchiveController::deleteAllFiles()
{
    if (!isOpen() || m_readOnly)
        return false;
    // Key transfers, whose names begin with "?", stay.
    std::vector<std::size_t> files;
    // With start position 0, rfind looks at the first character only, so a "?" further on does not
    // spare a member.
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i)
        if (m_engine.memberName(i).rfind('?', 0) != 0)
            files.push_back(i);
    return removeOnWorker(files, "Deleting Files...");
}

bool ArchiveController::compactCommand()
{
    if (!isOpen() || m_readOnly)
        return false;
    std::vector<std::size_t> dead;
    // Collected before the question, so an archive without dead members gets the notice and is
    // never copied.
    m_engine.findMatchingMembers(kDeadPattern, dead, true);
    if (dead.empty()) {
        m_prompts.message("This archive has no wasted space and cannot be compacted.", MessageIcon::Information);
        return false;
    }
    if (!m_prompts.askYesNo("Compacting an archive may take a considerable length of time and can not be "
                            "aborted.\n\nAre you sure you want to perform this action now?"))
        return false;
    return removeOnWorker(dead, "Compacting Archive");
}

} // namespace zxp::archive::ops
