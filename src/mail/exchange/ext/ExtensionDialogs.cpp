/*
 * Builds an encryption extension's dialogs on the program's own toolkit: each dialog pairs a table
 * of controls with a class that fills them in OnInitDialog. The public functions at the end build
 * the dialog, run it modally and read its result from the object after it has closed. They first
 * check for a desktop; without one they return early, or in the case of message properties print
 * the same fields instead. The page and the printed form share propertiesFields and
 * pressRequestKey, so what is shown and when a key may be requested is decided in one place. The
 * viewer wipes the caller's text once its own view has it, so that string cannot be used again
 * afterwards.
 */
#include "mail/exchange/ext/ExtensionDialogs.h"

#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/host/AttachmentFiles.h"
#include "platform/SecureBuffer.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/Dialog.h"
#include "ui/PropertySheet.h"
#include "ui/QtText.h"
#include "ui/SealedTextView.h"
#include "ui/SystemLook.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace zxp::exch {

namespace {

using namespace zxp::ui;

// True only when the running application object is a full QApplication. With no application
// object, or with a plain QCoreApplication, the cast gives null and callers must not create
// widgets.
bool haveDesktop()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// The middle of the owner (or of the screen), kept on the screen.
void centreWindow(QWidget* w, bool overParent, bool keepOnScreen)
{
    QWidget* parent = overParent ? w->parentWidget() : nullptr;
    QScreen* screen = w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
    // The owner's frame wins; without an owner the usable screen area is taken, and without any
    // screen a fixed 1024 by 768 area, so there is always something to centre in.
    const QRect area = parent != nullptr ? parent->frameGeometry()
                                         : (screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768));
    QPoint at = area.center() - QPoint(w->width() / 2, w->height() / 2);
    if (keepOnScreen && screen != nullptr) {
        const QRect s = screen->availableGeometry();
        // The upper limit is applied first and the lower one last, so a window larger than the
        // screen keeps its left and top edges visible. With a screen from 0 to 1919 and a window
        // 400 wide, x = 1700 becomes 1519; with a window 2500 wide the limit is -581 and x ends at
        // 0.
        at.setX(std::max(s.left(), std::min(at.x(), s.right() - w->width())));
        at.setY(std::max(s.top(), std::min(at.y(), s.bottom() - w->height())));
    }
    w->move(at);
}

// Looks the text up without LoadTextW, so a missing id gives the fallback (empty by default) and
// not an error message on the screen.
QString text(std::uint32_t id, std::u16string_view fallback = {})
{
    if (auto t = exchResources().findString(id))
        return qs(*t);
    return qs(fallback);
}

} // namespace

void SetItemText(ui::ControlHost& dialog, int item, std::uint32_t id)
{
    // One of the 255 units belongs to the terminator, which leaves 254 for text. A text of 300
    // units is cut to 254, or to 253 when unit 253 (counted from 0) is a high surrogate.
    constexpr std::size_t kBufferUnits = 255;
    std::u16string loaded = LoadTextW(id);
    if (loaded.size() > kBufferUnits - 1) {
        std::size_t cut = kBufferUnits - 1;
        if (cut > 0 && loaded[cut - 1] >= 0xD800 && loaded[cut - 1] <= 0xDBFF)
            --cut; // a high surrogate whose partner does not fit
        loaded.resize(cut);
    }
    if (!loaded.empty())
        dialog.setItemText(item, ui::qs(loaded));
}

namespace {

// ---- the viewer ----

constexpr Control kViewerControls[] = {
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {365, 228, 50, 14}},
    {.id = kViewerTextId, .kind = ControlKind::Placeholder, .rect = {0, 0, 422, 222}},
    {.id = kViewerHideCheckId,
     .kind = ControlKind::CheckBox,
     .text = u"Hide Window When Focus Lost?",
     .rect = {7, 230, 150, 10},
     .flags = ControlFlag::Hidden | ControlFlag::Disabled},
};

// The result of reading the settings is ignored on purpose of the flow: whatever the structure
// then holds is used, and the size check below still yields a readable font.
QFont viewerFontFromSettings()
{
    ViewerFontSettings f;
    (void)ReadViewerFontSettings(f);
    QFont font(qs(f.name));
    // The font's height is the size in pixels; an absurd one would leave nothing to read.
    font.setPixelSize(f.size >= 4 && f.size <= 200 ? static_cast<int>(f.size) : 14);
    // Only the two low bits of the pitch are compared; the higher bits do not matter. 0x31 gives 1
    // and asks for a fixed-width font, 0x22 gives 2 and leaves the font as it is. The style hint
    // steers the substitute Qt picks when the named font is not installed.
    if ((f.pitch & 0x3) == 1) {
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
    }
    return font;
}

