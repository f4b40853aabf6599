/*
 * Turns the firmware's key strokes into characters of the selected keyboard map and switches
 * between maps. Loading fills one KeyboardInput with the map table, the scan-code map and an empty
 * dead-key state; the editor's reads, the indicator and the switch functions then share it. A
 * switch reaches it by one of two paths, the firmware's notification or a key that was read, and
 * switchNotified decides which of them counts.
 */
#include "disk/preboot/manager/KeyInput.h"

#include "disk/preboot/manager/Screen.h"

namespace zxp::boot {

void LoadKeyboardInput(Firmware& firmware, const DiskRecord* disk, KeyboardSupport support, KeyboardInput* input)
{
    LoadKeyboardMaps(firmware, disk, support, &input->table);
    // Goes in as the room in scanBytes and is used afterwards as the length read.
    std::size_t size = sizeof input->scanBytes;
    const Status read = firmware.ReadBootFile(kScanCodeMapPath, input->scanBytes, &size);
    if (IsError(read) || size == 0 || size % kScanMapEntrySize != 0) {
        MakeUsScanCodeMap(input->scanBytes);
        size = kUsScanMapEntries * kScanMapEntrySize;
    }
    // The map points into input's own scanBytes, so a KeyboardInput must stay where it is after
    // loading; a copy would still point at the first one.
    input->scanMap = ScanCodeMap{input->scanBytes, size / kScanMapEntrySize};
    input->dead = DeadKeyState{};
    // Set last, because on a first load the other functions treat the input as absent until this
    // is true.
    input->loaded = true;
}

void DrawKeyboardIndicator(Firmware& firmware, const KeyboardInput* input)
{
    if (input == nullptr || !input->loaded)
        return;
    FillRect(firmware, 1, kScreenRows - 1, 35, 1, u' ', kAttrScreen);
    char16_t line[40] = {u'\uE002', u'\uE000', u'\uE001', u' '};
    const char* name = KeyboardMapName(input->table, input->table.selected);
    std::size_t n = 4;
    // The name gets columns 4 to 33 of the line, 30 characters at most, so the text stays within
    // the 35 columns cleared above. The cast keeps a byte such as 0xE4 at U+00E4 where char is
    // signed.
    for (; *name != 0 && n + 1 < 35; ++name)
        line[n++] = static_cast<unsigned char>(*name);
    line[n] = 0;
    PrintAt(firmware, 1, kScreenRows - 1, kAttrScreen, line);
}

bool IsMapSwitchKey(const InputKey& key)
{
    // Character 12 is Ctrl+L, L being the twelfth letter.
    return key.scanCode == kScanF2 || (key.scanCode == 0 && key.character == 12);
}

void SwitchKeyboardMap(Firmware& firmware, KeyboardInput* input, std::uint32_t column, std::uint32_t row)
{
    if (input == nullptr || !input->loaded)
        return;
    SelectNextKeyboardMap(&input->table);
    // An accent waiting from the old map must not combine with a key of the new one.
    input->dead = DeadKeyState{};
    DrawKeyboardIndicator(firmware, input);
    firmware.SetCursorPosition(column, row);
}

void MapSwitchKeyRead(Firmware& firmware, KeyboardInput* input, std::uint32_t column, std::uint32_t row)
{
    // With the notification in place the map has already moved on when the key is read; switching
    // here too would skip a map at each press.
    if (input == nullptr || !input->switchNotified)
        SwitchKeyboardMap(firmware, input, column, row);
}

namespace {

// Runs from the firmware as F2 comes in; the firmware puts the cursor back afterwards. Until the
// maps are loaded there is nothing to switch.
void mapSwitchNotified(void* context)
{
    auto* input = static_cast<KeyboardInput*>(context);
    if (!input->loaded || input->notifyFirmware == nullptr)
        return;
    SelectNextKeyboardMap(&input->table);
    input->dead = DeadKeyState{};
    DrawKeyboardIndicator(*input->notifyFirmware, input);
}

} // namespace

bool RegisterMapSwitchNotify(Firmware& firmware, KeyboardInput* input)
{
    // Stored before registering, since the callback needs it to draw and may run as soon as it is
    // registered.
    input->notifyFirmware = &firmware;
    input->switchNotified = !IsError(firmware.RegisterKeyNotify(kScanF2, mapSwitchNotified, input));
    return input->switchNotified;
}

void UnregisterMapSwitchNotify(Firmware& firmware, KeyboardInput* input)
{
    if (input->switchNotified)
        firmware.UnregisterKeyNotify();
    // From here MapSwitchKeyRead switches again, and a second call of this function does nothing.
    input->switchNotified = false;
}

Status ReadEditorKey(Firmware& firmware, KeyboardInput* input, InputKey* key)
{
    for (;;) {
        InputKey raw{};
        if (const Status status = firmware.ReadKey(&raw); IsError(status))
            return status;
        // Switch keys go back untranslated, so that the caller can recognise them and call
        // MapSwitchKeyRead.
        if (input == nullptr || !input->loaded || IsMapSwitchKey(raw)) {
            *key = raw;
            return kSuccess;
        }
        KeyRecord record{};
        const KeyResult result = TranslateKey(input->table, input->scanMap, true, &input->dead,
                                              FirmwareKey{raw.scanCode, raw.character, raw.shiftState}, &record);
        if (result == KeyResult::Ready) {
            *key = InputKey{record.scanCode, record.character, raw.shiftState};
            return kSuccess;
        }
        // An unmapped Enter (0x0D) is returned as it came, while an unmapped letter such as 0x71
        // falls through and the loop reads on. A dead key loops as well, its state kept in
        // input->dead.
        const bool control = raw.scanCode != 0 || raw.character < 0x20 || raw.character == 0x7F;
        if (result == KeyResult::Unmapped && control) {
            *key = raw;
            return kSuccess;
        }
    }
}

} // namespace zxp::boot
