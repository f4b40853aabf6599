/*
 * Shows the key slots of one key-file and lets the user generate, delete, rename and choose the
 * default key. Two lists replace placeholders in the template: an information row for the key-file
 * and the slot list, whose selection drives the property fields and buttons. Commands call the
 * token functions, then refresh the slots concerned and the properties. Work that should not run
 * inside a Qt handler, such as the first read or opening an editor, is posted as a WM_APP message.
 * Key-file events arrive the same way and either refresh the lists or close the dialog.
 */
#include "frontend-api/keydialogs/KeyManagerDialog.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QTimer>

namespace zxp::feapi::keys {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

// The two placeholders only reserve a place and are replaced in OnInitDialog. The control ids
// decide how layout() moves things on a resize, so a new control needs a look there too.
constexpr Control kControls[] = {
    {.id = KeyManagerDialog::Banner, .kind = ControlKind::Picture, .rect = {0, 0, 340, 30}},
    {.id = KeyManagerDialog::InfoList, .kind = ControlKind::Placeholder, .rect = {7, 36, 326, 14}},
    {.id = KeyManagerDialog::KeyList, .kind = ControlKind::Placeholder, .rect = {7, 56, 266, 110}},
    {.id = KeyManagerDialog::Generate, .kind = ControlKind::Button, .text = u"&Generate...", .rect = {280, 56, 53, 14}},
    {.id = KeyManagerDialog::Delete, .kind = ControlKind::Button, .text = u"&Delete...", .rect = {280, 74, 53, 14}},
    {.id = KeyManagerDialog::Rename, .kind = ControlKind::Button, .text = u"&Rename", .rect = {280, 92, 53, 14}},
    {.id = KeyManagerDialog::MakeDefault,
     .kind = ControlKind::Button,
     .text = u"&Make Default",
     .rect = {280, 110, 53, 14}},
    {.id = KeyManagerDialog::Hidden,
     .kind = ControlKind::Button,
     .rect = {280, 128, 53, 14},
     .flags = Hidden | Disabled},
    {.id = KeyManagerDialog::Close, .kind = ControlKind::Button, .text = u"&Close", .rect = {280, 152, 53, 14}},
    {.id = KeyManagerDialog::Properties,
     .kind = ControlKind::GroupBox,
     .text = u"Encryption Key Properties",
     .rect = {7, 170, 326, 38}},
    {.id = 1033, .kind = ControlKind::Static, .text = u"Serial Number:", .rect = {14, 181, 56, 8}},
    {.id = KeyManagerDialog::SerialValue, .kind = ControlKind::Static, .rect = {72, 181, 90, 8}},
    {.id = 1034, .kind = ControlKind::Static, .text = u"Type:", .rect = {170, 181, 50, 8}},
    {.id = KeyManagerDialog::TypeValue, .kind = ControlKind::Static, .rect = {222, 181, 100, 8}},
    {.id = 1035, .kind = ControlKind::Static, .text = u"Name:", .rect = {14, 194, 56, 8}},
    {.id = KeyManagerDialog::NameValue, .kind = ControlKind::Static, .rect = {72, 194, 90, 8}},
    {.id = 1036, .kind = ControlKind::Static, .text = u"Group Code:", .rect = {170, 194, 50, 8}},
    {.id = KeyManagerDialog::GroupValue, .kind = ControlKind::Static, .rect = {222, 194, 100, 8}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {0, 0, 1, 1}, .flags = Hidden},
};

constexpr DialogTemplate kTemplate{.id = 172,
                                   .caption = u"Zentrox+ Encryption Key Manager",
                                   .size = {340, 214},
                                   .controls = kControls,
                                   .style = DialogStyle::Resizable};

KeyManagerDialog::GenerateWizard realWizard()
{
    return [](QWidget* owner, std::uint32_t serial, std::uint8_t slot) {
        return runKeyGenerateWizard(owner, serial, slot);
    };
}

// One function object for the whole process, created on first use with the real wizard. It is
// returned by reference so that setGenerateWizard can replace it.
KeyManagerDialog::GenerateWizard& generateWizard()
{
    static KeyManagerDialog::GenerateWizard wizard = realWizard();
    return wizard;
}

// Pads to eight digits: 0x1A becomes "0000001A".
QString hex8(std::uint32_t v)
{
    return QString::asprintf("%08X", v);
}

// Hands the edited name to the list's rules instead of writing it into the cell.
class InfoNameDelegate : public QStyledItemDelegate
{
public:
    explicit InfoNameDelegate(TokenInfoList* list) : QStyledItemDelegate(list), m_list(list) {}
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line == nullptr)
            return;
        const std::u16string text = line->text().toStdU16String();
        QPointer<TokenInfoList> list = m_list;
        // Deferred to the event loop because a rename can open a message box, and the editor
        // should be closed by then. The text is copied since the editor will be gone, and the
        // timer is tied to the list so that it does not fire after the list's end.
        QTimer::singleShot(0, m_list, [list, text] {
            if (list)
                list->renameFromEdit(text);
        });
    }

