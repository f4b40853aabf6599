/*
 * Shows a token's encryption key slots as rows and lets the name cell be edited in place. init
 * must come first, since it stores the serial, the slot count and the icons that later calls use;
 * refreshAll then reads each slot and fills the rows. Row r stands for slot r + 1, and m_records
 * runs parallel to the rows, so lookups by name, default key or row work without asking the token
 * again. An edited name travels from the delegate through onEditEnded to renameFromEdit, and a
 * successful rename is read back from the token before the row changes.
 */
#include "frontend-api/keydialogs/KeySlotList.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "ui/Prompts.h"
#include "ui/resources/GraphicsAssets.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace zxp::feapi::keys {

namespace {

QString q(std::u16string_view s)
{
    // The length is passed explicitly, so the view needs no terminating null.
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

std::u16string u(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

std::u16string_view nameOf(const EncKeySlotInfo& info)
{
    // The search stops at the array's end, so a name that fills the array without a null is still
    // bounded. The returned view points into info and must not outlive it.
    const char16_t* end = std::find(std::begin(info.name), std::end(info.name), u'\0');
    return {info.name, static_cast<std::size_t>(end - info.name)};
}

QString algorithmName(std::uint32_t algorithm)
{
    // An algorithm ID the library can't name gives an empty cell text, not an error.
    char16_t buffer[64] = {};
    if (!ZxpFEApi_GetAlgorithmForIDW(algorithm, buffer, 64))
        return {};
    return q(buffer);
}

// Ends an edit of the Name cell by handing the text to the list instead of writing it: the list
// decides whether the row takes it. Escape never reaches setModelData.
class NameDelegate : public QStyledItemDelegate
{
public:
    explicit NameDelegate(KeySlotList* list) : QStyledItemDelegate(list), m_list(list) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Matches the 16 characters a slot record holds before its terminating null.
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            line->setMaxLength(16);
        return editor;
    }
    // The model is left untouched, so the cell keeps its old text until setSlotRow rewrites it. A
    // refused name therefore needs no undo.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line == nullptr || !m_list->onEditEnded)
            return;
        const int row = index.row();
        const std::u16string text = u(line->text());
        // Row and text are copied because the editor and the index may be gone when the timer
        // fires.
        QPointer<KeySlotList> list = m_list;
        // After the editor has closed, so that the rules may reopen it.
        QTimer::singleShot(0, m_list, [list, row, text] {
            // One look at the guarded pointer, so the call uses the list that was checked.
            if (KeySlotList* alive = list.data(); alive != nullptr && alive->onEditEnded)
                alive->onEditEnded(row, text);
        });
    }

private:
    KeySlotList* m_list;
};

// Indexes into m_images, in the order cutImageList returns the cells of the strip.
constexpr int kImageDefault = 2;
constexpr int kImageUsed = 5;
constexpr int kImageEmpty = 6;
constexpr int kImageTerminator = 12;
constexpr int kImageNoTerminator = 14;

} // namespace

KeySlotList::KeySlotList(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Clicks and keys don't start an edit; editName opens the editor explicitly.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegateForColumn(NameColumn, new NameDelegate(this));
    setFocusPolicy(Qt::StrongFocus);
    // Only editAgain matters here, as a refused text was never written to the cell. A reopened
    // editor starts from the old name, not from the text just typed.
    onEditEnded = [this](int row, const std::u16string& text) {
        bool refuse = false;
        bool editAgain = false;
        renameFromEdit(row, text, refuse, editAgain);
        if (editAgain)
            editName(row);
    };
}

KeySlotList::~KeySlotList() = default;

KeySlotList* KeySlotList::createOverPlaceholder(ui::ControlHost& host, int id)
{
    if (host.item(id) == nullptr)
        return nullptr;
    auto* list = new KeySlotList;
    host.replaceControl(id, list);
    return list;
}

