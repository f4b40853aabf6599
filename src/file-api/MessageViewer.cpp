/*
 * Shows decrypted text in a modal dialog and removes it from the caller's string on the way.
 * showMessageViewer checks for a user interface, then builds and runs the dialog on the GUI
 * thread. OnInitDialog puts the text into a scroll-only edit control, wipes the string and
 * measures the layout that resizeEvent later keeps. The font comes from the current user's
 * registry settings, with a default for whatever cannot be read.
 */
#include "file-api/MessageViewer.h"

#include "file-api/GuiThread.h"
#include "file-api/Resources.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/Registry.h"
#include "ui/Dialog.h"
#include "ui/QtText.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>

namespace zxp::maf {

namespace {

using namespace zxp::ui;

// The text entry only reserves a rectangle and an id; OnInitDialog puts a ViewerText in its place.
constexpr Control kViewerControls[] = {
    {.id = kViewerTextId, .kind = ControlKind::Placeholder, .rect = {7, 7, 306, 164}},
    {.id = kViewerHideCheckId,
     .kind = ControlKind::CheckBox,
     .text = u"Hide Window When Focus Lost?",
     .rect = {7, 178, 150, 10},
     .flags = ControlFlag::Hidden | ControlFlag::Disabled},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {263, 176, 50, 14}},
};

const DialogTemplate& viewerTemplate()
{
    // Built once on first use, so the addresses of the resource module and of the static control
    // array stay valid for every dialog made from it.
    static const DialogTemplate t{.id = kViewerDialogId,
                                  .caption = u"Zentrox+ Message Viewer",
                                  .size = {320, 197},
                                  .controls = kViewerControls,
                                  .module = &mafResources(),
                                  .style = DialogStyle::Resizable};
    return t;
}

// Reads and scrolls; takes no selection, no clipboard, no edits, no drops, no context menu.
class ViewerText final : public QPlainTextEdit
{
public:
    ViewerText()
    {
        setReadOnly(true);
        // Has to follow setReadOnly(), which sets the interaction flags itself and would make the
        // text selectable with the mouse again.
        setTextInteractionFlags(Qt::NoTextInteraction);
        setContextMenuPolicy(Qt::NoContextMenu);
        setAcceptDrops(false);
        setUndoRedoEnabled(false);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // With text interaction off, the keys drive the vertical scroll bar directly. The base class
    // handler is not called, so no key reaches the editor's own shortcuts from here.
    void keyPressEvent(QKeyEvent* e) override
    {
        QScrollBar* v = verticalScrollBar();
        switch (e->key()) {
        case Qt::Key_Up:
            v->triggerAction(QAbstractSlider::SliderSingleStepSub);
            return;
        case Qt::Key_Down:
            v->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            return;
        case Qt::Key_PageUp:
            v->triggerAction(QAbstractSlider::SliderPageStepSub);
            return;
        case Qt::Key_PageDown:
            v->triggerAction(QAbstractSlider::SliderPageStepAdd);
            return;
        case Qt::Key_Home:
            v->triggerAction(QAbstractSlider::SliderToMinimum);
            return;
        case Qt::Key_End:
            v->triggerAction(QAbstractSlider::SliderToMaximum);
            return;
        default:
            // Enter and Escape reach the dialog; everything else is swallowed.
            if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape)
                e->ignore();
            else
                e->accept();
            return;
        }
    }
    // Composed input arrives here and not as key presses; accepting it without calling the base
    // class drops it.
    void inputMethodEvent(QInputMethodEvent* e) override { e->accept(); }
    void dragEnterEvent(QDragEnterEvent* e) override { e->ignore(); }
    void dropEvent(QDropEvent* e) override { e->ignore(); }
};

// Keeps a reference to the caller's string, which must outlive the dialog and is empty once
// OnInitDialog has run.
class MessageViewerDialog final : public Dialog
{
public:
    MessageViewerDialog(QWidget* owner, std::u16string& text) : Dialog(viewerTemplate(), owner), m_text(text) {}