private:
    TokenInfoList* m_list;
};

} // namespace

// ---- the key-file information row -----------------------------------------------------------------

TokenInfoList::TokenInfoList(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setHeaderHidden(true);
    setColumnCount(6);
    // Qt itself never starts an edit; editName() does, and that is where the permission is tested.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Column 1 holds the key-file's name, the one value that can be edited. The delegate has the
    // list as parent and is deleted with it.
    setItemDelegateForColumn(1, new InfoNameDelegate(this));
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int column) {
        if (column == 1)
            editName();
    });
}

// Adds the single row that the other methods fetch as item 0, so it is meant to run once and
// before refresh(). Labels stand in the even columns and values in the odd ones, with "unread"
// texts until the first successful refresh. The group code pair stays hidden until a code is
// found.
void TokenInfoList::init(std::uint32_t serial, bool renameAllowed)
{
    m_serial = serial;
    m_renameAllowed = renameAllowed;
    auto* row = new QTreeWidgetItem({qs(keyString(str::KeyFileNameLabel)), qs(keyString(str::KeyFileNameUnread)),
                                     qs(keyString(str::SerialLabel)), qs(keyString(str::SerialUnread)),
                                     qs(keyString(str::GroupCodeLabel)), qs(keyString(str::GroupCodeUnread))});
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    addTopLevelItem(row);
    setColumnHidden(4, true);
    setColumnHidden(5, true);
    fitColumns();
}

void TokenInfoList::fitColumns()
{
    // The labels take what their texts need; the values share the rest as planned.
    static constexpr int kFour[] = {0, 44, 0, 56, 0, 0};
    static constexpr int kSix[] = {0, 40, 0, 30, 0, 30};
    static constexpr int kPadding = 12;
    // Each table of percentages adds up to 100 over the visible value columns.
    const int* share = m_hasGroupCode ? kSix : kFour;
    const QTreeWidgetItem* row = topLevelItem(0);
    int labels = 0;
    for (int c = 0; c < 6; c += 2) {
        // A hidden label takes no width, so the group code pair costs nothing while it is hidden.
        const int w = row != nullptr && !isColumnHidden(c)
                          ? QFontMetrics(row->font(c)).horizontalAdvance(row->text(c)) + kPadding
                          : 0;
        setColumnWidth(c, w);
        labels += w;
    }
    // With a 400 pixel viewport and 150 for the labels, 250 remain: 110 and 140 without a group
    // code, or 100, 75 and 75 with one. The floor of 0 covers a viewport narrower than the labels.
    const int rest = std::max(0, viewport()->width() - labels);
    for (int c = 1; c < 6; c += 2)
        setColumnWidth(c, rest * share[c] / 100);
}

void TokenInfoList::refresh()
{
    char16_t name[17] = {};
    std::uint32_t hasCode = 0;
    std::uint32_t code = 0;
    TokenCalls& calls = tokenCalls();
    // Both reads have to succeed before anything changes; on a failure the row keeps what it
    // showed.
    if (calls.getTokenName(m_serial, name, 17) != 0 || calls.getTokenGroupCode(m_serial, &hasCode, &code) != 0)
        return;
    name[16] = u'\0';
    QTreeWidgetItem* row = topLevelItem(0);
    if (row == nullptr)
        return;
    row->setText(1, qs(name));
    row->setText(3, hex8(m_serial));
    m_hasGroupCode = hasCode != 0;
    setColumnHidden(4, !m_hasGroupCode);
    setColumnHidden(5, !m_hasGroupCode);
    if (m_hasGroupCode)
        row->setText(5, hex8(code));
    // The hidden columns and the texts may have changed, and the widths depend on both.
    fitColumns();
}

