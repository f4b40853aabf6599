/*
 * Turns the flat list of backslash-separated member names into a folder set and the rows of one
 * folder, and formats archive facts as display text. folderSet and rowsOf scan the engine's
 * members afresh on each call and apply the same two filters, hidden and isUnknownKind, so the
 * tree and the list agree on what exists. They match names by their upper-case fold but keep them
 * as spelled. transferColumns and transferRowKey are a pair: the second reads by position the
 * texts that the first wrote, so a change to column order or number format must be made in both.
 */
#include "archive/app/windows/ArchiveContents.h"

#include "archive/operations/PackTexts.h"

#include "archive/engine/Display.h"
#include "archive/engine/KeyRecords.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace zxp::archive::app {

namespace {

bool hidden(const std::string& name)
{
    return name.empty() || name.front() == '?' || name.front() == ':';
}

} // namespace

bool isUnknownKind(const MemberHeader& member)
{
    if (member.extra.empty())
        return false;
    const auto record = readMemberRecord(member.extra);
    if (!record)
        return false; // no key record of ours: the engine's own fields, shown as a file
    // Bit 0 of the flags overrides the kind: flags 3 with TokenKeyFile still counts as unknown,
    // because 3 & 1 is 1.
    return (record->flags & 1) != 0 || (record->kind != kind::TokenKeyFile && record->kind != kind::PasswordFile);
}

bool hasUnknownMembers(const ArchiveEngine& engine)
{
    for (std::size_t i = 0; i < engine.memberCount(); ++i)
        if (!hidden(engine.memberName(i)) && isUnknownKind(engine.member(i)))
            return true;
    return false;
}

std::set<std::string> folderSet(const ArchiveEngine& engine)
{
    // Names are looked up without regard to case, so "A\B" and "a\b\c" share their first two
    // folders, spelled as they were first met.
    std::map<std::string, std::string> spelled; // folded path -> path as shown
    for (std::size_t i = 0; i < engine.memberCount(); ++i) {
        const std::string name = engine.memberName(i);
        if (hidden(name) || isUnknownKind(engine.member(i)))
            continue;
        std::string parent;
        std::size_t start = 0;
        // For "docs\deep\a.txt" the separators at 4 and 9 yield "docs" and then "docs\deep"; what
        // follows the last one is a file name and adds no folder. A folder's own member "docs\"
        // yields "docs" the same way.
        for (std::size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', start)) {
            if (at != start) {
                const std::string leaf = name.substr(start, at - start);
                const std::string path = parent.empty() ? leaf : parent + "\\" + leaf;
                // Taking the stored spelling as parent carries it down: after "Docs\a", the name
                // "docs\Deep\b" adds "Docs\Deep", not a second "docs".
                parent = spelled.try_emplace(platform::toUpperSimple(path), path).first->second;
            }
            start = at + 1;
        }
    }
    std::set<std::string> folders;
    for (const auto& [_, path] : spelled)
        folders.insert(path);
    return folders;
}

std::vector<MemberRow> rowsOf(const ArchiveEngine& engine, const std::string& folder)
{
    // The closing backslash keeps "doc" from matching "docs\a.txt"; the root's empty prefix
    // matches each name.
    const std::string prefix = folder.empty() ? std::string() : platform::toUpperSimple(folder + "\\");
    std::map<std::string, MemberRow> folders, files; // by folded name
    for (std::size_t i = 0; i < engine.memberCount(); ++i) {
        const std::string name = engine.memberName(i);
        // A name must be longer than the prefix, so "docs\" gives no row inside "docs" and rest is
        // never empty. The slice uses the folded prefix's length, so folding must keep the byte
        // count.
        if (hidden(name) || name.size() <= prefix.size() ||
            platform::toUpperSimple(name.substr(0, prefix.size())) != prefix || isUnknownKind(engine.member(i)))
            continue;
        const std::string rest = name.substr(prefix.size());
        const auto cut = rest.find('\\');
        if (cut != std::string::npos) {
            const std::string leaf = rest.substr(0, cut);
            auto [it, _] =
                folders.try_emplace(platform::toUpperSimple(leaf), MemberRow{leaf, true, 0, 0, 0, 0, kNoMember});
            // With rest "deep\" the cut is 4 and the size 5, so this is the folder's own member.
            // It may come before or after the folder's files, since the row stays and only its
            // index changes.
            if (cut + 1 == rest.size())
                it->second.index = i; // the folder's own member
            continue;
        }
        const MemberHeader& h = engine.member(i);
        // Plain assignment: of two file names that differ only in case, the later member gives the
        // row.
        files[platform::toUpperSimple(rest)] =
            MemberRow{rest, false, h.uncompressedSize, h.compressedSize, h.date, h.time, i};
    }
    std::vector<MemberRow> rows;
    for (auto& [_, row] : folders)
        rows.push_back(row);
    for (auto& [_, row] : files)
        rows.push_back(row);
    return rows;
}

