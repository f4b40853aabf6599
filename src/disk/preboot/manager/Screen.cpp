/*
 * Draws on the text console by absolute cell and runs the line editor on top of that. FillRect
 * clips to the screen, DrawBox draws nothing when the box does not fit, and PrintAt passes its
 * text on uncut. The colour attribute is console state: DrawBox's lines rely on the one FillRect
 * has just set, and the editor's redraw sets none, so a field appears in whatever attribute was
 * set last. MessageBox combines placement, box, text and key wait, then blanks the area without
 * bringing back what was under it.
 */
#include "disk/preboot/manager/Screen.h"

#include "disk/preboot/manager/KeyInput.h"
#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace {

// Writes at the current cursor position in the current attribute. The count is cut to one row so
// that the buffer always has room for the zero.
void putRun(Firmware& firmware, char16_t c, std::uint32_t count)
{
    char16_t line[kScreenColumns + 1];
    if (count > kScreenColumns)
        count = kScreenColumns;
    for (std::uint32_t i = 0; i < count; ++i)
        line[i] = c;
    line[count] = 0;
    firmware.OutputText(line);
}

} // namespace

void FillRect(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height,
              char16_t fill, std::uint8_t attribute)
{
    if (column >= kScreenColumns || row >= kScreenRows)
        return;
    // At column 70 a width of 20 becomes 10. The check above keeps column below 80, so the
    // unsigned subtraction cannot wrap.
    if (width > kScreenColumns - column)
        width = kScreenColumns - column;
    if (height > kScreenRows - row)
        height = kScreenRows - row;
    firmware.SetAttribute(attribute);
    for (std::uint32_t r = 0; r < height; ++r) {
        firmware.SetCursorPosition(column, row + r);
        // The console scrolls when the last cell of the screen is written: leave it.
        const bool lastCell = row + r == kScreenRows - 1 && column + width == kScreenColumns;
        putRun(firmware, fill, lastCell ? width - 1 : width);
    }
}

void DrawBox(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height,
             bool doubleLines, char16_t fill, std::uint8_t attribute)
{
    // Two corners need a width and height of at least 2, and the line buffer holds one screen row,
    // so a box that breaks either limit is refused and not clipped.
    if (width < 2 || height < 2 || column + width > kScreenColumns || row + height > kScreenRows)
        return;
    const char16_t h = doubleLines ? u'\u2550' : u'\u2500';
    const char16_t v = doubleLines ? u'\u2551' : u'\u2502';
    // Ordered top left, top right, bottom left, bottom right, so edge * 2 picks the left corner of
    // an edge and the next entry its right one.
    const char16_t corners[4] = {doubleLines ? u'\u2554' : u'\u250C', doubleLines ? u'\u2557' : u'\u2510',
                                 doubleLines ? u'\u255A' : u'\u2514', doubleLines ? u'\u255D' : u'\u2518'};
    FillRect(firmware, column, row, width, height, fill, attribute);
    char16_t line[kScreenColumns + 1];
    for (std::uint32_t edge = 0; edge < 2; ++edge) {
        line[0] = corners[edge * 2];
        for (std::uint32_t i = 1; i + 1 < width; ++i)
            line[i] = h;
        line[width - 1] = corners[edge * 2 + 1];
        line[width] = 0;
        firmware.SetCursorPosition(column, edge == 0 ? row : row + height - 1);
        firmware.OutputText(line);
    }
    const char16_t side[2] = {v, 0};
    // Only the two side cells of each inner row are written, which leaves the fill between them
    // intact.
    for (std::uint32_t r = 1; r + 1 < height; ++r) {
        firmware.SetCursorPosition(column, row + r);
        firmware.OutputText(side);
        firmware.SetCursorPosition(column + width - 1, row + r);
        firmware.OutputText(side);
    }
}

void PrintAt(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint8_t attribute, const char16_t* text)
{
    firmware.SetAttribute(attribute);
    firmware.SetCursorPosition(column, row);
    firmware.OutputText(text);
}

void PrintAsciiAt(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint8_t attribute, const char* text)
{
    char16_t wide[kScreenColumns + 1];
    std::size_t n = 0;
    // The cast keeps bytes above 0x7F from being sign-extended: 0xE9 becomes U+00E9 and not
    // U+FFE9. Text past 80 characters is dropped.
    for (; text[n] != 0 && n < kScreenColumns; ++n)
        wide[n] = static_cast<unsigned char>(text[n]);
    wide[n] = 0;
    PrintAt(firmware, column, row, attribute, wide);
}

namespace {

// Keys that are already there: typed ahead, or the repeats of a key held down. The bound keeps a
// console that never stops reporting from holding the manager here.
void discardWaitingKeys(Firmware& firmware)
{
    InputKey key;
    for (int i = 0; i < 256 && !IsError(firmware.TakeWaitingKey(&key)); ++i) {
    }
}

} // namespace

void WaitForAnyKey(Firmware& firmware)
{
    // Only a key pressed while the message is up answers it: the repeats of the Enter that brought
    // it would close it unread, and a repeat of the key that closes it would run the next screen.
    discardWaitingKeys(firmware);
    InputKey key;
    (void)firmware.ReadKey(&key);
    discardWaitingKeys(firmware);
}