void TokenInfoList::editName()
{
    if (m_renameAllowed && topLevelItem(0) != nullptr)
        editItem(topLevelItem(0), 1);
}

void TokenInfoList::renameFromEdit(const std::u16string& text)
{
    const QTreeWidgetItem* row = topLevelItem(0);
    // An unchanged or empty name is dropped without a message, so leaving the editor untouched
    // writes nothing to the key-file.
    if (row == nullptr || text == row->text(1).toStdU16String() || text.empty())
        return;
    const QString caption = qs(Library::instance().applicationTitle());
    if (text.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) {
        PromptService::messageBox(this, qs(keyString(str::KeyFileInvalidCharacters)), caption, MB_OK);
        return;
    }
    const std::uint32_t r = tokenCalls().renameToken(m_serial, text.c_str(), static_cast<std::uint32_t>(text.size()));
    // A refused rename is reported; either way the name shown is the one the key-file has.
    if (r != 0)
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(toHandle(this), r, tokenCalls().lastError(), nullptr);
    refresh();
}

// ---- the manager ----------------------------------------------------------------------------------

KeyManagerDialog::KeyManagerDialog(std::uint32_t serial, QWidget* owner) : Dialog(kTemplate, owner), m_serial(serial) {}

KeyManagerDialog::~KeyManagerDialog()
{
    // Stops the event relay before the members and child widgets it leads to are destroyed.
    m_events.reset();
}

void KeyManagerDialog::setGenerateWizard(GenerateWizard wizard)
{
    // An empty function restores the real wizard, so callers that swapped it need not keep the old
    // one.
    generateWizard() = wizard ? std::move(wizard) : realWizard();
}

bool KeyManagerDialog::OnInitDialog()
{
    setWindowIcon(res::GraphicsAssets::instance().icon(145));
    m_keys = KeySlotList::createOverPlaceholder(*this, KeyList);
    auto* info = new TokenInfoList;
    // Without both lists the dialog cannot work, so it ends at once. The information list has not
    // been taken over by the dialog in either case and is deleted here.
    if (m_keys == nullptr || replaceControl(InfoList, info) == nullptr) {
        delete info;
        EndDialog(IDCANCEL);
        return true;
    }
    m_info = info;
    // Only NotFound ends the dialog here; with other results it still opens.
    if (m_keys->init(m_serial) == code::NotFound) {
        EndDialog(IDCANCEL);
        return true;
    }
    TokenCalls& calls = tokenCalls();
    // These calls answer with 0 for allowed, hence the comparisons.
    m_renameTokenAllowed = calls.canRenameToken(m_serial) == 0;
    m_createAllowed = calls.canCreateKeys(m_serial) == 0;
    // On an enterprise client, deleting and renaming keys follow the permission to create them;
    // elsewhere both are open.
    m_deleteAllowed = m_renameKeysAllowed = ZxpFEApi_IsEnterpriseClient() ? m_createAllowed : true;
    m_info->init(m_serial, m_renameTokenAllowed);
    setCoverBitmap(Banner, res::GraphicsAssets::instance().bitmap(182));
    // The starting size is also the smallest, so the growth that layout() computes does not go
    // below zero.
    setMinimumSize(size());
    m_startSize = size();
    // Recorded after the placeholders were replaced, so the map holds the places of the real
    // lists.
    m_startPlaces.clear();
    for (int id : controlIds())
        if (QWidget* w = item(id))
            m_startPlaces[id] = w->geometry();
    m_keys->onEditEnded = [this](int row, const std::u16string& text) {
        bool refuse = false;
        bool editAgain = false;
        m_keys->renameFromEdit(row, text, refuse, editAgain);
        // The editor that has just ended is still closing, so editing the same row again is posted
        // and not started here.
        if (editAgain)
            postMessage(WM_APP + 4, static_cast<WPARAM>(row), 1);
        else
            updateProperties();
    };
    connect(m_keys, &QTreeWidget::itemSelectionChanged, this, [this] { updateProperties(); });
    // A double click renames the key in an occupied slot and starts the wizard for an empty one.
    // The row is selected first because generate() works on the selection.
    connect(m_keys, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        const int row = m_keys->indexOfTopLevelItem(item);
        m_keys->selectRow(row);
        const EncKeySlotInfo* rec = m_keys->record(row);
        if (rec != nullptr && rec->empty == 0)
            postMessage(WM_APP + 4, static_cast<WPARAM>(row), 1);
        else if (rec != nullptr)
            generate();
    });
    m_keys->installEventFilter(this);
    m_info->installEventFilter(this);
    m_events = relayTokenEvents(*this);
    // The first read of the key-file waits for this message, after initialisation has returned.
    postMessage(WM_APP + 1);
    return true;
}