int compareRows(const MemberRow& a, const MemberRow& b, int column, bool ascending)
{
    const int d = ascending ? 1 : -1;
    if (a.folder != b.folder)
        return a.folder ? -d : d;
    switch (column) {
    case kNameColumn: {
        const std::size_t n = std::min(a.name.size(), b.name.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int x = std::tolower(static_cast<unsigned char>(a.name[i]));
            const int y = std::tolower(static_cast<unsigned char>(b.name[i]));
            if (x != y)
                return x < y ? -d : d;
        }
        return a.name.size() == b.name.size() ? 0 : (a.name.size() < b.name.size() ? -d : d);
    }
    case kModifiedColumn: {
        // The date fills the high bits, so the time decides only between equal dates: date 2, time
        // 5 gives 131077 and is later than date 1, time 65535, which gives 131071.
        const std::int64_t x = (std::int64_t{a.date} << 16) | a.time, y = (std::int64_t{b.date} << 16) | b.time;
        return x == y ? 0 : (x < y ? -d : d);
    }
    case kStoredColumn:
    case kSizeColumn: {
        const std::uint64_t x = column == kStoredColumn ? a.stored : a.size;
        const std::uint64_t y = column == kStoredColumn ? b.stored : b.size;
        return x == y ? 0 : (x > y ? -d : d);
    }
    default:
        return 0;
    }
}

std::string keyPaneText(std::uint32_t keySerial, std::uint16_t keyId, const std::string& keyName, bool password)
{
    if (password)
        return packText(txt::UsesPassword);
    if (keySerial == 0)
        return {};
    char ids[16];
    std::snprintf(ids, sizeof ids, "%08X%04X", keySerial, keyId);
    return packText(txt::EncryptionKey) + " : " + keyName + " : " + ids;
}

std::string sizePaneText(std::int64_t size)
{
    if (size < 0)
        return {};
    return packText(txt::ArchiveSizePane) + formatByteSize(static_cast<std::uint32_t>(size), false);
}

std::string frameTitle(const std::string& archiveName, bool readOnly)
{
    if (archiveName.empty())
        return packText(txt::ApplicationTitle);
    return packText(txt::DocumentTitle) + " : " + archiveName +
           (readOnly ? " (" + packText(txt::ReadOnlyTag) + ")" : "");
}

namespace {

std::string hex8(std::uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Hexadecimal digits only, the whole text; anything else is 0.
std::uint32_t parseHex(const std::string& text)
{
    // These checks keep stoul from throwing: the text has at least one digit, and eight
    // hexadecimal digits fit 32 bits.
    if (text.empty() || text.size() > 8 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return 0;
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

} // namespace

TransferColumns transferColumns(const ops::TransferListRow& row,
                                const std::function<std::string(std::uint32_t)>& algorithmName)
{
    const std::string group = row.groupCode == 0 ? "None" : hex8(row.groupCode);
    if (row.row.request)
        return {row.row.name, "Request", hex8(row.row.keySerial), group, "N/A", "N/A", ""};
    char serial[13];
    std::snprintf(serial, sizeof serial, "%08X%04X", row.row.keySerial, static_cast<unsigned>(row.row.keyId));
    std::string algorithm;
    // Codes 3, 5 and 9 become 1, 2 and 3 for the callback; a code outside these and 255 leaves the
    // column blank.
    if (row.algorithm == 255)
        algorithm = "Unknown";
    else if (row.algorithm == 3 || row.algorithm == 5 || row.algorithm == 9)
        algorithm = algorithmName(row.algorithm == 3 ? 1 : row.algorithm == 5 ? 2 : 3);
    return {row.row.name,
            "Update",
            row.row.keySerial == 0 ? "Unknown" : serial,
            group,
            algorithm,
            row.row.target == 0 ? "Unknown" : hex8(row.row.target),
            row.targetName.substr(0, 16)};
}

std::optional<ops::TransferRow> transferRowKey(const std::vector<std::string>& columns)
{
    if (columns.size() < 6)
        return std::nullopt;
    ops::TransferRow key;
    key.request = columns[1] == "Request";
    key.name = columns[0];
    key.target = parseHex(columns[5].substr(0, 50));
    const std::string& serial = columns[2];
    key.keySerial = parseHex(serial.substr(0, 8));
    // "00001A2B0007" gives serial 0x1A2B and id 7; a request's eight digits leave no id text, so
    // its id is 0.
    key.keyId = key.keySerial != 0 ? static_cast<std::uint16_t>(parseHex(serial.size() > 8 ? serial.substr(8, 4) : ""))
                                   : std::uint16_t{0xFFFF};
    return key;
}

} // namespace zxp::archive::app