// Keeps a reference to the caller's string, not a copy, so that string must stay alive until
// OnInitDialog has run. After that the message is held by the SealedTextView alone as far as this
// class is concerned.
class ViewerDialog final : public Dialog
{
public:
    ViewerDialog(QWidget* owner, std::u16string& text) : Dialog(viewerTemplate(), owner), m_text(text) {}

    bool OnInitDialog() override
    {
        auto* view = new SealedTextView;
        view->setAccessibleName(QStringLiteral("Message text"));
        replaceControl(kViewerTextId, view);
        view->setFont(viewerFontFromSettings());
        view->setText(m_text);
        // Must come after setText, or the view would be given zeros. The string keeps its length
        // and only its units are overwritten; the size is multiplied because secureWipe counts
        // bytes.
        secureWipe(m_text.data(), m_text.size() * sizeof(char16_t));
        const QSize initial = size();
        // The size the template produced is the reference for everything that follows: the
        // smallest allowed size is two thirds of it, and the distances used by resizeEvent are
        // measured from it.
        setMinimumSize(initial.width() * 2 / 3, initial.height() * 2 / 3);
        // The band under the text and the OK button's place from the corner stay as they are.
        m_band = initial.height() - view->geometry().bottom() - 1;
        if (QWidget* ok = item(IDOK))
            m_okFromCorner = QPoint(initial.width() - ok->x(), initial.height() - ok->y());
        centreWindow(this, true, true);
        view->setFocus();
        return true;
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        Dialog::resizeEvent(e);
        // The distances are still zero until OnInitDialog has measured them. Laying out with zeros
        // would stretch the text over the whole height and move OK beyond the bottom right corner.
        if (!windowExists())
            return;
        const QSize s = e->size();
        // The text takes the full width and all the height above the band; a window lower than the
        // band gives a height of 0, not a negative one.
        if (QWidget* view = item(kViewerTextId))
            view->setGeometry(0, 0, s.width(), std::max(0, s.height() - m_band));
        if (QWidget* ok = item(IDOK))
            ok->move(s.width() - m_okFromCorner.x(), s.height() - m_okFromCorner.y());
    }

private:
    static const DialogTemplate& viewerTemplate()
    {
        // A local static is built at the first call, so exchResources() is not called during
        // static initialisation, and the returned reference stays valid for later dialogs.
        static const DialogTemplate t{.id = kViewerDialogId,
                                      .caption = u"Zentrox+ Message Viewer",
                                      .size = {422, 249},
                                      .controls = kViewerControls,
                                      .module = &exchResources(),
                                      .style = DialogStyle::Resizable};
        return t;
    }

    std::u16string& m_text;
    // Pixels between the bottom of the text and the bottom of the window. QRect::bottom() is the
    // last row inside the rectangle, hence the extra 1 when it is measured: a window 400 high with
    // a text 357 high from the top has bottom 356 and a band of 43, so at 500 the text becomes 457
    // high.
    int m_band = 0;
    // Distance from OK's top left corner to the window's bottom right corner. With OK at x = 600
    // in a window 700 wide it is 100, and at a width of 800 OK moves to x = 700.
    QPoint m_okFromCorner;
};

// ---- the warning dialog ----

constexpr Control kWarningControls[] = {
    {.id = kWarnIconId, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}, .flags = ControlFlag::Hidden},
    {.id = kWarnTextId, .kind = ControlKind::Static, .rect = {35, 7, 198, 44}},
    {.id = kWarnCheckId, .kind = ControlKind::CheckBox, .text = u"&Don't show this again", .rect = {7, 54, 120, 10}},
    {.id = IDYES,
     .kind = ControlKind::Button,
     .text = u"&Yes",
     .rect = {127, 66, 50, 14},
     .flags = ControlFlag::Hidden},
    {.id = IDNO, .kind = ControlKind::Button, .text = u"&No", .rect = {183, 66, 50, 14}, .flags = ControlFlag::Hidden},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {183, 66, 50, 14}},
};