void KeyManagerDialog::OnDestroy()
{
    m_events.reset();
}

// Adds keyboard commands to both lists: F2 to edit and F5 to re-read, plus Delete on the slot
// list. The event is still passed on, so the lists keep their own key handling.
bool KeyManagerDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyRelease) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (watched == m_keys) {
            if (key == Qt::Key_Delete)
                deleteKey();
            else if (key == Qt::Key_F2)
                OnCommand(Rename, Notification::Clicked);
            else if (key == Qt::Key_F5) {
                m_keys->refreshAll();
                m_info->refresh();
            }
        } else if (watched == m_info) {
            if (key == Qt::Key_F2 && m_renameTokenAllowed)
                postMessage(WM_APP + 5, 0, 1);
            else if (key == Qt::Key_F5)
                m_info->refresh();
        }
    }
    return Dialog::eventFilter(watched, event);
}

void KeyManagerDialog::resizeEvent(QResizeEvent* event)
{
    Dialog::resizeEvent(event);
    // Size changes before the dialog is shown belong to its set-up and leave the recorded places
    // as they are.
    if (isVisible())
        layout();
}

// Works from the recorded starting places and not the current ones, so repeated resizes do not add
// up errors. For a dialog grown by 60 across and 40 down, the slot list gains both, the buttons
// move 60 right, and the properties box moves 40 down and widens by 60.
void KeyManagerDialog::layout()
{
    if (!windowExists() || m_startPlaces.empty())
        return;
    // Every gap to the right and bottom edges stays as the template has it.
    const int dx = width() - m_startSize.width();
    const int dy = height() - m_startSize.height();
    setUpdatesEnabled(false);
    for (const auto& [id, start] : m_startPlaces) {
        QWidget* w = item(id);
        if (w == nullptr)
            continue;
        QRect r = start;
        switch (id) {
        case Banner:
        case InfoList:
            r.setWidth(start.width() + dx);
            break;
        case KeyList:
            r.setSize(start.size() + QSize(dx, dy));
            break;
        case Properties:
            r.setWidth(start.width() + dx);
            r.moveTop(start.top() + dy);
            break;
        case Generate:
        case Delete:
        case Rename:
        case MakeDefault:
        // Inside the class this name is the button's id, not the control flag that the template
        // uses.
        case Hidden:
        case Close:
            r.moveLeft(start.left() + dx);
            break;
        default:
            // Takes the property labels and values as one run of ids from 1033 to GroupValue. A
            // control with an id outside the run and without a case of its own stays where it
            // started.
            if (id >= 1033 && id <= GroupValue)
                r.moveTop(start.top() + dy);
            break;
        }
        w->setGeometry(r);
    }
    // The column widths are shares of the viewport, which has just changed.
    if (m_info != nullptr)
        m_info->fitColumns();
    setUpdatesEnabled(true);
}

