/*
 * Translates firmware keystrokes, which arrive as US characters or scan codes, into the characters
 * of a selected keyboard map. LoadKeyboardMaps fills the table from the pre-boot keyboard file and
 * ends it with a pass-through map; the selection can then be stepped and written back.
 * TranslateKey finds the key's position, looks up the entry for that position and modifier state,
 * and combines dead keys through a DeadKeyState that the caller must keep between calls.
 * CharacterClassCount searches the same entries the other way, from character to class.
 */
#include "disk/preboot/core/Keyboard.h"

#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kMapSectors = (kKeyboardMapSize + kSector - 1) / kSector;

// The US keys of the printable characters: unshifted and shifted forms by PC set-1 scan code.
struct UsKey
{
    std::uint8_t scanCode;
    char plain;
    char shifted;
};
constexpr UsKey kUsKeys[] = {
    {0x02, '1', '!'},  {0x03, '2', '@'}, {0x04, '3', '#'}, {0x05, '4', '$'}, {0x06, '5', '%'},  {0x07, '6', '^'},
    {0x08, '7', '&'},  {0x09, '8', '*'}, {0x0A, '9', '('}, {0x0B, '0', ')'}, {0x0C, '-', '_'},  {0x0D, '=', '+'},
    {0x10, 'q', 'Q'},  {0x11, 'w', 'W'}, {0x12, 'e', 'E'}, {0x13, 'r', 'R'}, {0x14, 't', 'T'},  {0x15, 'y', 'Y'},
    {0x16, 'u', 'U'},  {0x17, 'i', 'I'}, {0x18, 'o', 'O'}, {0x19, 'p', 'P'}, {0x1A, '[', '{'},  {0x1B, ']', '}'},
    {0x1E, 'a', 'A'},  {0x1F, 's', 'S'}, {0x20, 'd', 'D'}, {0x21, 'f', 'F'}, {0x22, 'g', 'G'},  {0x23, 'h', 'H'},
    {0x24, 'j', 'J'},  {0x25, 'k', 'K'}, {0x26, 'l', 'L'}, {0x27, ';', ':'}, {0x28, '\'', '"'}, {0x29, '`', '~'},
    {0x2B, '\\', '|'}, {0x2C, 'z', 'Z'}, {0x2D, 'x', 'X'}, {0x2E, 'c', 'C'}, {0x2F, 'v', 'V'},  {0x30, 'b', 'B'},
    {0x31, 'n', 'N'},  {0x32, 'm', 'M'}, {0x33, ',', '<'}, {0x34, '.', '>'}, {0x35, '/', '?'},
};

// Firmware scan codes 0x01 to 0x17 (cursor keys, F1 to F12, Esc) to key positions.
constexpr std::uint8_t kScanCodePositions[] = {0,  104, 112, 109, 107, 103, 111, 114, 115, 105, 113, 59,
                                               60, 61,  62,  63,  64,  65,  66,  67,  68,  87,  88,  1};

// Writes no terminator: it relies on the map having been zeroed first, and leaves at least the
// last byte of the name field alone.
void writeName(std::uint8_t* map, const char* name)
{
    for (std::size_t i = 0; i + 1 < kbmap::kNameSize && name[i] != '\0'; ++i)
        map[kbmap::kName + i] = static_cast<std::uint8_t>(name[i]);
}

// Each position holds four entries, one per state slot. There is no range check here; the lookups
// below stop at position 128 and slot 4 themselves.
const std::uint8_t* entryAt(const std::uint8_t* map, std::size_t position, std::size_t state)
{
    return map + kbmap::kKeys + position * kbmap::kKeyStride + state * kbmap::kEntrySize;
}

std::size_t compositionCount(const std::uint8_t* map)
{
    // The count may come from a map read off the disk, so it is capped before it bounds a loop.
    const std::size_t n = map[kbmap::kCompositionCount];
    return n < kbmap::kMaxCompositions ? n : kbmap::kMaxCompositions;
}

Status readFileSector(Firmware& firmware, const DiskRecord& disk, std::uint64_t lba, std::uint8_t* out)
{
    // The direct read takes a byte offset, so sector 10 is read at 5120. Only kUnsupported leads
    // to the block read; any other error goes back to the caller as it is.
    const Status direct = firmware.ReadDisk(disk.device, lba * kSector, kSector, out);
    return direct == kUnsupported ? firmware.ReadBlocks(disk.device, lba, kSector, out) : direct;
}

void appendPassThrough(KeyboardMapTable* table, const char* name)
{
    MakePassThroughMap(table->maps[table->count++], name);
}

} // namespace

void MakePassThroughMap(std::uint8_t* map, const char* name)
{
    disk::zeroBytes(map, kKeyboardMapSize);
    map[kbmap::kFormat] = 3;
    zxp::storeLe32(map + kbmap::kLayout, kPassThroughLayout);
    writeName(map, name);
}