std::uint32_t KeySlotList::init(std::uint32_t serial)
{
    // Without the bitmap m_images stays empty, and setSlotRow then falls back to blank icons.
    const QImage strip = ui::res::GraphicsAssets::instance().bitmap(181);
    m_images.clear();
    if (!strip.isNull())
        for (const QImage& cell : ui::res::cutImageList(strip, 16, qRgb(255, 0, 255)))
            m_images.emplace_back(QPixmap::fromImage(cell));
    m_serial = serial;
    std::uint32_t count = 0;
    const std::uint32_t r = tokenCalls().getNumEncryptionKeys(serial, &count);
    if (r != 0)
        return r;
    // Slot numbers travel as 8-bit values starting at 1. A count of 300 is cut to 255, because
    // slot 256 would wrap to 0.
    m_slots = std::min<std::uint32_t>(count, 255);
    setHeaderLabels({q(keyString(str::SlotHeader)), q(keyString(str::NameHeader)), q(keyString(str::TypeHeader)),
                     q(keyString(str::LengthHeader)), q(keyString(str::TerminatorHeader))});
    fitColumns();
    return 0;
}

// With a width of 600 the shares are 6, 150, 60, 60 and 60. If the slot column needs 50 and the
// others fit, 380 is used and the remaining 220 goes to the name, making it 370. In a view too
// narrow for this, the name shrinks to its own need at most and the columns run past the edge.
void KeySlotList::fitColumns()
{
    // Each column gets its planned share, but never less than its header and its widest entry
    // need ("Blowfish" in the type column); the name column gives way first.
    static constexpr int kShare[] = {1, 25, 10, 10, 10};
    static constexpr int kPadding = 16;
    const int total = viewport()->width();
    const QFontMetrics headerMetrics(header()->font());
    int needed[5] = {};
    for (int c = 0; c < 5; ++c) {
        needed[c] = headerMetrics.horizontalAdvance(headerItem()->text(c)) + kPadding;
        for (int r = 0; r < topLevelItemCount(); ++r) {
            const QTreeWidgetItem* item = topLevelItem(r);
            const int icon = item->icon(c).isNull() ? 0 : iconSize().width() + 6;
            // Measured with the item's own font, since the default key's row is bold and so wider.
            needed[c] =
                std::max(needed[c], QFontMetrics(item->font(c)).horizontalAdvance(item->text(c)) + icon + kPadding);
        }
    }
    int widths[5] = {};
    int used = 0;
    for (int c = 0; c < 5; ++c) {
        widths[c] = std::max(total * kShare[c] / 100, needed[c]);
        used += widths[c];
    }
    // Room left over goes to the name; a shortfall is taken from the name as far as it can give.
    widths[NameColumn] = std::max(needed[NameColumn], widths[NameColumn] + total - used);
    for (int c = 0; c < 5; ++c)
        setColumnWidth(c, widths[c]);
}

void KeySlotList::resizeEvent(QResizeEvent* event)
{
    QTreeWidget::resizeEvent(event);
    fitColumns();
}

void KeySlotList::setEmptyText(const QString& text)
{
    m_emptyText = text;
    viewport()->update();
}

void KeySlotList::paintEvent(QPaintEvent* event)
{
    QTreeWidget::paintEvent(event);
    if (topLevelItemCount() != 0 || m_emptyText.isEmpty())
        return;
    // Text is drawn on the viewport after the base class has painted it, or the base painting
    // would cover it.
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    p.drawText(viewport()->rect().adjusted(4, 4, -4, -4), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               m_emptyText);
}

std::uint32_t KeySlotList::readSlotInfo(std::uint8_t slot, EncKeySlotInfo& out) const
{
    // Clearing first means a failed read leaves no stale fields, just the slot number. NotFound is
    // the one result that marks the slot as empty.
    std::memset(&out, 0, sizeof out);
    out.slot = slot;
    SlotAnswer a;
    const std::uint32_t r = tokenCalls().getSlotInfo(m_serial, slot, a);
    if (r == code::NotFound) {
        out.empty = 1;
        return r;
    }
    if (r != 0)
        return r;
    std::memcpy(out.name, a.name, sizeof out.name);
    out.name[16] = u'\0';
    out.isDefault = a.isDefault;
    out.algorithm = a.algorithm;
    out.keyLength = a.keyLength;
    out.terminator = a.terminator;
    out.keySerialHigh = a.keySerialHigh;
    out.keySerialLow = a.keySerialLow;
    out.groupCode = a.groupCode;
    out.extraWord = a.extraWord;
    return 0;
}

