/*
 * Decides which send-to and archive entries a selection gets, as plain data, and builds the
 * argument lists that carry them out. decideSendTo turns the gathered facts into a SendToState;
 * sendToEntries and sendOffset only read that state, so they rely on decideSendTo having returned
 * kS_OK first. The names found by otherArchives become the tail of the entry list, where a name's
 * position fixes its command offset. Nothing is kept between calls, and the file system is read
 * only by isArchiveFile and otherArchives.
 */
#include "desktop/shell/SendTo.h"

#include "desktop/shell/ContextMenus.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/text/Text.h"
#include "ui/resources/Format.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <sys/stat.h>

namespace zxp::shell {

namespace {

// Counted in UTF-16 units, with the "..." included; the closing "/" of the entry is added
// afterwards and comes on top.
constexpr std::size_t kExtractToWidth = 50;
// A member's local header opens an archive; an archive with no member yet is its end record alone.
constexpr std::array<char, 4> kArchiveSignature{'Z', 'X', '\x03', '\x04'};
constexpr std::array<char, 4> kEmptyArchiveSignature{'Z', 'X', '\x05', '\x06'};

bool hasZpkExtension(const std::string& name)
{
    // Without this check size() - 4 would wrap around for a short name and substr would throw.
    if (name.size() < 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    // Lowers ASCII letters only, so the result does not depend on the locale.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return ext == ".zpk";
}

bool startsWithSignature(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4> head{};
    // A file that cannot be opened or holds fewer than four bytes fails the read and counts as no
    // archive.
    return in.read(head.data(), head.size()) && (head == kArchiveSignature || head == kEmptyArchiveSignature);
}

// A long path shortened in its middle, so that the start and the last name stay readable.
std::u16string compacted(const std::u16string& path, std::size_t width)
{
    if (path.size() <= width)
        return path;
    const std::size_t slash = path.rfind(u'/');
    const std::u16string tail = slash == std::u16string::npos ? path : path.substr(slash);
    // When the last name alone fills the width, the cut moves to the front. At width 50 a tail of
    // 47 or more leaves "..." and the last 47 units of the path.
    if (tail.size() + 3 >= width)
        return u"..." + path.substr(path.size() - (width - 3));
    // The tail keeps its slash. For a path of 60 units ending in a tail of 10, 37 units of the
    // start, the three dots and the tail make exactly 50.
    return path.substr(0, width - 3 - tail.size()) + u"..." + tail;
}

std::u16string wide(const fs::path& p)
{
    // For menu texts only: the conversion may lose bytes, so the argument lists use the path
    // itself.
    return platform::toUtf16Lossy(p.native());
}

void appendItems(std::vector<std::string>& args, const std::vector<SendToItem>& selection)
{
    for (const SendToItem& item : selection)
        args.push_back(item.path.string());
}

} // namespace

HRESULT decideSendTo(const SendToFacts& facts, SendToState& state)
{
    // Clears what an earlier decision left. A later kE_FAIL can leave the state partly filled, so
    // it means something only with kS_OK.
    state = SendToState{};
    std::uint32_t policy = 0;
    // Without an answer about the token the policy counts as 0 and loggedIn stays false: the
    // entries are still worked out, but greyed. With an answer, an unreadable policy ends the
    // decision.
    if (facts.tokenAnswered) {
        state.serial = facts.serial;
        state.loggedIn = facts.loggedIn;
        if (!facts.policy)
            return kE_FAIL;
        policy = *facts.policy;
    }
    const bool noArchives = (policy & kPolicyNoShellArchives) != 0;
    const bool noFileEncryption = (policy & kPolicyNoShellFileEncryption) != 0;
    if (noArchives && noFileEncryption)
        return kE_FAIL;
    state.archiveItems = facts.archiverPresent && !noArchives;
    state.sendCaption = facts.caption && !facts.caption->empty() ? *facts.caption : text(txt::EncryptAndSend);
    // sendDisabled starts out true, so settings that cannot be opened keep sending greyed, while
    // opened settings without the value enable it.
    if (facts.userSettingsOpen)
        state.sendDisabled = facts.sendOff.value_or(0) != 0;

    std::size_t archives = 0;
    for (const SendToItem& item : facts.items) {
        state.folderSelected = state.folderSelected || item.folder;
        if (!item.encrypted)
            ++state.nonEncrypted;
        if (item.archive)
            ++archives;
        state.selection.push_back(item);
    }

    // Folders and a policy against single encrypted files leave only the archive to mail.
    const bool archiveOnly = noFileEncryption || state.folderSelected;
    // With archives on offer, a selection that could go either way stays at Ask. Without them,
    // single files go as encrypted files, and a selection that needs an archive cannot be sent.
    if (state.archiveItems) {
        if (archiveOnly)
            state.sendMode = sendmode::Archive;
    } else if (!archiveOnly) {
        state.sendMode = sendmode::Files;
    } else {
        state.sendDisabled = true;
    }
    // Only an open choice is settled here, so a mode forced above stands. The override is looked
    // at before the user's setting, and values of 3 or more are ignored.
    if (state.sendMode == sendmode::Ask && facts.ensOverride && *facts.ensOverride < 3)
        state.sendMode = *facts.ensOverride;
    if (state.sendMode == sendmode::Ask && facts.ensSetting && *facts.ensSetting < 3)
        state.sendMode = *facts.ensSetting;

    if (state.selection.empty())
        return kE_FAIL;
    const std::size_t n = state.selection.size();
    // The two flags exclude each other: one archive sets the first, three archives out of three
    // the second, two out of three neither.
    state.singleArchive = n == 1 && archives == 1;
    state.allArchives = !state.singleArchive && n == archives;
    return kS_OK;
}

std::optional<unsigned> sendOffset(const SendToState& state)
{
    if (state.singleArchive || state.allArchives)
        return std::nullopt;
    // Must match the offsets sendToEntries gives: without archive entries the send caption takes
    // over the AddNew offset.
    return state.archiveItems ? sendto::Send : sendto::AddNew;
}

std::vector<SendToEntry> sendToEntries(const SendToState& state, const std::vector<std::string>& others)
{
    const bool on = state.loggedIn;
    std::vector<SendToEntry> out{{sendto::Submenu, text(txt::Product), on}};
    if (state.singleArchive) {
        const fs::path& archive = state.selection.front().path;
        out.push_back({sendto::Extract, text(txt::ExtractHere), on});
        // For /d/a.zpk the target is /d/a, shown as "/d/a/".
        const fs::path target = archive.parent_path() / archive.stem();
        out.push_back({sendto::ExtractTo, text(txt::ExtractTo) + compacted(wide(target), kExtractToWidth) + u"/", on});
        return out;
    }
    if (state.allArchives) {
        out.push_back({sendto::Extract, text(txt::ExtractByName), on});
        return out;
    }
    if (!state.archiveItems) {
        out.push_back({sendto::AddNew, state.sendCaption, on && !state.sendDisabled});
        return out;
    }
    // Relies on a selection that is not empty, which decideSendTo ensures before it returns kS_OK.
    const SendToItem& first = state.selection.front();
    out.push_back({sendto::AddNew, text(txt::AddToNewArchive), on});
    out.push_back(
        {sendto::AddNamed,
         ui::res::formatText(text(txt::AddToNamed), {wide(archiveNamedAfter(first.path, first.folder).filename())}),
         on});
    out.push_back({sendto::Send, state.sendCaption, on && !state.sendDisabled});
    if (state.loggedIn && !others.empty()) {
        out.push_back({sendto::AddToOther, text(txt::AddToOther), on});
        // The offset is FirstOther plus the index, so others[2] sits at 9. Turning an offset back
        // into a name needs the same list in the same order.
        for (std::size_t k = 0; k < others.size(); ++k)
            out.push_back({static_cast<unsigned>(sendto::FirstOther + k), platform::toUtf16Lossy(others[k]), on});
    }
    return out;
}

fs::path archiveNamedAfter(const fs::path& item, bool isFolder)
{
    // A folder's dots belong to its name: folder v1.2 gives v1.2.zpk, where stem() would give
    // v1.zpk. A file report.txt gives report.zpk.
    const fs::path name = isFolder ? item.filename() : item.stem();
    return item.parent_path() / (name.string() + ".zpk");
}

bool isArchiveFile(const fs::path& path)
{
    // The name is tested first, so files with another extension are never opened.
    return hasZpkExtension(path.filename().string()) && startsWithSignature(path);
}

std::vector<std::string> otherArchives(const fs::path& folder, const std::vector<SendToItem>& selection)
{
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be opened sets ec and yields no entries, hence an empty list.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        struct stat st
        {};
        // lstat does not follow links, so a symbolic link to an archive is left out. Pipes and
        // devices are dropped here too, before startsWithSignature would open them.
        if (!hasZpkExtension(name) || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Paths are compared as written, not resolved, so the selection must spell the folder as
        // the caller's folder argument does.
        const bool selected = std::any_of(selection.begin(), selection.end(),
                                          [&](const SendToItem& item) { return item.path == e.path(); });
        if (!selected && startsWithSignature(e.path()))
            out.push_back(name);
    }
    // Directory order is unspecified; sorting by byte value gives the entries and their offsets a
    // repeatable order.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> addArguments(const std::vector<SendToItem>& selection)
{
    std::vector<std::string> args{"/add"};
    appendItems(args, selection);
    return args;
}

std::vector<std::string> multiArguments(const fs::path& archive, const std::vector<SendToItem>& selection)
{
    // The archive comes straight after the switch, ahead of the items, which is what tells it
    // apart from them.
    std::vector<std::string> args{"/multi", archive.string()};
    appendItems(args, selection);
    return args;
}

std::vector<std::string> addAndMailArguments(const fs::path& archive, const std::vector<SendToItem>& selection)
{
    std::vector<std::string> args{"/addnmail", archive.string()};
    appendItems(args, selection);
    return args;
}

} // namespace zxp::shell