MessageBoxLayout MessageBoxPlacement(const char16_t* text)
{
    // The cap of 70 characters gives a width of 78 and column 1, so the widest box still fits; 5
    // characters give a width of 13 and column 34.
    std::uint32_t length = 0;
    while (text[length] != 0 && length < kScreenColumns - 10)
        ++length;
    const std::uint32_t width = length + 8;
    return MessageBoxLayout{40 - width / 2, width, length};
}

void MessageBox(Firmware& firmware, const char16_t* text)
{
    const MessageBoxLayout layout = MessageBoxPlacement(text);
    const std::uint32_t length = layout.textLength, width = layout.width, column = layout.column;
    DrawBox(firmware, column, 13, width, 5, true, u' ', kAttrMessage);
    // The text may be longer than the box shows, so the part that fits is copied and given its own
    // terminating zero.
    char16_t shown[kScreenColumns + 1];
    for (std::uint32_t i = 0; i < length; ++i)
        shown[i] = text[i];
    shown[length] = 0;
    PrintAt(firmware, column + (width - length) / 2, 15, kAttrMessage, shown);
    WaitForAnyKey(firmware);
    FillRect(firmware, column, 13, width, 5, u' ', kAttrScreen);
}

namespace {

// Shows the tail of the text: with 45 characters it prints the overflow mark and then characters 6
// to 44. The buffer's three extra places are for the mark, the trailing blank and the zero.
void redraw(Firmware& firmware, std::uint32_t column, std::uint32_t row, const char16_t* text, std::size_t length,
            bool hide)
{
    char16_t line[kFieldVisible + 3];
    std::size_t n = 0;
    std::size_t from = 0;
    if (length > kFieldVisible) {
        line[n++] = kFieldOverflowMark;
        from = length - kFieldVisible;
    }
    for (std::size_t i = from; i < length; ++i)
        line[n++] = hide ? u'*' : text[i];
    const std::size_t cursor = n;
    // The blank wipes the cell where the last character stood before it was removed; the cursor is
    // then set back onto that cell.
    line[n++] = u' ';
    line[n] = 0;
    firmware.SetCursorPosition(column, row);
    firmware.OutputText(line);
    firmware.SetCursorPosition(column + static_cast<std::uint32_t>(cursor), row);
}

} // namespace

EditResult EditLine(Firmware& firmware, std::uint32_t column, std::uint32_t row, bool masked, char16_t* text,
                    std::size_t capacity, std::size_t* length, KeyboardInput* keyboard, EditKeyHook afterKey,
                    void* hookContext)
{
    // Editing starts empty, whatever the buffer holds. Until the result is Done, text has no
    // terminating zero, so afterKey must go by the length it is given.
    std::size_t n = 0;
    bool hide = masked;
    // Escape simply leaves the loop, so this starting value is its result.
    EditResult result = EditResult::Aborted;
    firmware.EnableCursor(true);
    redraw(firmware, column, row, text, 0, hide);
    for (;;) {
        InputKey key;
        if (IsError(ReadEditorKey(firmware, keyboard, &key))) {
            result = EditResult::NoInput;
            break;
        }
        if (IsMapSwitchKey(key)) {
            // The text is unchanged, but control still reaches the hook and the redraw below,
            // which puts the cursor back in the field.
            MapSwitchKeyRead(firmware, keyboard, column, row);
        } else if (key.scanCode == kScanEscape) {
            break;
        } else if (key.scanCode == 0 && (key.character == u'\r' || key.character == u'\t')) {
            result = n == 0 ? EditResult::Aborted : EditResult::Done;
            break;
        } else if ((key.scanCode == 0 && (key.character == 8 || key.character == 0x7F)) || key.scanCode == kScanLeft) {
            if (n > 0) {
                --n;
                // Redraw over the removed character.
                redraw(firmware, column, row, text, n, hide);
                firmware.OutputText(u" ");
            }
        } else if (key.scanCode == kScanF5) {
            // On a field that is not masked this stays false, so F5 has no effect there.
            hide = masked && !hide;
        } else if (key.character >= 0x20 && key.scanCode == 0) {
            // One place stays free for the zero: a capacity of 8 accepts 7 characters, and further
            // ones are ignored.
            if (n + 1 < capacity)
                text[n++] = key.character;
        }
        // Scan codes other than the ones above, and control characters, add nothing: a zero
        // character would end up in the password's digest.
        if (afterKey != nullptr)
            afterKey(hookContext, text, n);
        redraw(firmware, column, row, text, n, hide);
    }
    firmware.EnableCursor(false);
    if (result != EditResult::Done) {
        // Wipes the full capacity and not just n characters, because characters taken back with
        // Backspace still lie past n.
        disk::wipeBytes(text, capacity * sizeof(char16_t));
        n = 0;
    } else {
        text[n] = 0;
    }
    *length = n;
    return result;
}

} // namespace zxp::boot
