// The extension's own windows, offscreen: the viewer keeps its text to itself (no selection,
// clipboard, context menu, drag or accessible text) but scrolls; the warning dialog's modes and
// the setting its box clears; the about box; the properties page for each kind of message.
#include "ExtensionFixture.h"

#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "platform/registry/Registry.h"
#include "ui/ControlHost.h"
#include "ui/Dialog.h"
#include "ui/DialogTesting.h"
#include "ui/PropertySheet.h"
#include "ui/SealedTextView.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

using namespace zxp::exch;
using namespace zxp::exch::testing;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

using ExtensionDialogsTest = ExtensionTest;

// Both events live on the stack: sendEvent delivers synchronously and does not take ownership, so
// each has been handled by the time the call returns. The press comes before the release, as from
// a real keyboard.
void key(QWidget* w, int k, Qt::KeyboardModifiers m)
{
    QKeyEvent press(QEvent::KeyPress, k, m);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, k, m);
    QApplication::sendEvent(w, &release);
}

// Takes a point in the widget's own coordinates and works out the screen position the event also
// needs. Callers pass a scroll area's viewport, since that is the widget which receives mouse
// input there.
void mouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, QPoint at)
{
    // The held-button set describes the state after the event, so a release reports no button
    // held, while a press or a move reports the given one. Without the button in a move, the
    // sequence would look like hovering and not like a drag.
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Writes the font into the extension's settings key, where the viewer looks for it, so it must run
// before the dialog is created. The string's length is given in bytes with its terminator: "DejaVu
// Sans" has 11 characters, so (11 + 1) * 2 = 24.
void setViewerFont(const std::u16string& face, std::uint32_t size)
{
    namespace win = zxp::win;
    win::HKEY key = nullptr;
    // An ASSERT here returns from this helper only. The calling test goes on and would then fail
    // at its own font checks.
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, std::u16string(kOutlookSettingsKey).c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    (void)win::RegSetValueExW(key, u"fName", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(face.c_str()),
                              static_cast<win::DWORD>((face.size() + 1) * 2));
    (void)win::RegSetValueExW(key, u"fSize", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&size), 4);
    win::RegCloseKey(key);
}

