#pragma once
// What the container list shows of one entry, and how its rows sort. The machine is asked through
// RowFacts (does the file exist, is it sparse, what kind of drive holds it, what is the key called)
// so that tests give every state.
#include "media/containers/windows/ListEntry.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zxp::vdman {

enum RowImage : int
{
    ImageNotMounted = 0,
    ImageMounted = 1,
    ImageMountedReadOnly = 2,
    ImageMountedFromDisc = 3,
};

inline constexpr int kDriveRemovable = 2;
inline constexpr int kDriveDisc = 5;

struct RowFacts
{
    std::function<bool(const std::string& path)> exists;
    std::function<bool(const std::string& path)> sparse;
    // kDriveFixed, kDriveRemovable or kDriveDisc for the file system holding the path.
    std::function<int(const std::string& path)> driveType;
    // The key's name on the logged-in token: 0, or the failure and the library's last error.
    std::function<std::uint32_t(std::uint32_t keyId, std::uint16_t keySubId, std::u16string& name,
                                std::uint32_t& lastError)>
        keyName;
};

// The facts of this machine; key names from the token of `serial`.
RowFacts realRowFacts(std::uint32_t serial);

// The columns in their order.
enum ListColumn : int
{
    ColumnMounted = 0,
    ColumnSize,
    ColumnName,
    ColumnEncryption,
    ColumnType,
    ColumnLocation,
    ColumnCount,
};

struct RowCells
{
    std::u16string cells[ColumnCount];
};

// Fills the entry's drive type, image, unusable flag and its encryption, type and location texts,
// and gives the texts of its cells.
RowCells describeRow(ListEntry& entry, const RowFacts& facts);

// Ascending order of two entries by one column: negative, 0 or positive.
int compareEntries(const ListEntry& a, const ListEntry& b, int column);

} // namespace zxp::vdman