void KeySlotList::refreshSlot(std::uint8_t slot)
{
    EncKeySlotInfo info;
    readSlotInfo(slot, info);
    // Slots count from 1 and rows from 0, so slot 1 is row 0.
    setSlotRow(slot - 1, info);
}

void KeySlotList::refreshAll()
{
    if (m_slots == 0)
        return;
    setUpdatesEnabled(false);
    // When the row count already fits, rows are updated in place, which keeps the selection and
    // scroll position. A rebuild would lose both.
    if (topLevelItemCount() == static_cast<int>(m_slots)) {
        for (std::uint32_t s = 1; s <= m_slots; ++s)
            refreshSlot(static_cast<std::uint8_t>(s));
    } else {
        clear();
        // Cleared together with the rows, because both are indexed by the same number.
        m_records.clear();
        for (std::uint32_t s = 1; s <= m_slots; ++s) {
            EncKeySlotInfo info;
            readSlotInfo(static_cast<std::uint8_t>(s), info);
            addSlotRow(info);
        }
    }
    fitColumns();
    setUpdatesEnabled(true);
    viewport()->update();
}

void KeySlotList::addSlotRow(const EncKeySlotInfo& info)
{
    // Item and record must both exist before setSlotRow runs, as it rejects a row that lacks
    // either.
    addTopLevelItem(new QTreeWidgetItem);
    m_records.push_back(info);
    setSlotRow(topLevelItemCount() - 1, info);
}

// The pointer refers into m_records: a refresh of that slot changes what it shows, and a rebuild
// in refreshAll invalidates it.
const EncKeySlotInfo* KeySlotList::record(int row) const
{
    if (row < 0 || row >= static_cast<int>(m_records.size()))
        return nullptr;
    return &m_records[static_cast<std::size_t>(row)];
}

void KeySlotList::setSlotRow(int row, const EncKeySlotInfo& info)
{
    QTreeWidgetItem* item = topLevelItem(row);
    // A negative row has no item, so the first test also keeps it from being used as an index
    // below.
    if (item == nullptr || row >= static_cast<int>(m_records.size())) {
        // A programming slip, not something the user can act on: leave a trace instead of a box.
        startupLogf(true, u"KeySlotList: no record for row %d.\n", row);
        return;
    }
    m_records[static_cast<std::size_t>(row)] = info;
    auto image = [this](int i) { return i < static_cast<int>(m_images.size()) ? m_images[i] : QIcon(); };
    // Without this flag editItem would not open an editor on the row.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setText(SlotColumn, QString::asprintf("%02d", info.slot));
    if (info.empty != 0) {
        item->setIcon(SlotColumn, image(kImageEmpty));
        item->setText(NameColumn, q(keyString(str::EmptySlot)));
        for (int c : {TypeColumn, LengthColumn, TerminatorColumn})
            item->setText(c, QStringLiteral("---"));
        // The row may have shown a key before, whose terminator icon would otherwise remain.
        item->setIcon(TerminatorColumn, QIcon());
    } else {
        item->setIcon(SlotColumn, image(info.isDefault != 0 ? kImageDefault : kImageUsed));
        item->setText(NameColumn, q(nameOf(info)));
        item->setText(TypeColumn, algorithmName(info.algorithm));
        item->setText(LengthColumn, QString::number(info.keyLength));
        item->setText(TerminatorColumn, QString::number(info.terminator));
        item->setIcon(TerminatorColumn, image(info.terminator != 0 ? kImageTerminator : kImageNoTerminator));
    }
    // Set on each refresh in both directions, so a key that stops being the default loses its bold
    // font.
    const bool bold = info.isDefault != 0;
    for (int c = 0; c < 5; ++c) {
        QFont f = font();
        f.setBold(bold);
        item->setFont(c, f);
    }
}