// One row describes one use of the warning dialog: what it shows, whether it asks Yes/No, and
// which field of the settings remembers the check box.
struct WarningMode
{
    std::uint32_t which;
    std::uint32_t icon;
    std::uint32_t text;
    std::uint32_t title;
    bool question;
    // A pointer to member, so ShowExtensionDialog can write the right field without a branch for
    // each mode. The field is 0 after a tick and 1 without one.
    std::uint32_t ExtensionSettings::*setting;
};

// Rows are found by their first value, so their order does not matter, but each value must occur
// once. A new mode needs a row here with its own settings field.
constexpr WarningMode kModes[] = {
    {kWarnFormatted, IDI_QUESTION, str::FormattedWarning, str::FormattedTitle, true, &ExtensionSettings::formatWarning},
    {kWarnNotRunning, IDI_WARNING, str::NotRunning, str::NotRunningTitle, false, &ExtensionSettings::startUpWarning},
    {kWarnViewerForced, IDI_INFORMATION, str::ViewerForced, str::ViewerForcedTitle, false,
     &ExtensionSettings::viewerWarning},
};

// Holds a reference to a row of kModes, which lives as long as the program. The tick is copied
// into m_ticked when the dialog closes, so ticked() means something only after DoModal has
// returned.
class WarningDialog final : public Dialog
{
public:
    WarningDialog(QWidget* owner, const WarningMode& mode) : Dialog(warningTemplate(), owner), m_mode(mode) {}

    bool OnInitDialog() override
    {
        setIcon(kWarnIconId, systemIcon(m_mode.icon));
        showItem(kWarnIconId);
        // The template starts as a notice with OK alone. OK and No occupy the same rectangle, so
        // OK has to be hidden before the question's buttons appear, and the default moves from OK
        // to Yes.
        if (m_mode.question) {
            showItem(IDOK, false);
            showItem(IDYES);
            showItem(IDNO);
            setDefaultId(IDYES);
            SetItemText(*this, kWarnCheckId, str::FormattedAllow);
        }
        SetItemText(*this, kWarnTextId, m_mode.text);
        setCaption(text(m_mode.title));
        setTopmost(true);
        centreWindow(this, true, true);
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        // A click on one of the three closing buttons reads the check box before EndDialog and
        // returns that button's id; everything else, such as a click on the check box, goes to the
        // base class.
        if (code == Notification::Clicked && (id == IDOK || id == IDYES || id == IDNO)) {
            m_ticked = isChecked(kWarnCheckId);
            EndDialog(id);
            return;
        }
        Dialog::OnCommand(id, code);
    }
    // Closing the box is no consent: the question counts as No, a notice as read.
    void OnCancel() override
    {
        // A tick counts here too: ShowExtensionDialog stores it whichever way the dialog was
        // closed, so closing a ticked question answers No and also clears its setting.
        m_ticked = isChecked(kWarnCheckId);
        EndDialog(m_mode.question ? IDNO : IDOK);
    }
    bool ticked() const { return m_ticked; }

private:
    static const DialogTemplate& warningTemplate()
    {
        static const DialogTemplate t{.id = kWarningDialogId,
                                      .caption = u"Warning",
                                      .size = {240, 85},
                                      .controls = kWarningControls,
                                      .module = &exchResources()};
        return t;
    }

    const WarningMode& m_mode;
    bool m_ticked = false;
};

// ---- the about box ----

constexpr Control kAboutControls[] = {
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {129, 85, 50, 14}},
    {.id = kAboutLinkId, .kind = ControlKind::Hyperlink, .text = u"Zentrox+ Website", .rect = {7, 88, 80, 10}},
};

// Draws its texts onto a picture instead of using controls for them. OnInitDialog loads the
// pictures and collects the lines, and paintEvent relies on both being ready.
class AboutDialog final : public Dialog
{
public:
    explicit AboutDialog(QWidget* owner) : Dialog(aboutTemplate(), owner) {}