// Brings fields and buttons in line with the selected row. No selection and an empty slot look
// alike in the fields, but only a real empty row can enable Generate.
void KeyManagerDialog::updateProperties()
{
    if (m_keys == nullptr)
        return;
    const int row = m_keys->selectedRow();
    const EncKeySlotInfo* rec = m_keys->record(row);
    QString name = qs(keyString(str::NoKeyName));
    if (rec == nullptr || rec->empty != 0) {
        setItemText(SerialValue, QStringLiteral("000000000000"));
        setItemText(TypeValue, QStringLiteral("----"));
        setItemText(GroupValue, QStringLiteral("00000000"));
        enableItem(Generate, rec != nullptr && m_createAllowed);
        for (int id : {int(Delete), int(Rename), int(MakeDefault)})
            enableItem(id, false);
    } else {
        name = qs(std::u16string(rec->name));
        // Twelve digits, eight for the high part and four for the low: 0x12 and 0x34 give
        // "000000120034".
        setItemText(SerialValue, QString::asprintf("%08X%04X", rec->keySerialHigh, rec->keySerialLow));
        char16_t type[64] = {};
        setItemText(TypeValue,
                    ZxpFEApi_GetAlgorithmForIDW(rec->algorithm, type, 64) ? qs(type) : QStringLiteral("???"));
        setItemText(GroupValue, hex8(rec->groupCode));
        // Off for the key that is already the default.
        enableItem(MakeDefault, rec->isDefault == 0);
        enableItem(Generate, false);
        enableItem(Rename, m_renameKeysAllowed);
        enableItem(Delete, m_deleteAllowed);
    }
    setItemText(NameValue, name);
}

void KeyManagerDialog::generate()
{
    const int row = m_keys->selectedRow();
    // Double clicks come here without passing the button, so the permission is tested again.
    // Whether the slot is free is left to the wizard's own check.
    if (row < 0 || !m_createAllowed)
        return;
    if (generateWizard()) {
        // While this is set, a removed or logged-out key-file makes OnMessage ask the wizard to
        // close instead of ending this dialog beneath it.
        m_inWizard = true;
        // Rows count from 0 and slots from 1, so row 0 is slot 1.
        const std::uint32_t r = generateWizard()(this, m_serial, static_cast<std::uint8_t>(row + 1));
        m_inWizard = false;
        if (r == 0) {
            m_keys->refreshSlot(static_cast<std::uint8_t>(row + 1));
            updateProperties();
        }
    }
    // The key-file went away while the wizard was open. The dialog ends only now, when the nested
    // modal call has returned.
    if (m_closeWhenWizardReturns)
        EndDialog(IDCANCEL);
}

