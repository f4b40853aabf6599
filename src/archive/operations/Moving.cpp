// Renaming and moving members. A member changes its name by a copy through a temporary archive:
// its stored bytes never move inside the archive and a failure never loses it.
#include "archive/engine/Names.h"
#include "archive/engine/Reports.h"
#include "archive/engine/Wildcard.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"
#include "archive/operations/PackTexts.h"

#include <cstdlib>
#include <set>

#include <unistd.h>

namespace zxp::archive::ops {

namespace fs = std::filesystem;

namespace {

// Copies move stored bytes as they are: the temporary archive never enciphers anything.
class NoCipher : public BufferCipher
{
public:
    // The parameters stay unnamed because nothing is read or changed; the caller gets a fixed
    // status back and the buffer is as it was.
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override
    {
        return 0xC0000001;
    }
};

// A 0700 folder of its own under the temporary place, removed with everything in it.
class PrivateFolder
{
public:
    // Throws when the folder can't be made. The destructor doesn't run then, so m_path never names
    // a folder this object did not create.
    PrivateFolder()
    {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "zpkXXXXXX").string();
        // Without a temporary place the path above comes back empty, and the pattern would name a
        // folder in the current directory.
        if (ec)
            pattern = "/tmp/zpkXXXXXX";
        // mkdtemp writes the final name over the six X characters in the string's own buffer, so
        // from here on the pattern is the real path.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw FileException(errno, pattern);
        m_path = pattern;
    }
    ~PrivateFolder()
    {
        // The error code form is used because this may run while another exception unwinds; a
        // folder that can't be removed is left without a word.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    // One object owns one folder. A copy would remove the folder while the other still used it.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The npos of an empty or all-backslash string is capped to its size, so "\\" comes out empty,
// while "\docs" becomes "docs".
std::string trimLeading(std::string s)
{
    s.erase(0, std::min(s.find_first_not_of('\\'), s.size()));
    return s;
}

// An empty string stays empty: it stands for the top of the archive, and a lone "\" would match no
// name's beginning.
std::string withSlash(const std::string& s)
{
    return s.empty() || s.back() == '\\' ? s : s + "\\";
}

// "docs" and "a.txt" give "docs\a.txt"; an empty folder gives the bare name. Leading backslashes
// go, so "\docs" and "docs" lead to the same member name.
std::string joined(const std::string& folder, const std::string& name)
{
    return trimLeading(folder.empty() ? name : withSlash(folder) + name);
}

// Works byte by byte and keeps the length, which lets moveMembers compare in upper case and still
// cut the original by the prefix's size. The cast is needed because toupper is undefined for
// negative char values.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// A folder is looked up with its final backslash, so a file "a" and a folder "a" are different
// names here.
bool ArchiveController::nameExists(const std::string& folder, const std::string& name, bool isFolder) const
{
    std::string full = joined(folder, name);
    if (isFolder)
        full = withSlash(full);
    return !full.empty() && m_engine.findMember(full).has_value();
}

// Copies the member out, renames it there, appends it to the open archive and only then marks the
// old one dead. With five members, renaming index 2 adds the new one as index 5 and leaves index 2
// dead, so other indexes hold. A failed step raises.
void ArchiveController::renameViaCopy(std::size_t index, const std::string& newName)
{
    // Declared before the copy so that it is destroyed after it: the archive object is gone before
    // its folder is removed.
    PrivateFolder folder;
    NoCipher cipher;
    ArchiveEngine copy(cipher);
    const fs::path temporary = folder.path() / "member.zpk";
    copy.open(temporary, OpenMode::Create);
    try {
        if (!copy.copyMemberFrom(m_engine, index))
            throw ZipException(cause::Generic, temporary.string());
        // The optional probe is called inside the try blocks, so an exception from it is cleaned
        // up like a failure of the step before it.
        if (m_renameProbe)
            m_renameProbe(RenameStep::CopiedOut);
        if (!copy.renameMember(0, newName))
            throw ZipException(cause::Generic, temporary.string());
        if (m_renameProbe)
            m_renameProbe(RenameStep::RenamedInCopy);
    } catch (...) {
        detail::closeAfterFailure(copy);
        throw;
    }
    // The count before the append tells the handler below whether the new copy had arrived and has
    // to be taken off again.
    const std::size_t before = m_engine.memberCount();
    try {
        if (!m_engine.copyMemberFrom(copy, 0))
            throw ZipException(cause::Generic, m_engine.archivePath().string());
        if (m_renameProbe)
            m_renameProbe(RenameStep::CopiedBack);
        // This must come last. Marking the old member dead before the copy is back would leave the
        // archive without the member if the append failed.
        if (!markDead(m_engine, {index}))
            throw ZipException(cause::Generic, m_engine.archivePath().string());
    } catch (...) {
        // The copy under the new name goes again, so the member keeps its one name.
        if (m_engine.memberCount() > before)
            m_engine.removeLastMember(true);
        detail::closeAfterFailure(copy);
        throw;
    }
    // The temporary archive goes with its folder on return, so it needs no regular close.
    copy.close(CloseMode::AfterException);
}

bool ArchiveController::renameByLabel(const std::string& shown, const Row& row, const std::string& newName)
{
    // The new name is a single label, so a backslash, which would move the item elsewhere, is
    // refused. So is a name that would read as a dead member.
    if (!isOpen() || m_readOnly || newName.empty() || newName.find('\\') != std::string::npos ||
        isDeadName(joined(shown, newName)))
        return false;
    // A change of case only, such as "readme" to "README", skips this check, since the lookup
    // could otherwise find the item itself and refuse it.
    if (upper(newName) != upper(row.name) && nameExists(shown, newName, row.folder)) {
        m_prompts.message(row.folder ? "The folder can not be renamed because a folder already exists with that "
                                       "name.\nTo merge the folder content please move the items."
                                     : "The file can not be renamed because another file with that name already "
                                       "exists.",
                          MessageIcon::Error);
        return false;
    }
    bool done = false;
    BusyScope busy(*this, packText(txt::Renaming));
    if (row.folder) {
        // A folder is renamed by giving every member under it a new prefix: with "a" renamed to
        // "b" in "docs", "docs\a\x.txt" becomes "docs\b\x.txt". No question is asked, so a member
        // whose target exists stays where it is.
        done = moveMembers(withSlash(row.name), shown, shown, newName, false, nullptr);
    } else {
        const auto index = m_engine.findMember(joined(shown, row.name));
        if (!index)
            return false;
        try {
            renameViaCopy(*index, joined(shown, newName));
            done = true;
        } catch (const std::exception&) {
            // The flag goes up whichever step raised the exception.
            m_damaged = true;
            m_prompts.message("The file " + joined(shown, row.name) + " could not be moved.", MessageIcon::Error);
        }
    }
    m_prompts.refreshView();
    return done;
}

// Gives the source member, or all members under a source folder, a new name by swapping the old
// prefix for the new one. False means refused or nothing found; true means the loop ran, even if
// some members were kept in place or failed with a message.
bool ArchiveController::moveMembers(const std::string& source, const std::string& oldParent,
                                    const std::string& newParent, const std::optional<std::string>& newLeaf, bool ask,
                                    MoveAnswer* answer)
{
    if (!isOpen() || m_readOnly)
        return false;
    // The final backslash is the only sign of a folder, so callers must add it to a folder's name.
    const bool sourceIsFolder = !source.empty() && source.back() == '\\';
    const std::string from = joined(oldParent, sourceIsFolder ? withSlash(source) : source);
    // Moving "a\" from "docs" to "old" swaps "docs\" for "old\", so "docs\a\x" becomes "old\a\x".
    // With a new leaf "b" under "docs" the prefixes are "docs\a\" and "docs\b\" instead.
    std::string oldPrefix = trimLeading(withSlash(oldParent));
    std::string newPrefix = trimLeading(withSlash(newParent));
    if (newLeaf) {
        oldPrefix = from;
        newPrefix = joined(newParent, *newLeaf) + (sourceIsFolder ? "\\" : "");
    }
    if (oldPrefix.empty() && newPrefix.empty())
        return true;
    std::vector<std::size_t> found;
    // The folder's name is escaped so that its own characters never act as wildcards; only the
    // added star does.
    if (sourceIsFolder)
        m_engine.findMatchingMembers(escapePattern(from) + "*", found, true);
    else if (const auto i = m_engine.findMember(from))
        found.push_back(*i);
    std::erase_if(found, [&](std::size_t i) { return isDeadName(m_engine.member(i).name); });
    if (found.empty())
        return false;
    // A folder moved into itself would chase its own copies.
    if (sourceIsFolder && upper(newPrefix).rfind(upper(from), 0) == 0 && newPrefix.size() > from.size())
        return false;
    // Names, not indexes: each move appends a member and marks one dead, so indexes stay, but a
    // replaced member changes under its name.
    std::vector<std::string> names;
    for (const std::size_t i : found)
        names.push_back(m_engine.memberName(i));
    std::vector<std::string> keptInPlace;
    detail::LogoutBlock block(m_prompts);
    for (const std::string& name : names) {
        // The lookup may return names whose case differs from the prefix asked for, so the
        // comparison ignores case.
        if (upper(name).rfind(upper(oldPrefix), 0) != 0)
            continue;
        const std::string target = trimLeading(newPrefix + name.substr(oldPrefix.size()));
        // Looked up afresh for each name: a member replaced earlier in this loop is gone under its
        // name and is skipped.
        const auto index = m_engine.findMember(name);
        if (!index || target.empty())
            continue;
        const bool folderMember = name.back() == '\\';
        try {
            const auto existing = m_engine.findMember(target);
            // Finding the member itself, as in a change of case only, is no conflict.
            if (existing && *existing != *index) {
                bool replace = false;
                if (!ask || answer == nullptr) {
                    replace = false;
                } else if (*answer) {
                    // A stored answer of 1 replaces and any other keeps. It is set by the "to all"
                    // choices below and outlives this call, so later rows are not asked again.
                    replace = **answer == 1;
                } else if (folderMember) {
                    replace = true;
                } else {
                    const ReplaceAnswer a = m_prompts.askReplace(
                        "File " + target + " already exists in the archive.\nWould you like to replace it?");
                    // Closing the question keeps what is there, as it does when adding.
                    replace = a == ReplaceAnswer::Yes || a == ReplaceAnswer::YesToAll;
                    if (a == ReplaceAnswer::YesToAll || a == ReplaceAnswer::NoToAll)
                        *answer = replace ? 1 : 2;
                }
                if (!replace) {
                    keptInPlace.push_back(name);
                    continue;
                }
                if (folderMember) {
                    // The folder member already there stands for the moved one.
                    markDead(m_engine, {*index});
                    continue;
                }
                // The old holder of the name goes dead first, so the name is free when the moved
                // copy is appended under it.
                markDead(m_engine, {*existing});
            }
            if (target != name)
                renameViaCopy(*index, target);
        } catch (const std::exception&) {
            // The loop goes on with the next name after a failure, so the engine's member is
            // closed first.
            m_engine.closeMember(true);
            m_damaged = true;
            m_prompts.message("The file " + name + " could not be moved.", MessageIcon::Error);
        }
    }
    // A folder that still holds members left behind keeps its own member.
    std::set<std::string> folders;
    for (const std::string& name : keptInPlace) {
        // Dropping the final backslash makes a folder member list just its parents: "a\b\" gives
        // "a", while "a\b\c.txt" gives "a" and "a\b".
        const std::string path = name.back() == '\\' ? name.substr(0, name.size() - 1) : name;
        for (std::size_t cut = path.find('\\'); cut != std::string::npos; cut = path.find('\\', cut + 1))
            folders.insert(path.substr(0, cut));
    }
    // The set is sorted, so a parent such as "a" comes before "a\b". Folders that still have their
    // member are left alone, as createFolderMember returns early for them.
    for (const std::string& folder : folders) {
        const std::size_t cut = folder.rfind('\\');
        createFolderMember(cut == std::string::npos ? std::string() : folder.substr(0, cut),
                           cut == std::string::npos ? folder : folder.substr(cut + 1));
    }
    m_prompts.refreshView();
    return true;
}

// One answer is shared by all rows, so a "to all" choice holds for the rest of the drop. Rows
// moved before a too long name stops the loop stay moved.
bool ArchiveController::moveRows(const std::string& from, const std::string& to, const std::vector<Row>& rows)
{
    if (!isOpen() || m_readOnly || dropsOnItself(from, to, rows))
        return false;
    BusyScope busy(*this, packText(txt::MovingFiles));
    MoveAnswer answer;
    bool all = true;
    for (const Row& row : rows) {
        // The length is in bytes and counts the row's own new name: 255 passes, 256 does not.
        if (joined(to, row.name).size() >= 256) {
            m_prompts.message("The file " + joined(from, row.name) + " could not be moved.", MessageIcon::Error);
            return false;
        }
        if (!moveMembers(row.folder ? withSlash(row.name) : row.name, from, to, std::nullopt, true, &answer))
            all = false;
    }
    return all;
}

// For a folder "docs\a" the targets "docs\a" and "docs\a\b" are refused, but "docs\ab" is not,
// because the backslash is part of the prefix compared. File rows never count.
bool ArchiveController::dropsOnItself(const std::string& from, const std::string& to, const std::vector<Row>& rows)
{
    const std::string target = upper(trimLeading(to));
    for (const Row& row : rows) {
        if (!row.folder)
            continue;
        const std::string moved = upper(joined(from, row.name));
        // Into the folder itself or anywhere below it.
        if (target == moved || target.rfind(moved + "\\", 0) == 0)
            return true;
    }
    return false;
}

// True also when the folder member is already there, so callers may ask for it without checking
// first.
bool ArchiveController::createFolderMember(const std::string& parent, const std::string& name)
{
    std::string member = joined(parent, name);
    std::string single;
    // Runs of backslashes shrink to one: "a\\b" becomes "a\b".
    for (const char c : member)
        if (c != '\\' || single.empty() || single.back() != '\\')
            single.push_back(c);
    member = withSlash(single);
    if (member == "\\" || isDeadName(member))
        return false;
    if (m_engine.findMember(member))
        return true;
    try {
        // An empty folder on disk serves as the source for the new member; it must live until
        // addFile has returned.
        PrivateFolder source;
        AddFileRequest request;
        request.source = source.path();
        request.nameInArchive = member;
        request.smartLevel = 12;
        if (!m_engine.addFile(request, nullptr))
            return false;
    } catch (const std::exception&) {
        m_engine.closeMember(true);
        m_damaged = true;
        return false;
    }
    return true;
}

} // namespace zxp::archive::ops