    bool OnInitDialog() override
    {
        m_background = LoadPngImage(232).value_or(QImage());
        m_overlay = LoadPngImage(228).value_or(QImage());
        // Without the background picture the dialog keeps the template's size and link text,
        // m_lines stays empty and paintEvent draws nothing of its own.
        if (!m_background.isNull()) {
            QWidget* ok = item(IDOK);
            const int okHeight = ok != nullptr ? ok->height() : 0;
            // The strip below the picture is as high as OK plus 10 pixels. With a picture 300 high
            // and OK 28 high the window is 338 high and OK sits at 338 - 28 - 3 = 307, clear of
            // the picture.
            setFixedSize(m_background.width(), m_background.height() + okHeight + 10);
            if (ok != nullptr)
                ok->move(width() - ok->width() - 3, height() - ok->height() - 3);
            if (QWidget* link = item(kAboutLinkId)) {
                // The label becomes the address itself, so the link has to be resized before its
                // height is used to place it.
                setItemText(kAboutLinkId, text(str::MakerAddress));
                link->adjustSize();
                link->move(5, height() - link->height() - 6);
                link->setCursor(Qt::PointingHandCursor);
            }
            // The version line must come first, because paintEvent chooses font and position by
            // index. With the eight texts that follow there are nine lines: three large and six
            // small. The eight ids must be consecutive.
            m_lines.push_back(versionLine());
            for (std::uint32_t id = str::AboutLine1; id <= str::AboutLine1 + 7; ++id)
                m_lines.push_back(text(id).left(150));
        }
        centreWindow(this, false, true);
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == kAboutLinkId && code == Notification::Clicked) {
            const std::u16string address = LoadTextW(str::MakerAddress);
            // Only a web address goes to the desktop's handler.
            if (address.starts_with(u"https://") || address.starts_with(u"http://"))
                (void)platform::openAddress(std::u16string_view(address));
            return;
        }
        Dialog::OnCommand(id, code);
    }
    const std::vector<QString>& lines() const { return m_lines; }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        Dialog::paintEvent(e);
        if (m_background.isNull())
            return;
        // Pictures and texts are put together off the screen and copied over in one step at the
        // end.
        QImage canvas(m_background.size(), QImage::Format_ARGB32_Premultiplied);
        QPainter p(&canvas);
        p.drawImage(0, 0, m_background);
        if (!m_overlay.isNull())
            p.drawImage(0, 0, m_overlay);
        p.setPen(Qt::white);
        QFont big(QStringLiteral("Arial"));
        big.setPixelSize(14);
        big.setWeight(QFont::Medium);
        p.setFont(big);
        const QPoint bigAt[] = {{20, 125}, {20, 140}, {20, 155}};
        // The table holds the top of each line, while drawText expects the baseline, so the pixel
        // size is added: the first line is drawn at y = 125 + 14 = 139.
        for (std::size_t i = 0; i < 3 && i < m_lines.size(); ++i)
            p.drawText(bigAt[i] + QPoint(0, 14), m_lines[i]);
        QFont small(QStringLiteral("Arial"));
        small.setPixelSize(12);
        p.setFont(small);
        const QPoint smallAt[] = {{10, 200}, {10, 215}, {10, 230}, {10, 245}, {10, 275}, {10, 290}};
        for (std::size_t i = 3; i < m_lines.size() && i - 3 < std::size(smallAt); ++i)
            p.drawText(smallAt[i - 3] + QPoint(0, 12), m_lines[i]);
        // Painting on the canvas has to be finished before the second painter reads it.
        p.end();
        QPainter onScreen(this);
        onScreen.drawImage(0, 0, canvas);
    }

private:
    static QString versionLine()
    {
        // The first "%s" is replaced by the plugin's name, and a new search then finds the next
        // one for the version. A text with only one placeholder shows the name alone, and one with
        // none is shown unchanged.
        QString line = text(str::VersionLine);
        const qsizetype first = line.indexOf(QStringLiteral("%s"));
        if (first >= 0)
            line.replace(first, 2, text(str::PluginName));
        const qsizetype second = line.indexOf(QStringLiteral("%s"));
        if (second >= 0)
            line.replace(second, 2, qs(kPluginVersion));
        return line;
    }
    static const DialogTemplate& aboutTemplate()
    {
        static const DialogTemplate t{.id = kAboutDialogId,
                                      .size = {186, 106},
                                      .controls = kAboutControls,
                                      .module = &exchResources(),
                                      .style = DialogStyle::Popup};
        return t;
    }

    QImage m_background;
    QImage m_overlay;
    std::vector<QString> m_lines;
};

// ---- the message properties page ----

