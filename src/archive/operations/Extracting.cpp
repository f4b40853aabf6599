// Extraction under each member's key: the checked write below a destination, what happens to a
// name already taken there, and the members of a keyed archive that carry no key of it.
#include "archive/engine/KeyRecords.h"
#include "archive/engine/Reports.h"
#include "archive/engine/SafeExtract.h"
#include "archive/engine/TokenCipher.h"
#include "archive/engine/Wildcard.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"
#include "archive/operations/PackTexts.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"

#include <cstring>

namespace zxp::archive::ops {

using detail::KeyContextLease;
using detail::LogoutBlock;

// Scopes nest, and only the outermost one starts a fresh run. extractWithKey, extractAll and
// extractFolder each open one, so when one runs inside another, the "to all" answer, the list of
// keyless names and the record of made folders carry on instead of being reset halfway.
ArchiveController::ExtractionScope::ExtractionScope(ArchiveController& controller) : m_controller(controller)
{
    if (m_controller.m_extractDepth++ == 0) {
        m_controller.m_extractReplaceAll.reset();
        m_controller.m_unprotected.clear();
        m_controller.m_madeFolders = {};
    }
}

ArchiveController::ExtractionScope::~ExtractionScope()
{
    // The decrement has to come first, so that the depth goes down on every exit, even when there
    // is nothing to report. An inner scope leaves the names in the list, and the outermost one
    // shows them in a single message.
    if (--m_controller.m_extractDepth != 0 || m_controller.m_unprotected.empty())
        return;
    std::string text = "These files carry no key of this archive. Anyone could have put them there, so they were not "
                       "extracted:\n";
    for (const std::string& name : m_controller.m_unprotected)
        text += "\n" + name;
    m_controller.m_prompts.message(text, MessageIcon::Warning);
    m_controller.m_unprotected.clear();
}

// The rules are tried in a fixed order: numbering, then the stored setting, then an earlier "to
// all" answer, and last a question to the user.
ExistingFile ArchiveController::existingFileChoice(const std::filesystem::path& target)
{
    if (m_numberExisting)
        return ExistingFile::Number;
    if (m_settings.exists == kExistsReplace)
        return ExistingFile::Replace;
    // Any setting other than replace or ask, an unknown value included, ends up here and leaves
    // the existing file alone.
    if (m_settings.exists != kExistsAsk)
        return ExistingFile::Keep;
    // The optional has three states: empty means no "to all" answer yet, true replaces, false
    // keeps. Testing only its value would mistake a remembered "no to all" for a question still to
    // be asked.
    if (m_extractReplaceAll)
        return *m_extractReplaceAll ? ExistingFile::Replace : ExistingFile::Keep;
    const ReplaceAnswer a = m_prompts.askReplace(
        replaceFirstMarker("File %s already exists.\nWould you like to replace it?", target.string()));
    const bool replace = a == ReplaceAnswer::Yes || a == ReplaceAnswer::YesToAll;
    // A plain yes or no counts for this file only. After NoToAll, replace is false and is stored
    // as such, so the next taken name returns Keep at the check above without a prompt.
    if (a == ReplaceAnswer::YesToAll || a == ReplaceAnswer::NoToAll)
        m_extractReplaceAll = replace;
    return replace ? ExistingFile::Replace : ExistingFile::Keep;
}

// True covers more than a written file: a member kept because its name was taken, or skipped as a
// key transfer, is no failure either.
bool ArchiveController::extractWithKey(std::size_t index, const std::filesystem::path& destination)
{
    ExtractionScope scope(*this);
    const Extracted result = extractMember(index, destination, {});
    return result != Extracted::Failed && result != Extracted::Unprotected;
}

// Works in three stages: decide from the key record whether the member may be written, acquire its
// key, then write under that key. With a viewer the copy goes where the viewer places it,
// destination and below are ignored, and placed is filled only on success. The caller should hold
// an ExtractionScope, since names added to m_unprotected are reported when that ends.
ArchiveController::Extracted ArchiveController::extractMember(std::size_t index,
                                                              const std::filesystem::path& destination,
                                                              const std::string& below, ViewerCopies* viewer,
                                                              std::filesystem::path* placed)
{
    if (index >= m_engine.memberCount())
        return Extracted::Failed;
    const MemberHeader& header = m_engine.member(index);
    // Every member of a keyed archive is written under its key. A file member without a key
    // record, or with one naming no key in an archive of a token key, is plaintext that anyone who
    // could change the archive may have added: it is named, never written.
    if (!header.isFolder() && header.extra.empty()) {
        m_unprotected.push_back(header.name);
        return Extracted::Unprotected;
    }
    ZpkKeyContext key{};
    // Declared outside the branch so that the lease lasts until the function returns. The engine
    // uses the leased key during the write below, and its context is cleared before the lease
    // ends.
    std::optional<KeyContextLease> lease;
    if (!header.extra.empty()) {
        const auto record = readMemberRecord(header.extra);
        if (!record) {
            m_prompts.message("Unable to obtain decryption information.", MessageIcon::None);
            return Extracted::Failed;
        }
        if (record->kind != kind::TokenKeyFile && record->kind != kind::PasswordFile)
            return Extracted::Skipped; // a key transfer: not a file to extract
        // A password archive does not depend on the key serial, so 0 is refused only without a
        // password. A folder with serial 0 passes, skips the key lookup and goes on with an
        // all-zero context.
        if (record->keySerial == 0 && !m_password && !header.isFolder()) {
            m_unprotected.push_back(header.name);
            return Extracted::Unprotected;
        }
        if (record->keySerial != 0 || m_password) {
            std::memcpy(key.iv, record->iv, sizeof key.iv);
            std::uint64_t tokenContext = 0;
            // The token context is needed for a password too, because the lease is taken on it in
            // both cases. A serial of 0 means there is no token to ask.
            if (m_tokenSerial == 0 || Internal_Zxp_GetContextForSerial(m_tokenSerial, &tokenContext) != 0) {
                m_prompts.message("Unable to acquire encryption key.", MessageIcon::None);
                return Extracted::Failed;
            }
            std::uint16_t slot = kPasswordSlot;
            if (!m_password) {
                std::uint8_t found = 0;
                if (Zxp_FindEncryptionKey(m_tokenSerial, record->keySerial, record->keyId, &found) != 0 || found == 0) {
                    m_prompts.message("You do not have the required encryption key", MessageIcon::None);
                    return Extracted::Failed;
                }
                // The lookup counts slots from 1 and keeps 0 for "not found", while the lease
                // counts from 0: a found value of 3 becomes slot 2.
                slot = static_cast<std::uint16_t>(found - 1);
            }
            lease.emplace(tokenContext);
            // The password hash goes along only with the password slot; a token key is named by
            // its slot alone.
            if (!lease->acquire(slot, m_password ? m_hash.data() : nullptr)) {
                m_prompts.message("Unable to acquire encryption key.", MessageIcon::None);
                return Extracted::Failed;
            }
            setContextWords(key.tokenContext, tokenContext);
            setContextWords(key.keyContext, lease->key());
        }
    }
    bool done = false, kept = false;
    try {
        // Set even when the context is all zero, so that a member without a key never runs under
        // the key of the one before it.
        m_engine.setKeyContext(key);
        // Starting from a refusal covers the viewer path: when place returns nothing, the result
        // stays RefusedName and the user gets the message below.
        ExtractResult result = ExtractResult::RefusedName;
        if (viewer == nullptr) {
            // m_madeFolders collects the folders created on the way, which extractAll needs for
            // its last pass over folder times.
            result = extractMemberToFolder(
                m_engine, index, destination, below,
                [this](const std::filesystem::path& target) { return existingFileChoice(target); }, nullptr,
                &m_madeFolders);
        } else if (const auto copy = viewer->place(m_engine, index)) {
            result = ExtractResult::Done;
            if (placed != nullptr)
                *placed = *copy;
        }
        done = result == ExtractResult::Done;
        kept = result == ExtractResult::Kept;
        if (result == ExtractResult::RefusedName || result == ExtractResult::RefusedLink)
            m_prompts.message("File " + header.name + " could not be extracted", MessageIcon::Error);
    } catch (const ZipException& e) {
        // Each handler closes the member before showing its message, so the engine is not left
        // inside a half-read member. The error text may be absent, in which case nothing is shown
        // and the result is still Failed.
        m_engine.closeMember(true);
        if (const auto text = operationalErrorText(e, true, ErrorContext::Extracting))
            m_prompts.message(*text, MessageIcon::Error);
    } catch (const FileException& e) {
        m_engine.closeMember(true);
        if (const auto text = operationalErrorText(e, true, ErrorContext::Extracting))
            m_prompts.message(*text, MessageIcon::Error);
    } catch (const std::exception&) {
        m_engine.closeMember(true);
        m_prompts.message("An error occurred", MessageIcon::Error);
    }
    // The handlers fall through to here, so the engine drops the key and the local copy is wiped
    // after a failed write as well as a good one.
    m_engine.setKeyContext(ZpkKeyContext{});
    secureWipe(&key, sizeof key);
    if (kept)
        return Extracted::Kept;
    return done ? Extracted::Written : Extracted::Failed;
}

// Returns true only when nothing failed and nothing was refused for want of a key. On a failure
// written still holds the members put out before it, and moveAll relies on that.
bool ArchiveController::extractAll(const std::filesystem::path& destination, std::vector<std::size_t>* written)
{
    if (!ensureLoggedIn(true))
        return false;
    ExtractionScope scope(*this);
    LogoutBlock block(m_prompts);
    bool all = true;
    // The files and folders (neither key transfers nor dead members) are counted on the working
    // window's bar.
    const auto counted = [&](std::size_t i) {
        const std::string& name = m_engine.member(i).name;
        return !name.starts_with('?') && !isDeadName(name);
    };
    std::size_t total = 0, done = 0;
    // Uses the same test as the progress step below, so the bar ends exactly at its total: five
    // members with one dead and one key transfer give a total of 3.
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i)
        total += counted(i) ? 1 : 0;
    if (total != 0)
        m_prompts.workingProgress(0, total);
    // Extraction only reads, so the member list stays as it is while it runs.
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i) {
        if (isDeadName(m_engine.member(i).name))
            continue;
        const Extracted result = extractMember(i, destination, {});
        // The first failure ends the run, and files already written stay in the destination. A
        // member refused as unprotected does not stop it, but turns the final result false.
        if (result == Extracted::Failed) {
            m_prompts.message("Error extracting archive content.", MessageIcon::None);
            return false;
        }
        all = all && result != Extracted::Unprotected;
        // Kept and Skipped members stay off the list, because no copy of them was made.
        if (result == Extracted::Written && written != nullptr)
            written->push_back(i);
        if (counted(i))
            m_prompts.workingProgress(++done, total);
    }
    // The members written into a folder dated it anew: once all are out, each folder member's
    // folder that this extraction made gets its own time back (the folders are there already, so
    // nothing else changes; one that stood there before keeps the time its new files gave it).
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i) {
        const MemberHeader& h = m_engine.member(i);
        if (h.isFolder() && !isDeadName(h.name) && !h.name.starts_with('?'))
            (void)extractMemberToFolder(m_engine, i, destination, {}, {}, nullptr, &m_madeFolders);
    }
    return all;
}