void KeyManagerDialog::deleteKey()
{
    // The Delete key reaches here too, so the permission is checked here and not only on the button.
    if (!m_deleteAllowed)
        return;
    const int row = m_keys->selectedRow();
    const EncKeySlotInfo* rec = m_keys->record(row);
    if (rec == nullptr || rec->empty != 0)
        return;
    // A copy, because key-file events handled while the question is open can refresh the list and
    // change the record behind the pointer.
    const EncKeySlotInfo key = *rec;
    TokenCalls& calls = tokenCalls();
    std::uint8_t defaultSlot = 0;
    // Asked before the deletion, to know afterwards whether the deleted key was the default. If
    // the answer cannot be had, nothing is deleted.
    if (calls.getDefaultKey(m_serial, &defaultSlot) != 0)
        return;
    const QString caption = qs(Library::instance().applicationTitle());
    const QString question = qs(res::formatText(keyString(str::DeleteQuestion), {static_cast<int>(key.slot)}));
    if (PromptService::messageBox(this, question, caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    // The key is named by its serial number, not its slot, so the key the user was asked about is
    // the one deleted.
    const std::uint32_t r = calls.deleteKey(m_serial, key.keySerialHigh, key.keySerialLow);
    if (r != 0) {
        const std::u16string text = res::formatText(keyString(str::DeleteFailed), {static_cast<int>(key.slot)});
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(toHandle(this), r, 0, text.c_str());
        return;
    }
    m_keys->refreshSlot(key.slot);
    if (defaultSlot == key.slot) {
        std::uint32_t count = 0;
        if (calls.getNumEncryptionKeys(m_serial, &count) == 0) {
            // The last slot is never made the default, as the single-key rule never looks at it.
            for (std::uint32_t s = 1; s + 1 <= count && s < 256; ++s) {
                SlotAnswer ignored;
                if (calls.getSlotInfo(m_serial, static_cast<std::uint8_t>(s), ignored) != 0)
                    continue;
                if (calls.setDefaultKey(m_serial, static_cast<std::uint8_t>(s)) == 0)
                    m_keys->refreshSlot(static_cast<std::uint8_t>(s));
                break;
            }
        }
    }
    updateProperties();
}

void KeyManagerDialog::makeDefault()
{
    const int row = m_keys->selectedRow();
    const EncKeySlotInfo* rec = m_keys->record(row);
    if (rec == nullptr || rec->empty != 0)
        return;
    // Kept by value, as the refreshes below may rewrite the record.
    const std::uint8_t slot = rec->slot;
    TokenCalls& calls = tokenCalls();
    std::uint8_t old = 0;
    // Not knowing the old default does not stop the change; it only means that its row cannot be
    // refreshed.
    const bool known = calls.getDefaultKey(m_serial, &old) == 0;
    const std::uint32_t r = calls.setDefaultKey(m_serial, slot);
    if (r != 0) {
        const std::u16string text =
            res::formatText(u"An error ocurred making the Encryption Key in slot %02d the default.", {int(slot)});
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(toHandle(this), r, calls.lastError(), text.c_str());
        return;
    }
    // The former default's row is re-read as well, or two rows would appear as the default.
    if (known && old != 0)
        m_keys->refreshSlot(old);
    m_keys->refreshSlot(slot);
    if (QTreeWidgetItem* item = m_keys->topLevelItem(slot - 1))
        m_keys->scrollToItem(item);
    updateProperties();
}

void KeyManagerDialog::OnCommand(int id, Notification code)
{
    if (code == Notification::Clicked) {
        switch (id) {
        case Generate:
            generate();
            return;
        case Delete:
            deleteKey();
            return;
        case Rename:
            // Takes the same posted route as F2 and a double click, so the rename permission is
            // tested in one place, in OnMessage.
            postMessage(WM_APP + 4, static_cast<WPARAM>(m_keys->selectedRow()), 1);
            return;
        case MakeDefault:
            makeDefault();
            return;
        case Close:
            EndDialog(IDOK);
            return;
        default:
            break;
        }
    }
    Dialog::OnCommand(id, code);
}

LRESULT KeyManagerDialog::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_APP + 1:
        // Called before and after the reads: the slots are filled in between, and showing the
        // default row can change the selection.
        updateProperties();
        m_keys->refreshAll();
        m_keys->showDefaultRow();
        m_info->refresh();
        m_keys->setFocus();
        updateProperties();
        return 0;
    case WM_APP + 4:
        // The common gate for the Rename button, F2, double clicks and an edit that has to be
        // repeated.
        if (m_renameKeysAllowed)
            m_keys->editName(static_cast<int>(wParam));
        return 0;
    case WM_APP + 5:
        m_info->editName();
        return 0;
    case WM_APP + 2: {
        const auto event = static_cast<std::uint32_t>(lParam);
        // The serial decides only whether the dialog closes. The refreshing events below lead to a
        // re-read of this dialog's own key-file whichever serial they carry.
        const bool ours = static_cast<std::uint32_t>(wParam) == m_serial;
        if (ours && (event == kEventRemoved || event == kEventLoggedOut)) {
            if (m_inWizard) {
                // The wizard closes now, or after the message it shows; this dialog follows it.
                KeyGenWizard::RequestClose();
                m_closeWhenWizardReturns = true;
            } else
                EndDialog(IDCANCEL);
        } else if (event == kEventKeysChanged) {
            m_keys->refreshAll();
            m_info->refresh();
            updateProperties();
        } else if (event == kEventChanged) {
            // This event touches the information row alone, so the slots are not read again.
            m_info->refresh();
        } else if (event == kEventKeyRenamed) {
            m_keys->refreshAll();
            updateProperties();
        }
        return 0;
    }
    default:
        return Dialog::OnMessage(message, wParam, lParam);
    }
}

std::uint32_t runKeyManager(QWidget* owner, std::uint32_t serial)
{
    // Tested before the dialog is built, so a refusal shows no window. Once the dialog has run,
    // the result is 0 however it was closed.
    if (ZxpFEApi_Policy_TestFlagsAbsolute(serial, 0x400))
        return code::Refused; // 0xC01C0005: refused by policy
    KeyManagerDialog dlg(serial, owner);
    dlg.DoModal();
    return 0;
}

} // namespace zxp::feapi::keys

extern "C" std::uint32_t ZxpFEApi_KeyManager(WindowHandle owner, std::uint32_t serial)
{
    // As a C entry point it must not let an exception out, so failures in building or running the
    // dialog come back as GeneralFailure.
    try {
        return zxp::feapi::keys::runKeyManager(zxp::ui::widgetFromHandle(owner), serial);
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}