constexpr Control kPropertiesControls[] = {
    {.id = kPropGroupId,
     .kind = ControlKind::GroupBox,
     .text = u"Message Encryption Details",
     .rect = {7, 7, 198, 100}},
    {.id = 1473, .kind = ControlKind::Static, .text = u"Serial Number", .rect = {15, 22, 60, 8}},
    {.id = kPropSerialId, .kind = ControlKind::Edit, .rect = {80, 20, 115, 12}, .flags = ControlFlag::ReadOnly},
    {.id = 1474, .kind = ControlKind::Static, .text = u"Algorithm", .rect = {15, 42, 60, 8}},
    {.id = kPropAlgorithmId, .kind = ControlKind::Edit, .rect = {80, 40, 115, 12}, .flags = ControlFlag::ReadOnly},
    {.id = 1475, .kind = ControlKind::Static, .text = u"Key Name", .rect = {15, 62, 60, 8}},
    {.id = kPropKeyNameId, .kind = ControlKind::Edit, .rect = {80, 60, 115, 12}, .flags = ControlFlag::ReadOnly},
    {.id = 1476, .kind = ControlKind::Static, .text = u"Key Slot", .rect = {15, 82, 60, 8}},
    {.id = kPropSlotId, .kind = ControlKind::Edit, .rect = {80, 80, 115, 12}, .flags = ControlFlag::ReadOnly},
    {.id = kPropRequestId,
     .kind = ControlKind::Button,
     .text = u"Request Key",
     .rect = {7, 115, 60, 14},
     .flags = ControlFlag::Disabled},
    {.id = kPropHintId,
     .kind = ControlKind::Static,
     .text = u"Click 'Request Key' to send a key request to the address below.",
     .rect = {75, 113, 130, 18},
     .flags = ControlFlag::Hidden},
    {.id = kPropSenderId,
     .kind = ControlKind::Edit,
     .rect = {7, 135, 198, 12},
     .flags = ControlFlag::Hidden | ControlFlag::ReadOnly},
};

// What the page shows for a message, the same on the screen and on a command line.
struct PropertiesFields
{
    QString serial, algorithm, keyName, slot;
    std::uint32_t keyNameText = 0; // a text of ours in place of keyName (0: none)
    bool canRequest = false;       // the token lacks the key: Request Key is offered
    QString sender;                // whom Request Key asks (shown while it is offered)
};

// Decides in a fixed order: a password message first, then the two special slot values, then a
// real slot. Fields left empty are shown empty, and only the absent key sets canRequest.
PropertiesFields propertiesFields(const MessagePropertiesInfo& info)
{
    PropertiesFields f;
    // A password message has no key to describe, so slot, key name and sender are not looked at
    // and no request can be offered.
    if (info.password != 0) {
        f.serial = f.algorithm = text(str::NotApplicable, u"N/A");
        f.keyNameText = str::UsesPassword;
        return f;
    }
    f.algorithm = QString::fromStdString(GetAlgorithmName(static_cast<std::int32_t>(info.algorithm)).value_or(""));
    // Read up to the terminating zero, which must be inside the array. Its 13 units hold 12
    // hexadecimal digits and the terminator: key id 0x1A2B with sub-id 3 reads "00001A2B0003".
    f.serial = qs(std::u16string_view(info.serial.data()));
    if (info.slot == kSlotKeyAbsent) {
        f.canRequest = true;
        f.keyName = text(str::KeyNotPresent, u"Key Not Present");
        if (info.sender)
            f.sender = qs(*info.sender);
    } else if (info.slot == kSlotNoToken) {
        f.keyNameText = str::NotActive;
    } else {
        f.keyName = qs(std::u16string_view(info.keyName.data()));
        // Padded to at least two decimal digits: slot 7 shows as "07", slot 12 as "12".
        f.slot = QStringLiteral("%1").arg(info.slot, 2, 10, QLatin1Char('0'));
    }
    return f;
}

// Request Key as the page's button presses it: the new draft's entry id (empty when none was made),
// or nothing after the failure was reported.
std::optional<std::string> pressRequestKey(const MessagePropertiesInfo& info, const RequestKeyFn& requestKey)
{
    std::string entryId;
    // Calling an empty std::function would throw, so a missing callback is turned into a failure
    // status and reported like any other.
    const std::uint32_t status = requestKey ? requestKey(info, entryId) : 0xC0210001u;
    if (status != 0) {
        (void)ReportError(str::CtxKeyRequest, status);
        return std::nullopt;
    }
    return entryId;
}