// Marks dead only what was really written, even when the extraction stopped early. With three
// members written, one kept and one unprotected, the three are marked, the other two stay, and the
// result is false.
bool ArchiveController::moveAll(const std::filesystem::path& destination)
{
    std::vector<std::size_t> written;
    const bool all = extractAll(destination, &written);
    // A read-only archive still has its files extracted, but the move counts as failed since
    // nothing can be removed. In a writable one where every file was kept, there is nothing to
    // mark and the result is true.
    if (written.empty() || m_readOnly)
        return all && !m_readOnly;
    LogoutBlock block(m_prompts);
    try {
        if (!markDead(m_engine, written))
            return false;
    } catch (const ZipException& e) {
        m_engine.closeMember(true);
        // After a throw it is unknown how many members were marked, so the archive is flagged as
        // damaged.
        m_damaged = true;
        if (const auto text = operationalErrorText(e, true, ErrorContext::Deleting))
            m_prompts.message(*text, MessageIcon::Error);
        return false;
    } catch (const FileException& e) {
        m_damaged = true;
        if (const auto text = operationalErrorText(e, true, ErrorContext::Deleting))
            m_prompts.message(*text, MessageIcon::Error);
        return false;
    } catch (const std::exception&) {
        m_damaged = true;
        return false;
    }
    m_prompts.refreshView();
    return all;
}