void MakeUnitedKingdomMap(std::uint8_t* map)
{
    disk::zeroBytes(map, kKeyboardMapSize);
    map[kbmap::kFormat] = 3;
    zxp::storeLe32(map + kbmap::kLayout, 0x00000809);
    writeName(map, "United Kingdom");
    for (std::size_t i = 0; i < builtin::kUnitedKingdomKeyCount; ++i) {
        const builtin::KeyEntrySeed& seed = builtin::kUnitedKingdomKeys[i];
        // A slot number packs position and state: slot 121 is position 30, state slot 1. The cast
        // is sound because the map passed in is writable.
        disk::copyBytes(const_cast<std::uint8_t*>(entryAt(map, seed.slot / 4, seed.slot % 4)), seed.bytes,
                        kbmap::kEntrySize);
    }
    map[kbmap::kCompositionCount] = static_cast<std::uint8_t>(builtin::kUnitedKingdomCompositionCount);
    for (std::size_t i = 0; i < builtin::kUnitedKingdomCompositionCount; ++i)
        disk::copyBytes(map + kbmap::kCompositions + i * kbmap::kCompositionSize,
                        builtin::kUnitedKingdomCompositions[i], kbmap::kCompositionSize);
}

// Writes 98 entries, the 95 printable ASCII characters and three control characters, so `out` must
// have room for 98 times kScanMapEntrySize bytes. TranslateKey reads the same layout: character,
// position, shift byte. 'A' becomes position 0x1E with shift 1.
void MakeUsScanCodeMap(std::uint8_t* out)
{
    std::size_t n = 0;
    auto add = [&](char16_t c, std::uint16_t position, bool shift) {
        zxp::storeLe16(out + n * kScanMapEntrySize, c);
        zxp::storeLe16(out + n * kScanMapEntrySize + 2, position);
        out[n * kScanMapEntrySize + 4] = shift ? 1 : 0;
        ++n;
    };
    for (char16_t c = 0x20; c <= 0x7E; ++c) {
        if (c == u' ') {
            add(c, 57, false);
            continue;
        }
        for (const UsKey& key : kUsKeys)
            if (key.plain == c || key.shifted == c) {
                add(c, key.scanCode, key.shifted == c);
                break;
            }
    }
    // Enter, Backspace and Tab arrive from the firmware as control characters, not as scan codes,
    // so they need entries too.
    add(13, 28, false);
    add(8, 14, false);
    add(9, 15, false);
}

bool IsPassThroughMap(const std::uint8_t* map)
{
    return zxp::loadLe32(map + kbmap::kLayout) == kPassThroughLayout;
}

const char* KeyboardMapName(const KeyboardMapTable& table, std::uint32_t index)
{
    return index < table.count ? reinterpret_cast<const char*>(table.maps[index] + kbmap::kName) : "";
}

void LoadKeyboardMaps(Firmware& firmware, const DiskRecord* disk, KeyboardSupport support, KeyboardMapTable* table)
{
    table->count = 0;
    table->selected = 0;
    const PrebootFile* file = disk == nullptr ? nullptr : &disk->files[static_cast<int>(PrebootFileId::Keyboard)];
    std::uint8_t header[kSector];
    // The tests run in this order so that the disk is read only when the file has a location, and
    // the header is compared only after a good read. Any failure leaves the pass-through map as
    // the sole choice.
    if (file == nullptr || file->lba == 0 || IsError(readFileSector(firmware, *disk, file->lba, header)) ||
        __builtin_memcmp(header, disk::keybd::kMagic, 4) != 0) {
        appendPassThrough(table, "BIOS");
        return;
    }
    // Seven records fit the first sector; a larger count is not believed.
    const std::size_t maps =
        header[disk::keybd::kCount] < kKeyboardFileMaxMaps ? header[disk::keybd::kCount] : kKeyboardFileMaxMaps;
    std::uint8_t sector[kSector];
    for (std::size_t m = 0; m < maps; ++m) {
        std::uint8_t* map = table->maps[table->count++];
        disk::zeroBytes(map, kKeyboardMapSize);
        const std::uint8_t* record = header + disk::keybd::kRecords + disk::keybd::kRecordSize * m;
        const std::uint32_t first = zxp::loadLe16(record + disk::keybd::kRecordFirstSector);
        const std::uint32_t count = zxp::loadLe16(record + disk::keybd::kRecordSectors);
        // Capping at kMapSectors keeps an oversized record inside the map's slot; a record with
        // fewer sectors leaves the rest of the map zero.
        for (std::uint32_t s = 0; s < count && s < kMapSectors; ++s) {
            // The record's first sector is relative to the file, and reads must stay within the
            // file's extent. One bad sector clears the whole map, so no half-loaded layout
            // remains, but its slot still counts and later maps keep the index that the stored
            // selection refers to.
            if (first + s >= file->sectors || IsError(readFileSector(firmware, *disk, file->lba + first + s, sector))) {
                disk::zeroBytes(map, kKeyboardMapSize);
                break;
            }
            // The last sector may hold more than the map still needs, so only the remainder is
            // copied.
            const std::size_t take =
                kKeyboardMapSize - s * kSector < kSector ? kKeyboardMapSize - s * kSector : kSector;
            disk::copyBytes(map + s * kSector, sector, take);
        }
    }
    if (maps == 0 && support == KeyboardSupport::Partial) {
        appendPassThrough(table, "US");
        MakeUnitedKingdomMap(table->maps[table->count++]);
    }
    appendPassThrough(table, "BIOS");
    // Checked after every map has been appended, so the stored number may also name the
    // pass-through map: with two maps from the file, 2 is accepted and 3 falls back to 0.
    table->selected = header[disk::keybd::kSelected] < table->count ? header[disk::keybd::kSelected] : 0;
}