// Copies the message's details but only refers to the callback, which must therefore outlive the
// page.
class PropertiesPage final : public PropertyPage
{
public:
    PropertiesPage(const MessagePropertiesInfo& info, const RequestKeyFn& requestKey)
        : PropertyPage(pageTemplate()), m_info(info), m_requestKey(requestKey)
    {}

    bool OnInitDialog() override
    {
        // Nothing on the page can be edited, so OK and Apply are hidden and Cancel is renamed to
        // Close and made the default.
        if (PropertySheet* s = sheet()) {
            s->showItem(IDOK, false);
            s->showItem(ID_APPLY_NOW, false);
            s->setItemText(IDCANCEL, text(str::CloseButton, u"Close"));
            s->setDefaultId(IDCANCEL);
        }
        const PropertiesFields f = propertiesFields(m_info);
        setItemText(kPropSerialId, f.serial);
        setItemText(kPropAlgorithmId, f.algorithm);
        // The two sources are set differently: a text id goes through SetItemText with its length
        // limit, a ready string is set directly.
        if (f.keyNameText != 0)
            SetItemText(*this, kPropKeyNameId, f.keyNameText);
        else
            setItemText(kPropKeyNameId, f.keyName);
        if (!f.slot.isEmpty())
            setItemText(kPropSlotId, f.slot);
        enableItem(kPropRequestId, f.canRequest);
        // A request stays possible when the sender is unknown; only the address and the hint that
        // refers to it are then left hidden.
        const bool toWhom = f.canRequest && !f.sender.isEmpty();
        if (toWhom)
            setItemText(kPropSenderId, f.sender);
        showItem(kPropSenderId, toWhom);
        showItem(kPropHintId, toWhom);
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == kPropRequestId && code == Notification::Clicked) {
            // After a failure the button stays enabled for another try. After a success it is
            // disabled even if no draft came back, so one page makes at most one successful
            // request.
            std::optional<std::string> entryId = pressRequestKey(m_info, m_requestKey);
            if (!entryId)
                return;
            // An empty id is not kept, so newDraft() has a value only when there is a draft to
            // open.
            if (!entryId->empty())
                m_newDraft = std::move(*entryId);
            enableItem(kPropRequestId, false);
            return;
        }
        PropertyPage::OnCommand(id, code);
    }
    const std::optional<std::string>& newDraft() const { return m_newDraft; }

private:
    static const DialogTemplate& pageTemplate()
    {
        static const DialogTemplate t{.id = kPropertiesPageId,
                                      .caption = u"Properties",
                                      .size = {212, 175},
                                      .controls = kPropertiesControls,
                                      .module = &exchResources()};
        return t;
    }

    MessagePropertiesInfo m_info;
    const RequestKeyFn& m_requestKey;
    std::optional<std::string> m_newDraft;
};

// The page's label of a field, as the page shows it.
QString fieldLabel(int id)
{
    // Labels come from the page's own control table, so the printed names follow any change made
    // there. An unknown id gives an empty label.
    for (const Control& c : kPropertiesControls)
        if (c.id == id)
            return qs(c.text);
    return {};
}

// Without a desktop the page's fields go to standard output, one a line; Request Key is pressed only
// when the command line asked for it (kCommandLineRequestVariable) and the page would offer it.
std::optional<std::string> printMessageProperties(std::u16string_view caption, const MessagePropertiesInfo& info,
                                                  const RequestKeyFn& requestKey)
{
    const PropertiesFields f = propertiesFields(info);
    // Control characters become spaces, because a line break inside a sender or key name would
    // otherwise look like another field.
    auto oneLine = [](QString s) {
        for (QChar& c : s)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                c = QLatin1Char(' ');
        return s.toStdString();
    };
    auto line = [&](const QString& label, const QString& value) {
        std::printf("%s: %s\n", oneLine(label).c_str(), oneLine(value).c_str());
    };
    std::printf("%s\n", oneLine(qs(caption)).c_str());
    line(fieldLabel(1473), f.serial);
    line(fieldLabel(1474), f.algorithm);
    line(fieldLabel(1475), f.keyNameText != 0 ? qs(LoadTextW(f.keyNameText)) : f.keyName);
    line(fieldLabel(1476), f.slot);
    if (f.canRequest && !f.sender.isEmpty())
        line(QStringLiteral("Request Key to"), f.sender);
    // Puts the fields out before a key request starts or reports a failure.
    std::fflush(stdout);
    // Unset and empty both mean not asked; any other value, even "0", asks for the request.
    const char* asked = std::getenv(mail::kCommandLineRequestVariable);
    if (!f.canRequest || asked == nullptr || *asked == '\0')
        return std::nullopt;
    std::optional<std::string> entryId = pressRequestKey(info, requestKey);
    // Turns an empty id into no result, matching what the page returns through newDraft().
    if (!entryId || entryId->empty())
        return std::nullopt;
    return entryId;
}

} // namespace