// Extracts what lies under one folder, passing its parent path on as below. For "\docs\2024\" the
// stripped name is "docs\2024" and the parent "docs"; a top-level folder has an empty parent.
bool ArchiveController::extractFolder(const std::string& folder, const std::filesystem::path& destination)
{
    std::string literal = folder;
    while (!literal.empty() && literal.back() == '\\')
        literal.pop_back();
    while (!literal.empty() && literal.front() == '\\')
        literal.erase(0, 1);
    // A name made only of backslashes is the root, which is refused here.
    if (literal.empty())
        return false;
    const std::size_t cut = literal.rfind('\\');
    const std::string parent = cut == std::string::npos ? std::string() : literal.substr(0, cut);
    // The folder's name is a literal: "[ab]" must not take the members of "a" or "b". Its own member
    // does not count: a folder holding nothing has nothing to extract.
    std::vector<std::size_t> under;
    m_engine.findMatchingMembers(escapePattern(literal + "\\") + "?*", under, true);
    // Dead members go before the emptiness test, so a folder with nothing but dead members counts
    // as empty.
    std::erase_if(under, [&](std::size_t i) { return isDeadName(m_engine.member(i).name); });
    if (under.empty())
        return false;
    ExtractionScope scope(*this);
    LogoutBlock block(m_prompts);
    bool all = true;
    for (const std::size_t i : under) {
        const Extracted result = extractMember(i, destination, parent);
        // The rest of the folder is not tried after a failure; files already written stay.
        if (result == Extracted::Failed)
            return false;
        all = all && result != Extracted::Unprotected;
    }
    return all;
}

} // namespace zxp::archive::ops