// ShowExtensionDialog blocks until the dialog closes, so every check on the open window sits in a
// callback handed to whenModal beforehand. The callback ends by pressing OK, which lets the
// blocked call return.
TEST_F(ExtensionDialogsTest, ViewerShowsButGivesNothingAway)
{
    setViewerFont(u"DejaVu Sans", 10);
    std::u16string text;
    // Two hundred lines are far more than the window shows at once. The scroll bar therefore has a
    // range, and the wheel check below can see it move.
    for (int i = 0; i < 200; ++i)
        text += u"Secret line " + zxp::platform::toUtf16Lossy(std::to_string(i)) + u"\r\n";
    // A known value goes on the clipboard first. An unchanged "before" then shows that no copy
    // took place, not even one of an empty selection, which an empty clipboard could not tell
    // apart.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // Set near the end of the callback. A failed ASSERT inside the lambda leaves only the lambda,
    // and a callback that never ran would report nothing, so the flag is tested after the dialog
    // returns.
    bool checked = false;
    whenModal([&](QWidget* modal) {
        auto* view = modal->findChild<zxp::ui::SealedTextView*>();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->font().pixelSize(), 10);
        EXPECT_EQ(view->font().family(), QStringLiteral("DejaVu Sans"));
        // Select all, copy, right-click and drag: nothing reaches the clipboard or opens a menu.
        view->setFocus();
        // Select all must come before the two copy shortcuts, Ctrl+C and Ctrl+Insert. With nothing
        // selected, a copy would do nothing even in an ordinary text view.
        key(view, Qt::Key_A, Qt::ControlModifier);
        key(view, Qt::Key_C, Qt::ControlModifier);
        key(view, Qt::Key_Insert, Qt::ControlModifier);
        mouse(view->viewport(), QEvent::MouseButtonPress, Qt::RightButton, QPoint(20, 20));
        mouse(view->viewport(), QEvent::MouseButtonRelease, Qt::RightButton, QPoint(20, 20));
        // A right click sent by hand does not make Qt produce the context menu event that the
        // window system would normally cause, so it is sent separately.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 20), view->viewport()->mapToGlobal(QPoint(20, 20)));
        QApplication::sendEvent(view->viewport(), &menu);
        // Press, move and release form one left-button drag across several lines, which in an
        // ordinary text view would select text.
        mouse(view->viewport(), QEvent::MouseButtonPress, Qt::LeftButton, QPoint(5, 5));
        mouse(view->viewport(), QEvent::MouseMove, Qt::LeftButton, QPoint(200, 150));
        mouse(view->viewport(), QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(200, 150));
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_FALSE(view->acceptDrops());
        // An invalid variant means that an input method asking for the text around the cursor is
        // given nothing.
        EXPECT_FALSE(view->inputMethodQuery(Qt::ImSurroundingText).isValid());
        // Accessibility sees a name, never the text.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view);
        ASSERT_NE(a, nullptr);
        // Without a text interface, assistive tools cannot read by character or line. The value
        // and the name are checked separately because they are other ways for the text to get out.
        EXPECT_EQ(a->textInterface(), nullptr);
        EXPECT_FALSE(a->text(QAccessible::Value).contains(QStringLiteral("Secret")));
        EXPECT_FALSE(a->text(QAccessible::Name).contains(QStringLiteral("Secret")));
        // The wheel scrolls.
        const int before = view->verticalScrollBar()->value();
        // An angle delta of -120 is one wheel notch towards the user, which scrolls down and so
        // raises the scroll bar's value. The pixel delta is left null, as for a plain mouse wheel.
        QWheelEvent wheel(QPointF(50, 50), view->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
        EXPECT_GT(view->verticalScrollBar()->value(), before);
        // Not smaller than two thirds of the first size.
        const QSize first = modal->size();
        // resize() is bounded by the widget's minimum size, so asking for 10 by 10 yields that
        // minimum. For a first width of 600, for example, the result must be at least 600 * 2 / 3
        // = 400.
        modal->resize(10, 10);
        EXPECT_GE(modal->width(), first.width() * 2 / 3);
        EXPECT_GE(modal->height(), first.height() * 2 / 3);
        checked = true;
        clickControl(modal, zxp::ui::IDOK);
    });
    EXPECT_EQ(ShowExtensionDialog(nullptr, kShowViewer, text), zxp::ui::IDOK);
    EXPECT_TRUE(checked);
    // The text is passed by reference, and after the dialog closes no character of it may remain.
    // A caller that still needs the text has to keep its own copy.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char16_t c) { return c == 0; }));
}

