#pragma once
// What every dialog and property page of the kit shares: the controls of its template addressed
// by the system's control ids, the command handler that their notifications reach, private
// messages (posted = queued, sent = direct), timers by id and the texts of the dialog's module.
#include "platform/SecureBuffer.h"
#include "ui/DialogTemplate.h"
#include "ui/UiConstants.h"

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class QButtonGroup;
class QTimer;

namespace zxp::ui {

// What happened to a control (the notification codes of WM_COMMAND and WM_NOTIFY in one set).
enum class Notification
{
    Clicked,          // button, check box, radio button, hyperlink (user action only)
    Changed,          // edit text changed, also when set by the program, as EN_CHANGE is
    SelectionChanged, // combo box, list box (user action only); list view and tree (any change)
    DoubleClicked,    // list box, list view, tree
    ItemChanged,      // list view row changed (check box of a row toggled, text edited)
};

class ControlHost
{
public:
    virtual ~ControlHost();
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // The widget that holds the controls (the dialog or the page itself).
    QWidget* hostWidget() const { return m_host; }
    const DialogTemplate& dialogTemplate() const { return m_template; }
    std::uint32_t resourceId() const { return m_template.id; }
    // True from the start of OnInitDialog to the end of the dialog: the time in which the
    // system's window exists. Posted messages, timers and notifications reach the handlers only then.
    bool windowExists() const { return m_exists; }

    // ---- controls by id ----
    // The control with this id (GetDlgItem); null when the template has none.
    QWidget* item(int id) const;
    template <typename T> T* control(int id) const { return dynamic_cast<T*>(item(id)); }
    std::vector<int> controlIds() const;

    void enableItem(int id, bool enable = true);
    bool isItemEnabled(int id) const;
    void showItem(int id, bool show = true);
    // Not hidden by the program; independent of whether the window is on screen yet.
    bool isItemShown(int id) const;
    // Window text: label, button, edit text, the selected entry of a combo or list box.
    QString itemText(int id) const;
    void setItemText(int id, const QString& text);
    int itemInt(int id, bool* ok = nullptr) const;
    void setItemInt(int id, int value);
    int checkState(int id) const; // BST_ values; BST_UNCHECKED for anything that is no check box or radio
    void setCheckState(int id, int state);
    bool isChecked(int id) const { return checkState(id) == BST_CHECKED; }
    // Checks `checkId` and unchecks every other radio button with an id in [firstId, lastId].
    void checkRadioButton(int firstId, int lastId, int checkId);
    void setFocusTo(int id);
    void setLimit(int id, int characters);
    // Password edits: true shows bullets, false shows the typing.
    void setPasswordHidden(int id, bool hidden);
    void setItemFont(int id, const QFont& font);

    // ---- combo and list boxes (entries with 64-bit item data) ----
    // Adds an entry (at its sorted place for Sorted boxes); its index, or CB_ERR.
    int addString(int id, const QString& text, std::uint64_t data = 0);
    int insertString(int id, int index, const QString& text, std::uint64_t data = 0);
    void deleteString(int id, int index);
    void resetContent(int id);
    int count(int id) const;
    // Selected index, CB_ERR (= LB_ERR) when none. setCurSel(id, -1) clears the selection.
    int curSel(int id) const;
    void setCurSel(int id, int index);
    QString entryText(int id, int index) const;
    // Item data of an entry; CB_ERR as an unsigned value when the index is invalid, as the system does.
    std::uint64_t itemData(int id, int index) const;
    void setItemData(int id, int index, std::uint64_t data);
    int findStringExact(int id, const QString& text) const; // case-insensitive; CB_ERR when none

    // ---- progress bars and pictures ----
    void setProgressRange(int id, int low, int high);
    void setProgressPos(int id, int pos);
    int progressPos(int id) const;
    // A picture larger than the control is shrunk to fit it, keeping its proportions.
    void setBitmap(int id, const QImage& image);
    // A picture that fills its control whatever their shapes (a banner band, a side picture):
    // scaled, proportions kept, until it covers the control, and cut evenly at the sides that
    // stick out; `anchor` keeps that edge of the picture (Qt::AlignTop: its top row stays).
    void setCoverBitmap(int id, const QImage& image, Qt::Alignment anchor = Qt::AlignCenter);
    void setIcon(int id, const QIcon& icon, QSize size = {32, 32});