    bool OnInitDialog() override
    {
        auto* view = new ViewerText;
        replaceControl(kViewerTextId, view);
        view->setFont(viewerFont());
        view->setPlainText(qs(m_text));
        // Runs after the view has been given the text and before clear(), since the byte count
        // comes from size(): 100 characters make 200 bytes, but after clear() it would be 0.
        secureWipe(m_text.data(), m_text.size() * sizeof(char16_t));
        m_text.clear();
        // The user may shrink the window to two thirds of its first size; the text and the OK
        // button keep their margins.
        const QSize initial = size();
        setMinimumSize(initial.width() * 2 / 3, initial.height() * 2 / 3);
        // right() and bottom() name the last pixel inside the view, hence the extra 1. With a
        // window 320 wide and a view at x 7, 306 wide, right() is 312 and the right margin is 320
        // - 312 - 1 = 7.
        m_textMargins = QMargins(view->x(), view->y(), initial.width() - view->geometry().right() - 1,
                                 initial.height() - view->geometry().bottom() - 1);
        if (QWidget* ok = item(IDOK))
            m_okFromCorner = QPoint(initial.width() - ok->x(), initial.height() - ok->y());
        view->setFocus();
        return true;
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        Dialog::resizeEvent(e);
        if (!windowExists())
            return;
        // The margins and the corner offset are zero until OnInitDialog measures them; used before
        // that, they would stretch the text over the whole window and push OK outside it.
        const QSize s = e->size();
        if (QWidget* view = item(kViewerTextId))
            view->setGeometry(m_textMargins.left(), m_textMargins.top(),
                              s.width() - m_textMargins.left() - m_textMargins.right(),
                              s.height() - m_textMargins.top() - m_textMargins.bottom());
        if (QWidget* ok = item(IDOK))
            ok->move(s.width() - m_okFromCorner.x(), s.height() - m_okFromCorner.y());
    }

private:
    std::u16string& m_text;
    QMargins m_textMargins;
    QPoint m_okFromCorner;
};

// Gives a value only if it exists, is a REG_DWORD and filled exactly four bytes; otherwise
// nullopt, so that the caller's value_or() keeps its default.
std::optional<std::uint32_t> readDword(win::HKEY key, const char16_t* name)
{
    win::DWORD type = 0;
    win::DWORD value = 0;
    win::DWORD size = sizeof value;
    if (win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size) !=
            win::ERROR_SUCCESS ||
        type != win::REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

} // namespace

QFont viewerFont()
{
    std::uint32_t height = 14;
    std::uint32_t pitch = 1;
    QString face = QStringLiteral("Courier New");
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Outlook", 0, win::KEY_READ, &key) ==
        win::ERROR_SUCCESS) {
        height = readDword(key, u"fSize").value_or(height);
        pitch = readDword(key, u"fPitch").value_or(pitch);
        // At most 32 bytes, as the settings page writes it.
        char16_t name[16] = {};
        win::DWORD type = 0;
        win::DWORD size = sizeof name;
        if (win::RegQueryValueExW(key, u"fName", nullptr, &type, reinterpret_cast<win::BYTE*>(name), &size) ==
                win::ERROR_SUCCESS &&
            type == win::REG_SZ) {
            // The size comes back in bytes and may count the terminator. "Arial" stored with its
            // terminator gives 12 bytes, so 6 units, cut to 5 at the nul. The view is bounded by
            // the size, so a name without a terminator is not read past its end.
            std::u16string_view value(name, size / sizeof(char16_t));
            if (const auto nul = value.find(u'\0'); nul != std::u16string_view::npos)
                value = value.substr(0, nul);
            if (!value.empty())
                face = qs(value);
        }
        win::RegCloseKey(key);
    }
    QFont font(face);
    // A height of 0 or an absurd one would make the text unreadable: the default then.
    font.setPixelSize(height >= 4 && height <= 200 ? static_cast<int>(height) : 14);
    // Pitch and family byte: 1 is fixed pitch.
    if ((pitch & 0x3) == 1) {
        // Only the low two bits count: 0x31 gives 1 and is fixed pitch, 0x22 gives 2 and is not.
        // The style hint steers Qt to a typewriter face when the named one is not installed.
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
    }
    return font;
}

bool showMessageViewer(WindowHandle owner, std::u16string& text)
{
    if (!haveUserInterface()) {
        // No user interface to show it in; the text goes nowhere else.
        secureWipe(text.data(), text.size() * sizeof(char16_t));
        text.clear();
        return false;
    }
    // Capturing by reference works because runOnGuiThread returns only after the call has run. The
    // dialog's own result is not passed on.
    runOnGuiThread([&] {
        MessageViewerDialog dialog(ui::widgetFromHandle(owner), text);
        dialog.DoModal();
    });
    return true;
}

} // namespace zxp::maf