int ShowExtensionDialog(WindowHandle owner, std::uint32_t which, std::u16string& shown)
{
    if (which == kShowViewer) {
        if (!haveDesktop()) {
            // This path never reaches the viewer, which would otherwise do the wiping in
            // OnInitDialog.
            secureWipe(shown.data(), shown.size() * sizeof(char16_t));
            return -1;
        }
        ViewerDialog dialog(widgetFromHandle(owner), shown);
        return dialog.DoModal();
    }
    const WarningMode* mode = nullptr;
    for (const WarningMode& m : kModes)
        if (m.which == which)
            mode = &m;
    // Checked before the desktop, so an unknown value returns 0 whether or not there is one.
    if (mode == nullptr)
        return 0;
    if (!haveDesktop())
        return -1;
    WarningDialog dialog(widgetFromHandle(owner), *mode);
    const int result = dialog.DoModal();
    // Read after the dialog has closed, so that a setting changed while it was open is not written
    // back with its old value.
    ExtensionSettings settings = CurrentSettings();
    settings.*(mode->setting) = dialog.ticked() ? 0 : 1;
    // Nothing is written when the answer leaves the settings as they were, for example an unticked
    // box with the field already at 1.
    if (!(settings == CurrentSettings()))
        StoreSettings(settings);
    return result;
}

void ShowAboutBox(WindowHandle owner)
{
    if (!haveDesktop())
        return;
    AboutDialog dialog(widgetFromHandle(owner));
    (void)dialog.DoModal();
}

std::optional<std::string> ShowMessageProperties(QWidget* owner, std::u16string_view caption,
                                                 const MessagePropertiesInfo& info, const RequestKeyFn& requestKey)
{
    if (!haveDesktop())
        return printMessageProperties(caption, info, requestKey);
    PropertySheet sheet(DialogTemplate{.id = 1, .caption = caption}, PropertySheet::Mode::Tabbed, owner);
    auto* page = new PropertiesPage(info, requestKey);
    page->setWindowTitle(text(str::PropertiesPageTitle));
    sheet.AddPage(page);
    (void)sheet.DoModal();
    // The page belongs to the sheet's window, so the result is copied out here, while the sheet
    // still exists.
    return page->newDraft();
}

std::unique_ptr<QWidget> CreateExtensionDialogForPicture(std::uint32_t which, std::u16string& shown,
                                                         const MessagePropertiesInfo& info)
{
    std::unique_ptr<Dialog> dialog;
    if (which == kShowViewer) {
        dialog = std::make_unique<ViewerDialog>(nullptr, shown);
    } else if (which == kAboutDialogId) {
        dialog = std::make_unique<AboutDialog>(nullptr);
    } else if (which == kPropertiesPageId) {
        // Static because the page keeps a reference to the callback beyond this function. It is
        // empty, so pressing the button would only report a failure.
        static const RequestKeyFn none;
        auto sheet = std::make_unique<PropertySheet>(DialogTemplate{.id = 1, .caption = u"Zentrox+ : Quarterly report"},
                                                     PropertySheet::Mode::Tabbed);
        auto* page = new PropertiesPage(info, none);
        page->setWindowTitle(text(str::PropertiesPageTitle));
        sheet->AddPage(page);
        dialog = std::move(sheet);
    } else {
        for (const WarningMode& m : kModes)
            if (m.which == which)
                dialog = std::make_unique<WarningDialog>(nullptr, m);
    }
    // An unknown value leaves the pointer empty and ends here like a window that could not be
    // created. A viewer refers to the caller's string, which must still exist when the dialog is
    // initialised.
    if (!dialog || !dialog->Create())
        return nullptr;
    return dialog;
}

} // namespace zxp::exch