    // ---- secrets ----
    // The text of an edit as UTF-8 in a wiped buffer; the edit is emptied and the storage that
    // held the text is overwritten. Qt may keep no further copy we can reach, so this is the best
    // the toolkit allows; no other copy is made on the way.
    SecureBuffer takeSecretText(int id);
    // Empties an edit the same way, dropping the text.
    void wipeText(int id) { (void)takeSecretText(id); }

    // Puts a widget of the dialog's own in place of a control (placeholders, custom lists): it
    // gets the control's id, geometry, visibility and enabled state; the old control is deleted.
    QWidget* replaceControl(int id, QWidget* replacement);
    // The pixel rectangle of a rectangle in dialog units, for this dialog's font.
    QRect mapDialogRect(const DluRect& r) const;
    QSize baseUnits() const;

    // ---- texts ----
    // A numbered text of the dialog's module (satellite, else built-in; empty when missing).
    QString loadString(std::uint32_t id) const;

    // ---- messages, deferred calls and timers ----
    // Queues a message to this window (PostMessage): OnMessage runs later in the event loop, in
    // the order of posting. False when the window does not exist.
    bool postMessage(std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Runs OnMessage now (SendMessage).
    LRESULT sendMessage(std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues a call, like a posted message without a number.
    bool post(std::function<void()> call);
    // Handler of a message for the default OnMessage (the message map).
    void onMessage(std::uint32_t message, std::function<LRESULT(WPARAM, LPARAM)> handler);

    // Starts or restarts timer `id` (SetTimer); OnTimer(id) runs every `milliseconds`.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);
    bool hasTimer(int id) const;
    int timerInterval(int id) const; // -1 when there is no such timer
    // Test seam: one tick of an active timer now, without waiting; false when the timer is not set.
    bool fireTimer(int id);

    // ---- handlers (the system's names) ----
    // Runs when the window is created, before it shows. The result keeps the system's signature:
    // the first control takes the focus unless the dialog gave it to another (setFocusTo).
    virtual bool OnInitDialog() { return true; }
    virtual void OnCommand(int id, Notification code);
    // Default: the handler registered with onMessage, else 0.
    virtual LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam);
    virtual void OnTimer(int id) { (void)id; }
    // Runs when the window goes away, while the controls still exist.
    virtual void OnDestroy() {}

protected:
    ControlHost(const DialogTemplate& t, QWidget* host);

    // Creates the template's controls on the host (deleting earlier ones).
    void buildControls();
    // Registers a control the host made itself (the buttons of a property sheet).
    void registerControl(int id, ControlKind kind, QWidget* widget, unsigned flags = 0);
    // The window begins and ends (see windowExists).
    void beginWindow();
    void endWindow();
    // Notification from a control; dropped unless the window exists.
    void notify(int id, Notification code);

private:
    friend class HostDispatcher;
    struct Entry
    {
        int id;
        ControlKind kind;
        unsigned flags;
        QPointer<QWidget> widget;
    };
    const Entry* entry(int id) const;
    QWidget* createControl(const Control& c, QWidget* parent);
    void connectNotifications(const Entry& e);
    void layoutFlow();

    DialogTemplate m_template;
    QWidget* m_host;
    QObject* m_dispatcher;
    std::vector<Entry> m_entries;
    std::vector<QButtonGroup*> m_radioGroups;
    std::map<int, QTimer*> m_timers;
    std::map<std::uint32_t, std::function<LRESULT(WPARAM, LPARAM)>> m_handlers;
    bool m_exists = false;
    int m_quiet = 0;           // >0 while the kit itself changes a selection (no notification)
    unsigned m_generation = 0; // posted messages of an earlier window are dropped
};

// Empties a string that held a secret, overwriting its storage where no other copy shares it
// (overwriting shared storage would only make another copy).
void wipeString(QString& s);

// The kit's host behind a widget (a dialog or a page), or null.
ControlHost* hostOf(QWidget* widget);
// The control id of a widget made by the kit, or IDC_STATIC.
int controlIdOf(const QWidget* widget);
// A control of any kit window below `root` by its id: tests find controls this way.
QWidget* findControl(QWidget* root, int id);

} // namespace zxp::ui