bool KeySlotList::isBold(int row) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item != nullptr && item->font(NameColumn).bold();
}

int KeySlotList::findDefaultRow() const
{
    for (std::size_t i = 0; i < m_records.size(); ++i)
        if (m_records[i].empty == 0 && m_records[i].isDefault != 0)
            return static_cast<int>(i);
    // No row has this number: topLevelItem returns null for it, so showing or selecting a missing
    // default does nothing.
    return -2;
}

void KeySlotList::showDefaultRow()
{
    if (QTreeWidgetItem* item = topLevelItem(findDefaultRow()))
        scrollToItem(item);
}

void KeySlotList::selectDefaultRow()
{
    selectRow(findDefaultRow());
}

int KeySlotList::selectedRow() const
{
    const QList<QTreeWidgetItem*> items = selectedItems();
    return items.isEmpty() ? -2 : indexOfTopLevelItem(items.front());
}

void KeySlotList::selectRow(int row)
{
    if (QTreeWidgetItem* item = topLevelItem(row)) {
        setCurrentItem(item);
        item->setSelected(true);
    }
}

// Compares exactly, including case, and covers all used slots, even the one being renamed.
// renameFromEdit therefore sorts out an unchanged name beforehand.
bool KeySlotList::nameExists(std::u16string_view name) const
{
    return std::any_of(m_records.begin(), m_records.end(),
                       [&](const EncKeySlotInfo& r) { return r.empty == 0 && nameOf(r) == name; });
}

void KeySlotList::editName(int row)
{
    if (QTreeWidgetItem* item = topLevelItem(row)) {
        setCurrentItem(item);
        editItem(item, NameColumn);
    }
}

// Checks run from cheap to costly: empty text, unchanged name, forbidden characters, duplicate,
// then the token itself. Both flags stay false when the name is unchanged or the token accepted
// it.
void KeySlotList::renameFromEdit(int row, const std::u16string& text, bool& refuse, bool& editAgain)
{
    refuse = false;
    editAgain = false;
    const EncKeySlotInfo* rec = record(row);
    if (rec == nullptr || text.empty()) {
        refuse = true;
        return;
    }
    const std::u16string current(nameOf(*rec));
    // Only the first 16 characters count. Leaving here also spares the user a duplicate warning
    // about the key's own name.
    if (text.substr(0, 16) == current.substr(0, 16))
        return;
    const std::u16string caption = Library::instance().applicationTitle();
    if (text.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) {
        ui::PromptService::messageBox(this, q(keyString(str::InvalidCharacters)), q(caption), ui::MB_OK);
        refuse = true;
        return;
    }
    if (nameExists(text)) {
        const int answer = ui::PromptService::messageBox(this, q(keyString(str::DuplicateName)), q(caption),
                                                         ui::MB_RETRYCANCEL | ui::MB_ICONQUESTION);
        if (answer == ui::IDRETRY) {
            editAgain = true;
            return;
        }
    }
    const std::uint8_t slot = rec->slot;
    const std::uint32_t r =
        tokenCalls().renameKey(m_serial, slot, text.c_str(), static_cast<std::uint32_t>(text.size()));
    if (r == 0) {
        // Read back from the token, so that the row and its record show what was actually stored.
        refreshSlot(slot);
        if (QTreeWidgetItem* item = topLevelItem(slot - 1))
            scrollToItem(item);
        return;
    }
    const std::u16string context = keyString(str::RenameFailed);
    ZxpFEApi_ZxpErr_DisplayErrorMsgs(ui::toHandle(this), r, tokenCalls().lastError(), context.c_str());
    refuse = true;
}

} // namespace zxp::feapi::keys
