#pragma once
// The report list of a key-file's encryption key slots (slot, name, algorithm, length, terminator),
// default key in bold, with in-place renaming of the Name cell and its rules. The key manager and
// the picker place it over a placeholder of their dialogs.
#include "ui/ControlHost.h"

#include <QTreeWidget>

#include <cstdint>
#include <string>
#include <vector>

namespace zxp::feapi::keys {

// One row's record. It lives only in memory, so it keeps natural alignment.
struct EncKeySlotInfo
{
    std::uint8_t slot;
    std::uint32_t empty;
    std::uint32_t isDefault;
    char16_t name[17];
    std::uint32_t algorithm;
    std::uint32_t keyLength;
    std::uint32_t terminator;
    std::uint32_t keySerialHigh;
    std::uint16_t keySerialLow;
    std::uint32_t groupCode;
    std::uint32_t extraWord;
};

class KeySlotList : public QTreeWidget
{
public:
    enum Column
    {
        SlotColumn,
        NameColumn,
        TypeColumn,
        LengthColumn,
        TerminatorColumn,
    };

    explicit KeySlotList(QWidget* parent = nullptr);
    ~KeySlotList() override;

    // Puts a list in place of the placeholder control `id` of the host; null when there is none.
    static KeySlotList* createOverPlaceholder(ui::ControlHost& host, int id);

    // Reads the slot count and makes the columns; the count's failure code (nothing made then).
    std::uint32_t init(std::uint32_t serial);
    std::uint32_t serial() const { return m_serial; }
    std::uint32_t slotCount() const { return m_slots; }

    std::uint32_t readSlotInfo(std::uint8_t slot, EncKeySlotInfo& out) const;
    void refreshSlot(std::uint8_t slot);
    void refreshAll();
    // The row's copy of its record; null for a row that does not exist.
    const EncKeySlotInfo* record(int row) const;
    // Stores the record in an existing row and redraws its cells; a missing row is logged.
    void setSlotRow(int row, const EncKeySlotInfo& info);
    // Row of the first used slot marked default, or -2.
    int findDefaultRow() const;
    void showDefaultRow();
    void selectDefaultRow();
    // The selected row, -2 when none.
    int selectedRow() const;
    void selectRow(int row);
    // A used slot's name equals `name` exactly.
    bool nameExists(std::u16string_view name) const;

    // The rename rules for the Name cell of `row` edited to `text`. `refuse` keeps the old text;
    // `editAgain` asks the owner to reopen the editor.
    void renameFromEdit(int row, const std::u16string& text, bool& refuse, bool& editAgain);
    // Opens the in-place editor on the Name cell of a row.
    void editName(int row);
    // Who hears that an in-place edit ended with a new text (not by Escape). Default: renameFromEdit,
    // reopening the editor when asked.
    std::function<void(int row, const std::u16string& text)> onEditEnded;

    bool isBold(int row) const;

    // What the list shows while it has no rows (a wizard's "loading" text until the slots are read).
    void setEmptyText(const QString& text);
    const QString& emptyText() const { return m_emptyText; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fitColumns();
    void addSlotRow(const EncKeySlotInfo& info);

    std::uint32_t m_serial = 0;
    std::uint32_t m_slots = 0;
    std::vector<EncKeySlotInfo> m_records;
    std::vector<QIcon> m_images;
    QString m_emptyText;
};

} // namespace zxp::feapi::keys