// Each row opens one warning, presses one button and then reads back the setting that governs that
// warning. The first row ticks the box and answers No, so the tick has to be stored whichever
// button closes the dialog.
TEST_F(ExtensionDialogsTest, WarningModes)
{
    struct Case
    {
        std::uint32_t which;
        bool yesNo;
        QString title;
        int press;
        bool tick;
        // A pointer to member lets one loop check a different warning flag for each row.
        std::uint32_t ExtensionSettings::*setting;
    };
    const Case cases[] = {
        {kWarnFormatted, true, QStringLiteral("Formatted Text"), zxp::ui::IDNO, true,
         &ExtensionSettings::formatWarning},
        {kWarnFormatted, true, QStringLiteral("Formatted Text"), zxp::ui::IDYES, false,
         &ExtensionSettings::formatWarning},
        {kWarnNotRunning, false, QStringLiteral("Zentrox+ not loaded"), zxp::ui::IDOK, true,
         &ExtensionSettings::startUpWarning},
        {kWarnViewerForced, false, QStringLiteral("Viewer Forced"), zxp::ui::IDOK, true,
         &ExtensionSettings::viewerWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // The defaults are restored for each row, which sets every warning flag back to 1.
        // Otherwise the first row's cleared formatWarning would still be 0 when the second row,
        // which leaves the box alone, expects 1.
        StoreSettings(ExtensionSettings{});
        whenModal([&](QWidget* modal) {
            auto* host = dynamic_cast<zxp::ui::ControlHost*>(modal);
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(modal->windowTitle(), c.title);
            EXPECT_EQ(host->isItemShown(zxp::ui::IDYES), c.yesNo);
            EXPECT_EQ(host->isItemShown(zxp::ui::IDNO), c.yesNo);
            EXPECT_EQ(host->isItemShown(zxp::ui::IDOK), !c.yesNo);
            EXPECT_TRUE(host->isItemShown(kWarnIconId));
            if (c.yesNo) {
                EXPECT_EQ(host->itemText(kWarnCheckId), QStringLiteral("&Always allow this"));
            }
            // The box is ticked before the button is pressed, because the press closes the dialog.
            if (c.tick)
                clickControl(modal, kWarnCheckId);
            clickControl(modal, c.press);
        });
        std::u16string none;
        EXPECT_EQ(ShowExtensionDialog(nullptr, c.which, none), c.press);
        // Read from the registry after the dialog has returned: a ticked box stores 0, an unticked
        // one leaves the 1 in place.
        EXPECT_EQ(LoadExtensionSettings().*(c.setting), c.tick ? 0u : 1u);
    }
    // Closing the question is no Yes.
    whenModal([](QWidget* modal) { modal->close(); });
    std::u16string none;
    EXPECT_EQ(ShowExtensionDialog(nullptr, kWarnFormatted, none), zxp::ui::IDNO);
    // 0x8002 shows nothing.
    EXPECT_EQ(ShowExtensionDialog(nullptr, 0x8002, none), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A text as long as the README's is cut where the loading buffer ends; a missing id says so.
TEST_F(ExtensionDialogsTest, SetItemTextLoadsTheTextIntoTheControl)
{
    std::u16string none;
    // Builds the dialog without running it, so no modal loop or callback is needed. The unique_ptr
    // owns the window, and host below is only another view of the same object.
    const std::unique_ptr<QWidget> dialog = CreateExtensionDialogForPicture(kWarnNotRunning, none);
    auto* host = dynamic_cast<zxp::ui::ControlHost*>(dialog.get());
    ASSERT_NE(host, nullptr);
    // The three rows cover a short string that arrives whole, a long one cut to its first 254
    // characters, and an id with no string, which yields an error text naming the id.
    const struct
    {
        std::uint32_t id;
        QString expected;
    } cases[] = {
        {str::Caption, QStringLiteral("Zentrox+")},
        {str::RequestReadme, QString::fromStdU16String(LoadTextW(str::RequestReadme)).left(254)},
        {9999, QStringLiteral("Error loading string 9999")},
    };
    for (const auto& c : cases) {
        SetItemText(*host, kWarnTextId, c.id);
        EXPECT_EQ(host->itemText(kWarnTextId), c.expected) << c.id;
    }
    // Guards the second row: if the README text were 254 characters or shorter, left(254) would
    // return all of it and the cut would go untested.
    EXPECT_GT(LoadTextW(str::RequestReadme).size(), 254u);
}

// The dialog has to be exactly as wide as its picture but taller than it, so a change to the
// picture's size must carry through to the window.
TEST_F(ExtensionDialogsTest, AboutBoxShowsTheVersionOverItsPicture)
{
    bool seen = false;
    whenModal([&](QWidget* modal) {
        const QImage background = LoadPngImage(232).value_or(QImage());
        ASSERT_FALSE(background.isNull());
        EXPECT_EQ(modal->width(), background.width());
        EXPECT_GT(modal->height(), background.height());
        auto* host = dynamic_cast<zxp::ui::ControlHost*>(modal);
        ASSERT_NE(host, nullptr);
        EXPECT_TRUE(host->itemText(kAboutLinkId).contains(QStringLiteral("https://")));
        // grab() renders the widget into a pixmap, which runs its painting code even though the
        // window is offscreen.
        const QImage shot = modal->grab().toImage();
        EXPECT_FALSE(shot.isNull());
        seen = true;
        clickControl(modal, zxp::ui::IDOK);
    });
    ShowAboutBox(nullptr);
    EXPECT_TRUE(seen);
}

// Every row fills in the same serial, key name and sender. What differs on the page therefore
// comes from the password flag and the slot alone: the password row shows "N/A" although a serial
// was supplied, and slot 3 is shown as two digits, "03".
TEST_F(ExtensionDialogsTest, PropertiesPageForEachKindOfMessage)
{
    struct Case
    {
        const char* name;
        std::uint32_t password;
        std::int32_t slot;
        QString serial, keyName, slotText;
        bool request;
    };
    const Case cases[] = {
        {"password", 1, 0, "N/A", "Uses Password", "", false},
        {"key absent", 0, kSlotKeyAbsent, "0000ABCD0001", "Key Not Present", "", true},
        {"no token", 0, kSlotNoToken, "0000ABCD0001", "Zentrox+ Not Active", "", false},
        {"key present", 0, 3, "0000ABCD0001", "mail key", "03", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePropertiesInfo info;
        const std::u16string serial = u"0000ABCD0001";
        std::copy(serial.begin(), serial.end(), info.serial.begin());
        const std::u16string name = u"mail key";
        std::copy(name.begin(), name.end(), info.keyName.begin());
        info.algorithm = 5;
        info.slot = c.slot;
        info.password = c.password;
        info.sender = u"alice@example.org";
        int requests = 0;
        // Stands in for the key request: it counts its calls, checks that the page passes on the
        // sender, and reports success with an entry id. That success is what gives
        // ShowMessageProperties a draft to return.
        RequestKeyFn request = [&](const MessagePropertiesInfo& i, std::string& entryId) -> std::uint32_t {
            EXPECT_EQ(i.sender, info.sender);
            ++requests;
            entryId = "00AB";
            return 0;
        };
        whenModal([&](QWidget* modal) {
            auto* sheet = dynamic_cast<zxp::ui::PropertySheet*>(modal);
            ASSERT_NE(sheet, nullptr);
            EXPECT_EQ(modal->windowTitle(), QStringLiteral("Zentrox+ : subject"));
            // The page has nothing to confirm, so OK is hidden and Cancel is relabelled. IDCANCEL
            // is thus the normal way out, and a draft made earlier still has to be returned after
            // it.
            EXPECT_FALSE(sheet->isItemShown(zxp::ui::IDOK));
            EXPECT_EQ(sheet->itemText(zxp::ui::IDCANCEL), QStringLiteral("Close"));
            auto* page = sheet->GetPage(0);
            EXPECT_EQ(page->itemText(kPropSerialId), c.serial);
            EXPECT_EQ(page->itemText(kPropKeyNameId), c.keyName);
            EXPECT_EQ(page->itemText(kPropSlotId), c.slotText);
            if (c.password != 0) {
                EXPECT_EQ(page->itemText(kPropAlgorithmId), QStringLiteral("N/A"));
            }
            EXPECT_EQ(page->isItemEnabled(kPropRequestId), c.request);
            EXPECT_EQ(page->isItemShown(kPropSenderId), c.request);
            if (c.request) {
                EXPECT_EQ(page->itemText(kPropSenderId), QStringLiteral("alice@example.org"));
                clickControl(page, kPropRequestId);
                // The button goes dead after a successful request, so the same message cannot ask
                // for its key twice while the sheet is open.
                EXPECT_FALSE(page->isItemEnabled(kPropRequestId));
            }
            clickControl(modal, zxp::ui::IDCANCEL);
        });
        const auto draft = ShowMessageProperties(nullptr, u"Zentrox+ : subject", info, request);
        EXPECT_EQ(requests, c.request ? 1 : 0);
        // A draft comes back only in the row where the key is absent and the request was made. In
        // the others the result is empty.
        EXPECT_EQ(draft.has_value(), c.request);
    }
}

} // namespace
