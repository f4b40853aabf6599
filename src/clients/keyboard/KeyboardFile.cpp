/*
 * Builds, reads, extends and installs the keyboard file image. Building and parsing work on bytes
 * in memory and share one layout; adding a layout parses the old file, appends a map and rewrites
 * the whole image. Installing parses the file only as a check, then passes on the bytes as read.
 * The installer set for tests is the one piece of shared state, guarded by its mutex.
 */
#include "clients/keyboard/KeyboardFile.h"
#include "base/ByteOrder.h"
#include "clients/service/ZxpComm.h"
#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::keyboard {
namespace {

std::mutex g_installerLock;
KeyboardInstaller g_installer;

// The machine service carries the file to the pre-boot side. Whatever stopped it (no service, no
// driver host, a refusal) is this library's install failure: nothing was installed.
std::uint32_t installThroughService(std::span<const std::uint8_t> bytes)
{
    // The service takes a 32-bit length, so a larger size would be cut by the cast below.
    if (bytes.size() > 0xFFFFFFFFu)
        return UKILS_E_INSTALL;
    const std::uint32_t st = ZXPCOMM_FDE_SetKeyboardFile(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return st == 0 ? 0 : UKILS_E_INSTALL;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path)
{
    std::vector<std::uint8_t> bytes;
    // Both file helpers report failure as true, hence the inverted tests here and in
    // writeFileAtomically.
    if (zxp::readWholeFile(path, std::numeric_limits<std::size_t>::max(), bytes))
        return std::nullopt;
    return bytes;
}

bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    return !zxp::replaceFileAtomically(path, bytes, {}, 0644);
}

std::uint32_t mapOf(std::uint32_t klid, FileMap& out)
{
    const LayoutInfo* layout = findLayout(klid);
    // An unknown KLID and a layout not marked for pre-boot give the same code; a map that cannot
    // be built has its own.
    if (layout == nullptr || !layout->preboot)
        return UKILS_E_NOT_SUPPORTED;
    auto map = buildKeyboardMap(*layout);
    if (!map)
        return UKILS_E_LAYOUT_DATA;
    out = {klid, *map};
    return 0;
}

} // namespace

std::vector<std::uint8_t> buildKeyboardFile(std::span<const FileMap> maps, std::uint8_t selected)
{
    // Two maps take 512 * (1 + 23 * 2) = 24064 bytes, starting at sectors 1 and 24. Callers pass
    // at most kMaxMaps maps: seven records end at byte 511, still inside sector 0.
    std::vector<std::uint8_t> file(kSectorSize * (1 + kMapSectors * maps.size()), 0);
    std::copy_n("ZXKB", 4, file.begin());
    file[4] = kFileVersion;
    file[5] = static_cast<std::uint8_t>(maps.size());
    file[6] = selected;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        std::uint8_t* record = file.data() + kRecordOffset + i * kRecordSize;
        const std::size_t firstSector = 1 + i * kMapSectors;
        storeLe16(record, static_cast<std::uint16_t>(firstSector));
        storeLe16(record + 2, static_cast<std::uint16_t>(kMapSectors));
        storeLe32(record + 4, maps[i].klid);
        // The display name rides along so that a reader of the sector alone can list the maps.
        const std::uint8_t* name = maps[i].map.data() + mapoff::displayName;
        // At most 63 bytes are copied from record byte 8 on, so byte 71 stays zero and ends the
        // name.
        std::copy_n(name, std::min<std::size_t>(kRecordSize - 9, mapoff::displayNameSize - 1), record + 8);
        std::copy(maps[i].map.begin(), maps[i].map.end(), file.begin() + static_cast<long>(firstSector * kSectorSize));
    }
    return file;
}

std::optional<std::vector<FileMap>> parseKeyboardFile(std::span<const std::uint8_t> bytes)
{
    // A full first sector and at most seven maps keep every record read below in bounds.
    if (bytes.size() < kSectorSize || !std::equal(bytes.begin(), bytes.begin() + 4, "ZXKB") ||
        bytes[4] != kFileVersion || bytes[5] > kMaxMaps)
        return std::nullopt;
    std::vector<FileMap> maps;
    for (std::size_t i = 0; i < bytes[5]; ++i) {
        const std::uint8_t* record = bytes.data() + kRecordOffset + i * kRecordSize;
        const std::size_t first = loadLe16(record), count = loadLe16(record + 2);
        // Sector 0 is the header, so no map may start there. Both fields are 16 bits wide, so the
        // sums cannot overflow; a second map at sector 24 with 23 sectors needs exactly 24064
        // bytes.
        if (first == 0 || count * kSectorSize < kMapSize || (first + count) * kSectorSize > bytes.size())
            return std::nullopt;
        FileMap m{loadLe32(record + 4), {}};
        std::copy_n(bytes.begin() + static_cast<long>(first * kSectorSize), kMapSize, m.map.begin());
        maps.push_back(m);
    }
    return maps;
}

std::uint32_t makeKeyboardFile(const std::filesystem::path& path, std::uint32_t klid, bool startNew)
{
    std::vector<FileMap> maps;
    if (!startNew) {
        const auto bytes = readFile(path);
        if (!bytes)
            return UKILS_E_FILE;
        auto parsed = parseKeyboardFile(*bytes);
        if (!parsed)
            return UKILS_E_INVALID_FILE;
        maps = std::move(*parsed);
        if (std::any_of(maps.begin(), maps.end(), [&](const FileMap& m) { return m.klid == klid; }))
            return 0; // already there: a second copy would only make the pre-boot list longer
        // The duplicate test comes first, so a full file that already holds the layout still
        // succeeds.
        if (maps.size() >= kMaxMaps)
            return UKILS_E_INVALID_FILE;
    }
    FileMap added{};
    if (const std::uint32_t r = mapOf(klid, added); r != 0)
        return r;
    maps.push_back(added);
    // Nothing is written before the new map is built, so a layout error leaves the old file alone.
    // The rebuilt header selects map 0, whatever was selected before.
    const auto file = buildKeyboardFile(maps);
    return writeFileAtomically(path, file) ? 0 : UKILS_E_FILE;
}

std::uint32_t makeUpgradeKeyboardFile(const std::filesystem::path& path, std::uint32_t klid)
{
    if (klid == 0 || klid == loaderDefaultKlid())
        return UKILS_NOTHING_TO_INSTALL;
    if (const std::uint32_t r = makeKeyboardFile(path, klid, true); r != 0)
        return r;
    // US English is added second unless it is already the first map. If this step fails, the file
    // with the first map alone remains.
    return klid == kUsKlid ? 0 : makeKeyboardFile(path, kUsKlid, false);
}

std::uint32_t installKeyboardFile(const std::filesystem::path& path)
{
    const auto bytes = readFile(path);
    if (!bytes)
        return UKILS_E_FILE;
    const auto maps = parseKeyboardFile(*bytes);
    // A file with zero maps parses well and can still be extended, but it is refused here.
    if (!maps || maps->empty())
        return UKILS_E_INVALID_FILE;
    // The installer is copied under the lock and called after its release, so a slow one does not
    // block setKeyboardInstallerForTesting.
    KeyboardInstaller installer;
    {
        std::lock_guard guard(g_installerLock);
        installer = g_installer;
    }
    return installer ? installer(*bytes) : installThroughService(*bytes);
}

void setKeyboardInstallerForTesting(KeyboardInstaller installer)
{
    std::lock_guard guard(g_installerLock);
    g_installer = std::move(installer);
}

} // namespace zxp::keyboard