void SelectNextKeyboardMap(KeyboardMapTable* table)
{
    // An empty table would otherwise mean a division by zero. With three maps the selection goes
    // 0, 1, 2 and back to 0.
    if (table->count != 0)
        table->selected = (table->selected + 1) % table->count;
}

Status StoreKeyboardSelection(Firmware& firmware, const DiskRecord& disk, const KeyboardMapTable& table)
{
    const PrebootFile& file = disk.files[static_cast<int>(PrebootFileId::Keyboard)];
    std::uint8_t header[kSector];
    if (file.lba == 0)
        return kNotFound;
    if (Status s = readFileSector(firmware, disk, file.lba, header); IsError(s))
        return s;
    if (__builtin_memcmp(header, disk::keybd::kMagic, 4) != 0)
        return kNotFound;
    // Only this byte changes, but the sector also holds the map records, so it is read whole,
    // checked for the magic and written back whole.
    header[disk::keybd::kSelected] = static_cast<std::uint8_t>(table.selected);
    return firmware.WriteBlocks(disk.device, file.lba, kSector, header);
}

KeyResult TranslateKey(const KeyboardMapTable& table, const ScanCodeMap& scanMap, bool translating, DeadKeyState* dead,
                       const FirmwareKey& key, KeyRecord* out)
{
    *out = KeyRecord{};
    // The raw key is stored first, so the early Ready returns below hand on the firmware's own
    // character.
    out->scanCode = key.scanCode;
    out->character = key.character;
    if (table.count == 0 || table.selected >= table.count)
        return KeyResult::Ready;
    const std::uint8_t* map = table.maps[table.selected];
    if (!translating || IsPassThroughMap(map))
        return KeyResult::Ready;

    std::uint16_t position = 0;
    bool impliedShift = false;
    if (key.scanCode != 0) {
        // Scan code 0x0B gives position 59, the F1 key. Codes beyond the table give position 0.
        position = key.scanCode < sizeof kScanCodePositions ? kScanCodePositions[key.scanCode] : 0;
    } else {
        bool found = false;
        for (std::size_t i = 0; i < scanMap.count && !found; ++i) {
            const std::uint8_t* e = scanMap.entries + i * kScanMapEntrySize;
            // The firmware reports a character rather than a key, so the key is worked out
            // backwards: 'A' leads to position 30 and implies shift, even if no shift state is
            // reported.
            if (zxp::loadLe16(e) == key.character) {
                position = zxp::loadLe16(e + 2);
                impliedShift = e[4] != 0;
                found = true;
            }
        }
        if (!found)
            return KeyResult::Unmapped;
    }
    out->position = position;

    std::uint8_t state = impliedShift ? kbmap::kStateShift : 0;
    // The top bit says that the shift state is valid. Without it the other bits are ignored and
    // only the implied shift counts.
    if ((key.shiftState & 0x80000000u) != 0) {
        if ((key.shiftState & 0x03) != 0)
            state |= kbmap::kStateShift;
        if ((key.shiftState & 0x08) != 0)
            state |= kbmap::kStateControl;
        if ((key.shiftState & 0x30) != 0)
            state |= kbmap::kStateAlt;
    }
    out->modifiers = state;
    // Unused entries are all zero, which would read as "state none, no character": only an entry
    // that says something counts.
    const std::uint8_t* entry = nullptr;
    // The state byte must match exactly, and the first used match wins. A position of 128 or more
    // skips the loop and ends as unmapped.
    for (std::size_t s = 0; position < 128 && s < 4 && entry == nullptr; ++s) {
        const std::uint8_t* e = entryAt(map, position, s);
        bool used = false;
        for (std::size_t b = 1; b < kbmap::kEntrySize; ++b)
            used = used || e[b] != 0;
        if (e[0] == state && used)
            entry = e;
    }
    // Returns before `dead` is touched, so a held dead key is still waiting after an unmapped key.
    if (entry == nullptr)
        return KeyResult::Unmapped;

    // Read and cleared together, so the suppression lasts for one mapped key.
    const bool suppressed = dead->suppressNext;
    dead->suppressNext = false;
    // A dead key pressed while another is held is not held in turn; it serves as the base
    // character of the composition below.
    if (!dead->held && !suppressed && (entry[1] & kbmap::kFlagDead) != 0) {
        dead->held = true;
        // Holding a copy, not a pointer, keeps the dead key valid if another map is selected
        // before the next key.
        disk::copyBytes(dead->entry, entry, kbmap::kEntrySize);
        dead->position = position;
        return KeyResult::DeadKeyHeld;
    }
    if (dead->held) {
        dead->held = false;
        const std::uint16_t deadChar = zxp::loadLe16(dead->entry + 6);
        const std::uint16_t base = zxp::loadLe16(entry + 6);
        for (std::size_t i = 0; i < compositionCount(map); ++i) {
            const std::uint8_t* c = map + kbmap::kCompositions + i * kbmap::kCompositionSize;
            // A composition lists dead character, base and result: with a record 0x00B4, 0x0065,
            // 0x00E9, an acute accent followed by 'e' gives 'é'.
            if (zxp::loadLe16(c) == deadChar && zxp::loadLe16(c + 2) == base) {
                out->character = zxp::loadLe16(c + 4);
                out->flags = c[6];
                disk::copyBytes(out->extra, c + 7, 4);
                return KeyResult::Ready;
            }
        }
        // No composition: the dead key stands for itself, and the next key is taken as it is.
        out->character = deadChar;
        out->flags = dead->entry[1];
        out->position = dead->position;
        disk::copyBytes(out->extra, dead->entry + 2, 4);
        // The next mapped key skips the dead-key test, so it is delivered even if its entry is
        // flagged dead.
        dead->suppressNext = true;
        return KeyResult::Ready;
    }
    out->character = zxp::loadLe16(entry + 6);
    out->flags = entry[1];
    disk::copyBytes(out->extra, entry + 2, 4);
    return KeyResult::Ready;
}

namespace {

// A pass-through map holds no key table: its characters are what the firmware gives, the US
// layout's, so they are classed as that layout classes them. Searching the empty table would find
// nothing, and a rule that asks for classes could never be met.
int passThroughClass(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return 1;
    if (c >= u'a' && c <= u'z')
        return 2;
    if (c >= u'0' && c <= u'9')
        return 3;
    // Space and control characters get class 0 and count towards nothing.
    return c > 0x20 && c < 0x7F ? 4 : 0;
}

} // namespace

// Returns how many of the classes asked for in `rule` occur in the text, each counted once. Class
// 1 is bit 0x04, class 2 is 0x08, class 3 is 0x10 and class 4 is 0x20. On a pass-through map
// "Ab1!" sets 0x3C; a rule of 0x1C leaves three bits, so the result is 3.
int CharacterClassCount(const std::uint8_t* map, const char16_t* text, std::size_t length, std::uint32_t rule)
{
    std::uint32_t present = 0;
    const bool passThrough = map == nullptr || IsPassThroughMap(map);
    for (std::size_t t = 0; t < length; ++t) {
        int cls = passThrough ? passThroughClass(text[t]) : 0;
        for (std::size_t p = 0; !passThrough && p < 128 && cls == 0; ++p)
            for (std::size_t s = 0; s < 4 && cls == 0; ++s) {
                const std::uint8_t* e = entryAt(map, p, s);
                // Zero is never matched, since unused entries hold it as their character. A key
                // found without a class gives -1, which ends the search but sets no bit.
                if (zxp::loadLe16(e + 6) == text[t] && text[t] != 0)
                    cls = (e[1] & 0x0F) != 0 ? e[1] & 0x0F : -1;
            }
        // Compositions are searched only for characters that no single key produces.
        for (std::size_t i = 0; !passThrough && i < compositionCount(map) && i < 128 && cls == 0; ++i) {
            const std::uint8_t* c = map + kbmap::kCompositions + i * kbmap::kCompositionSize;
            if (zxp::loadLe16(c + 4) == text[t])
                cls = (c[6] & 0x0F) != 0 ? c[6] & 0x0F : -1;
        }
        if (cls >= 1 && cls <= 4)
            present |= 0x04u << (cls - 1);
    }
    int count = 0;
    // Each round clears the lowest set bit: 0x1C becomes 0x18, 0x10 and then 0, three rounds.
    for (std::uint32_t bits = present & rule; bits != 0; bits &= bits - 1)
        ++count;
    return count;
}

} // namespace zxp::boot
