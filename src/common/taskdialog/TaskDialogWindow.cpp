/*
 * Turns a computed layout into a live task dialog and runs it until a button ends it. The
 * constructor converts the layout into a kit template; OnInitDialog then swaps in links and
 * command links, applies the configuration and reports TDN_CREATED. Clicks, OK, Cancel and
 * TDM_CLICK_BUTTON meet in command, which lets the callback veto closing and records the results
 * before EndDialog. Expanding and collapsing passes m_delta, m_pending and m_separators between
 * toggleExpanded, OnTimer and finishAnimation, and paintEvent takes its bands from m_separators.
 */
#include "common/taskdialog/TaskDialogWindow.h"

#include "common/taskdialog/CommandLink.h"
#include "ui/QtText.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>

namespace zxp::taskdialog {

namespace {

const QColor kMainArea(255, 255, 255);
const QColor kBottomArea(240, 240, 240);
const QColor kSeparator(233, 233, 233);
const QColor kMainInstruction(0, 51, 153);

// Candidates for the bottom row, whether or not the dialog has them; bottomControls drops the ids
// without a control.
constexpr int kCommonButtonIds[] = {IDOK, IDYES, IDNO, IDCANCEL, IDRETRY, IDCLOSE};

// Command links and link texts become placeholders because OnInitDialog replaces them with widgets
// of its own. The icon ids are narrowed to 16 bits before the comparison, and a static that
// matches one becomes a picture.
ui::ControlKind controlKind(const LayoutItem& item, const Layout& layout)
{
    switch (item.kind) {
    case ItemKind::PushButton:
        return item.commandLink ? ui::ControlKind::Placeholder : ui::ControlKind::Button;
    case ItemKind::StaticText:
        return (item.id == static_cast<std::uint16_t>(layout.mainIconId) ||
                item.id == static_cast<std::uint16_t>(layout.footerIconId))
                   ? ui::ControlKind::Picture
                   : ui::ControlKind::Static;
    case ItemKind::CheckBox:
        return ui::ControlKind::CheckBox;
    case ItemKind::ProgressBar:
        return ui::ControlKind::Progress;
    case ItemKind::Link:
        return ui::ControlKind::Placeholder;
    case ItemKind::RadioButton:
        return ui::ControlKind::Radio;
    }
    return ui::ControlKind::Static;
}

// Builds the controls in dialog units; OnInitDialog later overrides their geometry with the
// layout's pixels.
TaskDialogTemplate makeTemplate(const LoadedTexts& texts, const Layout& layout)
{
    TaskDialogTemplate t;
    for (const LayoutItem& item : layout.items) {
        ui::Control c;
        c.id = item.id;
        c.kind = controlKind(item, layout);
        c.text = item.text;
        c.rect = {item.units.x, item.units.y, item.units.cx, item.units.cy};
        if ((item.style & style::WS_VISIBLE) == 0)
            c.flags |= ui::ControlFlag::Hidden;
        if (c.kind == ui::ControlKind::Static)
            c.flags |= ui::ControlFlag::WordWrap;
        if (c.kind == ui::ControlKind::Radio && (item.style & style::WS_GROUP) != 0)
            c.flags |= ui::ControlFlag::Group;
        t.controls.push_back(c);
    }
    t.dialog.id = 0;
    t.dialog.caption = texts.title;
    t.dialog.size = {layout.cx, layout.cy};
    t.dialog.style = (layout.style & style::WS_SYSMENU) ? 0 : ui::DialogStyle::NoClose;
    // Has to follow the loop: the dialog keeps a view of the controls, and a later push_back could
    // move the vector's storage away from under it.
    t.dialog.controls = t.controls;
    return t;
}

// Link markup as rich text: <A HREF="...">...</A> (any case) become anchors, everything else is
// shown as typed.
QString linkHtml(std::u16string_view text)
{
    // For <A HREF="x">y</A> the value starts at 8 and the closing bracket is at 11, so the three
    // characters "x" are taken, their quotes stripped, and scanning resumes at 12 with y.
    const QString s = ui::qs(text);
    QString out;
    int i = 0;
    while (i < s.size()) {
        if (s.mid(i, 8).compare(QLatin1String("<A HREF="), Qt::CaseInsensitive) == 0) {
            const int end = s.indexOf(QLatin1Char('>'), i + 8);
            // A tag without a closing bracket falls through to the last step, which escapes its
            // characters one by one and so shows them as text.
            if (end >= 0) {
                QString url = s.mid(i + 8, end - i - 8).trimmed();
                if (url.size() >= 2 && url.startsWith(QLatin1Char('"')) && url.endsWith(QLatin1Char('"')))
                    url = url.mid(1, url.size() - 2);
                // Escaping also turns a quote inside the address into an entity, so it cannot end
                // the href attribute early.
                out += QStringLiteral("<a href=\"") + url.toHtmlEscaped() + QStringLiteral("\">");
                i = end + 1;
                continue;
            }
        }
        if (s.mid(i, 4).compare(QLatin1String("</A>"), Qt::CaseInsensitive) == 0) {
            out += QStringLiteral("</a>");
            i += 4;
            continue;
        }
        out += s[i] == QLatin1Char('\n') ? QStringLiteral("<br>") : QString(s[i]).toHtmlEscaped();
        ++i;
    }
    return out;
}

// A font set in pixels reports a point size of -1, so its pixel size is scaled instead. 9 points
// become 13.5; 13 pixels become 19, as the integer division rounds down.
QFont largeFont(const QFont& normal)
{
    QFont large = normal;
    if (normal.pointSizeF() > 0)
        large.setPointSizeF(normal.pointSizeF() * 1.5);
    else
        large.setPixelSize(normal.pixelSize() * 3 / 2);
    return large;
}

} // namespace

// The template is the first base, so its controls exist before ui::Dialog is constructed from them
// and are destroyed after it. Configuration, texts, layout and icons are held by reference and
// must outlive the window; only the separators are copied, because expanding changes them.
TaskDialogWindow::TaskDialogWindow(const TASKDIALOGCONFIG& config, const LoadedTexts& texts, const Layout& layout,
                                   const TaskDialogIcons& icons, QWidget* owner)
    : TaskDialogTemplate(makeTemplate(texts, layout)), ui::Dialog(TaskDialogTemplate::dialog, owner), m_config(config),
      m_texts(texts), m_layout(layout), m_icons(icons), m_separators(layout.separators)
{
    if (config.dwFlags & TDF_RTL_LAYOUT)
        setLayoutDirection(Qt::RightToLeft);
}

// Calls the client directly and hands back its answer. Without a callback the answer is 0, which
// command and OnTimer read as consent to the normal course.
LRESULT TaskDialogWindow::notify(UINT code, WPARAM wParam, LPARAM lParam)
{
    if (m_config.pfCallback == nullptr)
        return 0;
    return m_config.pfCallback(ui::toHandle(this), code, wParam, lParam, m_config.lpCallbackData);
}

// The order matters: widgets are replaced before geometry is set, so that the replacements get
// their places too, and the size is fixed before centring, which uses it. The client hears
// TDN_DIALOG_CONSTRUCTED before these steps and TDN_CREATED after them.
bool TaskDialogWindow::OnInitDialog()
{
    m_expanded = m_layout.expanded;
    notify(TDN_DIALOG_CONSTRUCTED);
    const QFont normal = font();
    const QFont large = largeFont(normal);

    // Links and command links are widgets of their own in place of their placeholders.
    for (const LayoutItem& li : m_layout.items) {
        if (li.kind == ItemKind::Link) {
            auto* label = new QLabel(linkHtml(li.text));
            label->setTextFormat(Qt::RichText);
            label->setWordWrap(true);
            label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            QObject::connect(label, &QLabel::linkActivated, this, [this](const QString& url) {
                // The local string owns the characters passed in lParam, so the pointer is good
                // only until the callback returns.
                const std::u16string text = url.toStdU16String();
                notify(TDN_HYPERLINK_CLICKED, 0, reinterpret_cast<LPARAM>(text.c_str()));
            });
            replaceControl(li.id, label);
        } else if (li.commandLink) {
            auto* link = new CommandLink(ui::qs(li.text), large, normal);
            const int id = li.id;
            // Sends the click through OnCommand, so a command link gets the same veto and result
            // handling as a push button.
            QObject::connect(link, &QAbstractButton::clicked, this,
                             [this, id] { OnCommand(id, ui::Notification::Clicked); });
            if ((m_config.dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON) == 0) {
                link->setArrows(m_icons.arrow, m_icons.hoverArrow);
                link->setImage(m_icons.arrow, true);
            }
            replaceControl(li.id, link);
        }
    }
    // The layout's pixels exactly, rather than through dialog units and back.
    for (const LayoutItem& li : m_layout.items) {
        if (QWidget* w = item(li.id))
            w->setGeometry(li.pixels.left, li.pixels.top, li.pixels.width(), li.pixels.height());
    }
    setFixedSize(m_layout.clientWidth, m_layout.clientHeight);
    // Centred on the owner's monitor, unless the caller asks for a place relative to the owner
    // (Qt's own placement of a dialog over its parent).
    if ((m_config.dwFlags & TDF_POSITION_RELATIVE_TO_WINDOW) == 0) {
        QWidget* owner = parentWidget();
        QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
        // On a screen whose available area is 1920 by 1040 at the origin, the centre is (959,
        // 519), so a 400 by 200 dialog goes to (759, 419).
        if (screen != nullptr)
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }

    setItemFont(m_layout.mainInstructionId, large);
    if (QWidget* main = item(m_layout.mainInstructionId)) {
        QPalette pal = main->palette();
        pal.setColor(QPalette::WindowText, kMainInstruction);
        main->setPalette(pal);
    }
    if (m_layout.mainIconId != kNoControl)
        setIcon(m_layout.mainIconId, m_icons.main, {32, 32});
    if (m_layout.footerIconId != kNoControl)
        setIcon(m_layout.footerIconId, m_icons.footer, {16, 16});
    if (m_layout.verificationId != kNoControl)
        setCheckState(m_layout.verificationId,
                      (m_config.dwFlags & TDF_VERIFICATION_FLAG_CHECKED) ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    if (m_layout.progressId != kNoControl) {
        // The stored range, 0 to 100 unless changed, is applied first. The marquee replaces it on
        // the bar only, so TDM_SET_MARQUEE_PROGRESS_BAR can bring it back from m_rangeLow and
        // m_rangeHigh.
        setProgressRange(m_layout.progressId, m_rangeLow, m_rangeHigh);
        if (m_config.dwFlags & TDF_SHOW_MARQUEE_PROGRESS_BAR)
            setProgressRange(m_layout.progressId, 0, 0); // a busy bar: the marquee
    }
    if (m_config.cRadioButtons > 0 && (m_config.dwFlags & TDF_NO_DEFAULT_RADIO_BUTTON) == 0) {
        // A default of 0 means the first radio button. A default that names no control leaves all
        // of them as they were.
        const int chosen =
            m_config.nDefaultRadioButton != 0 ? m_config.nDefaultRadioButton : m_config.pRadioButtons[0].nButtonID;
        if (item(chosen) != nullptr)
            setCheckState(chosen, ui::BST_CHECKED);
    }
    if (m_config.dwFlags & TDF_CAN_BE_MINIMIZED) {
        setWindowFlag(Qt::WindowMinimizeButtonHint, true);
        setWindowIcon(m_icons.main);
    }
    if (m_config.dwFlags & TDF_CALLBACK_TIMER)
        SetTimer(kCallbackTimer, kCallbackTimerMs);
    m_timerBase.start();
    // Runs during initialisation, so the sound member has to be set before the dialog is
    // initialised to have an effect.
    if (const auto iconSound = mainIconSound(m_config); iconSound && sound)
        sound(*iconSound);

    // The result follows the WM_INITDIALOG convention: false once focus has been placed here, true
    // to leave the choice of the first control to the dialog.
    bool focused = false;
    if (m_layout.defaultButton != kNoControl) {
        const int def = m_layout.defaultButton & 0xFFFF; // as the template holds it
        setDefaultId(def);
        if (item(def) != nullptr) {
            setFocusTo(def);
            focused = true;
        }
    }
    notify(TDN_CREATED);
    return !focused;
}

// A Cancel common button permits cancelling even without the flag. command asks this for IDCANCEL,
// so when neither is present OnCancel does nothing and the client is not notified.
bool TaskDialogWindow::cancelAllowed() const
{
    return (m_config.dwFlags & TDF_ALLOW_DIALOG_CANCELLATION) || (m_config.dwCommonButtons & TDCBF_CANCEL_BUTTON);
}

// Compares the low 16 bits only, the width of a control id: a configured id of 65736 (65536 + 200)
// matches control 200.
bool TaskDialogWindow::isRadio(int id) const
{
    for (UINT i = 0; i < m_config.cRadioButtons; ++i) {
        if (static_cast<std::uint16_t>(m_config.pRadioButtons[i].nButtonID) == static_cast<std::uint16_t>(id))
            return true;
    }
    return false;
}

void TaskDialogWindow::OnCommand(int id, ui::Notification code)
{
    // Other notifications of a control must not reach command, which would treat them as clicks
    // and could close the dialog.
    if (code != ui::Notification::Clicked)
        return;
    command(id);
}

// Radio buttons, the expando and the verification box are sorted out first, since they only report
// or toggle; whatever id is left counts as a button that may end the dialog. The kNoControl tests
// keep an absent expando or box from matching an id of that same value.
void TaskDialogWindow::command(int id)
{
    if (isRadio(id)) {
        notify(TDN_RADIO_BUTTON_CLICKED, static_cast<WPARAM>(id));
        return;
    }
    if (id == m_layout.expandoId && id != kNoControl) {
        toggleExpanded();
        return;
    }
    if (id == m_layout.verificationId && id != kNoControl) {
        notify(TDN_VERIFICATION_CLICKED, isChecked(id) ? 1 : 0);
        return;
    }
    if (id == IDCANCEL && !cancelAllowed())
        return;
    // An answer of 1 (S_FALSE) keeps the dialog open. Other values, including the 0 given without
    // a callback, let it close.
    if (notify(TDN_BUTTON_CLICKED, static_cast<WPARAM>(id & 0xFFFF)) == 1)
        return;
    // The results are read while the controls still exist, as verificationResult and radioResult
    // are asked for after the dialog has ended. A radio result of -1 means that none was checked.
    m_verification = (m_layout.verificationId != kNoControl && isChecked(m_layout.verificationId)) ? 1 : 0;
    m_radio = -1;
    for (UINT i = 0; i < m_config.cRadioButtons; ++i) {
        const int rid = m_config.pRadioButtons[i].nButtonID;
        if (isChecked(rid)) {
            m_radio = rid;
            break;
        }
    }
    EndDialog(id & 0xFFFF);
}

void TaskDialogWindow::OnTimer(int id)
{
    if (id == kCallbackTimer) {
        if (m_config.pfCallback == nullptr)
            return;
        // The client gets the milliseconds since the dialog was built or since the last restart;
        // answering 1 starts the count again from zero.
        if (notify(TDN_TIMER, static_cast<WPARAM>(m_timerBase.elapsed())) == 1)
            m_timerBase.restart();
        return;
    }
    if (id != kAnimationTimer)
        return;
    // A tenth of the distance per tick: with m_delta 50 the height changes by 5 each 25 ms, and
    // finishAnimation runs at the tenth tick, after about 250 ms.
    const int step = std::max(1, m_delta / 10);
    m_progress += step;
    setFixedHeight(height() + (m_expanded ? step : -step));
    if (m_progress >= m_delta)
        finishAnimation();
}

// The timers are stopped first so that no TDN_TIMER can follow TDN_DESTROYED.
void TaskDialogWindow::OnDestroy()
{
    KillTimer(kCallbackTimer);
    KillTimer(kAnimationTimer);
    notify(TDN_DESTROYED);
}

// Collects the existing controls that sit below the main area and so shift as a block when it
// grows or shrinks. Command links are left out because they stand in the main area, where
// toggleExpanded moves them itself.
std::vector<int> TaskDialogWindow::bottomControls() const
{
    std::vector<int> ids = {m_layout.expandoId, m_layout.verificationId, m_layout.footerIconId, m_layout.footerId};
    for (int id : kCommonButtonIds)
        ids.push_back(id);
    if ((m_config.dwFlags & TDF_USE_COMMAND_LINKS) == 0) {
        for (UINT i = 0; i < m_config.cButtons; ++i)
            ids.push_back(m_config.pButtons[i].nButtonID);
    }
    std::erase_if(ids, [this](int id) { return id == kNoControl || item(id) == nullptr; });
    return ids;
}

void TaskDialogWindow::moveBy(int id, int dy)
{
    if (QWidget* w = item(id))
        w->move(w->x(), w->y() + dy);
}

// Flips the state first; everything after reads the new m_expanded. Without animation, moves,
// height and bands change here at once. With it, this only prepares the target in m_pending and
// m_delta, OnTimer changes the height and finishAnimation puts the rest in place.
void TaskDialogWindow::toggleExpanded()
{
    // A second toggle during a run would overwrite the m_delta and m_pending that the run still
    // needs.
    if (animating())
        return;
    m_expanded = !m_expanded;
    setItemText(m_layout.expandoId, ui::qs(m_expanded ? m_texts.expandedControl : m_texts.collapsedControl));
    QWidget* info = item(m_layout.expandedId);
    const int infoHeight = info != nullptr ? info->height() : 0;
    if (m_animate) {
        showItem(m_layout.expandedId, false);
        if (!m_layout.expandedInFooter) {
            for (int id : bottomControls())
                showItem(id, false);
        }
    }
    if (!m_layout.expandedInFooter) {
        // With information 40 high the distance is 50: on expanding, the controls below it move
        // down by 50 and a separator at 200 goes to 250; collapsing takes the same 50 back.
        m_delta = infoHeight + 10;
        const int d = m_expanded ? m_delta : -m_delta;
        for (UINT i = 0; i < m_config.cRadioButtons; ++i)
            moveBy(m_config.pRadioButtons[i].nButtonID, d);
        if (m_config.dwFlags & TDF_USE_COMMAND_LINKS) {
            for (UINT i = 0; i < m_config.cButtons; ++i)
                moveBy(m_config.pButtons[i].nButtonID, d);
        }
        moveBy(m_layout.progressId, d);
        if (m_animate) {
            m_progress = 0;
            m_pending = {m_separators[0] == kNoControl ? kNoControl : m_separators[0] + d,
                         m_separators[1] == kNoControl ? kNoControl : m_separators[1] + d, m_separators[2]};
            // With no separators paintEvent fills the whole client area in the main colour, so no
            // band shows at an outdated place while the height changes.
            m_separators = {kNoControl, kNoControl, kNoControl};
        } else {
            for (int id : bottomControls())
                moveBy(id, d);
            showItem(m_layout.expandedId, m_expanded);
            for (int i = 0; i < 2; ++i) {
                if (m_separators[i] != kNoControl)
                    m_separators[i] += d;
            }
            setFixedHeight(height() + d);
        }
    } else {
        m_delta = infoHeight + 20;
        // Read before the height changes, because the old bottom edge is where the new band
        // starts. At height 300 with information 40 high, the dialog grows by 60 to 360 and the
        // third separator is 300.
        const int clientHeight = height();
        if (m_animate) {
            m_progress = 0;
            m_pending = {m_separators[0], m_separators[1], m_expanded ? clientHeight : kNoControl};
            m_separators[2] = kNoControl;
        } else {
            setFixedHeight(height() + (m_expanded ? m_delta : -m_delta));
            showItem(m_layout.expandedId, m_expanded);
            m_separators[2] = m_expanded ? clientHeight : kNoControl;
        }
    }
    if (m_animate) {
        if (info != nullptr)
            info->setFocus();
        update();
        SetTimer(kAnimationTimer, kAnimationTimerMs);
    } else {
        update();
    }
    // Sent straight away with the new state, so during an animation the client hears of it before
    // the dialog has its final height.
    notify(TDN_EXPANDO_BUTTON_CLICKED, m_expanded ? 1 : 0);
}

// Stopping the timer makes animating() false, so the expando works again. The bottom controls are
// moved while still hidden and shown afterwards, which avoids a visible jump.
void TaskDialogWindow::finishAnimation()
{
    KillTimer(kAnimationTimer);
    if (!m_layout.expandedInFooter) {
        for (int id : bottomControls())
            moveBy(id, m_expanded ? m_delta : -m_delta);
    }
    m_separators = m_pending;
    if (m_expanded)
        showItem(m_layout.expandedId, true);
    if (!m_layout.expandedInFooter) {
        for (int id : bottomControls())
            showItem(id, true);
        for (UINT i = 0; i < m_config.cButtons; ++i)
            showItem(m_config.pButtons[i].nButtonID, true);
        for (UINT i = 0; i < m_config.cRadioButtons; ++i)
            showItem(m_config.pRadioButtons[i].nButtonID, true);
        showItem(m_layout.progressId, true);
    }
    setFocusTo(m_layout.expandoId);
    update();
}

// Separators are y positions. For height 300 and separators 200 and 250: main colour on rows 0 to
// 199, a line at 200, bottom colour on 201 to 248, a line at 249, a light row at 250 and bottom
// colour on 251 to 299.
void TaskDialogWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width();
    const int h = height();
    const auto& s = m_separators;
    if (s[0] == kNoControl) {
        p.fillRect(0, 0, w, h, kMainArea);
        return;
    }
    // A missing next separator stretches the band to the bottom edge; a band without rows is
    // skipped.
    auto band = [&](int from, int next) {
        const int to = next == kNoControl ? h : next;
        if (to > from)
            p.fillRect(0, from, w, to - from, kBottomArea);
    };
    p.fillRect(0, 0, w, s[0], kMainArea);
    p.fillRect(0, s[0], w, 1, kSeparator);
    band(s[0] + 1, s[1] != kNoControl ? s[1] - 1 : s[2]);
    for (int i = 1; i < 3; ++i) {
        if (s[i] == kNoControl)
            continue;
        p.fillRect(0, s[i] - 1, w, 1, kSeparator);
        p.fillRect(0, s[i], w, 1, kMainArea);
        band(s[i] + 1, i == 1 && s[2] != kNoControl ? s[2] - 1 : kNoControl);
    }
}

void TaskDialogWindow::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
        notify(TDN_HELP);
        return;
    }
    ui::Dialog::keyPressEvent(e);
}

void TaskDialogWindow::showProgressState()
{
    auto* bar = control<QProgressBar>(m_layout.progressId);
    if (bar == nullptr)
        return;
    // Starting from the dialog's palette each time drops the red or yellow of an earlier state,
    // which is how the normal state gets its colour back.
    QPalette palette = this->palette();
    if (m_progressState == PBST_ERROR)
        palette.setColor(QPalette::Highlight, QColor(218, 38, 38));
    else if (m_progressState == PBST_PAUSED)
        palette.setColor(QPalette::Highlight, QColor(218, 203, 38));
    bar->setPalette(palette);
}

// A value of 0 clears the icon. Whether another value is a handle or an id depends on the flag in
// the configuration, not on the message, so a client must keep to the kind it started with.
void TaskDialogWindow::updateIcon(bool footer, LPARAM value)
{
    // A dialog laid out without the icon's control gains none: only the stored icon changes.
    const std::uintptr_t v = static_cast<std::uintptr_t>(value);
    if (footer) {
        m_footerIcon = v == 0 ? QIcon() : taskDialogIcon(m_config, v, (m_config.dwFlags & TDF_USE_HICON_FOOTER) != 0);
        if (m_layout.footerIconId != kNoControl)
            setIcon(m_layout.footerIconId, m_footerIcon, {16, 16});
        return;
    }
    m_mainIcon = v == 0 ? QIcon() : taskDialogIcon(m_config, v, (m_config.dwFlags & TDF_USE_HICON_MAIN) != 0);
    if (m_layout.mainIconId != kNoControl)
        setIcon(m_layout.mainIconId, m_mainIcon, {32, 32});
    if (m_config.dwFlags & TDF_CAN_BE_MINIMIZED)
        setWindowIcon(m_mainIcon);
}

void TaskDialogWindow::setElementText(int id, const std::u16string& text)
{
    QWidget* w = item(id);
    // Only the labels made for links in OnInitDialog are recognised by their rich text format;
    // they need the markup converted again, while other elements take the text as it is.
    if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && label->textFormat() == Qt::RichText)
        label->setText(linkHtml(text));
    else
        setItemText(id, ui::qs(text));
}

LRESULT TaskDialogWindow::taskMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    const int id = static_cast<int>(wParam);
    switch (message) {
    case TDM_CLICK_BUTTON:
        setFocusTo(id);
        // The click may end the dialog, so it is handed to post instead of being run inside the
        // sender's call; the result tells whether post took it.
        return post([this, id] { command(id); }) ? 1 : 0;
    case TDM_SET_MARQUEE_PROGRESS_BAR:
        if (wParam != 0)
            setProgressRange(m_layout.progressId, 0, 0);
        else
            setProgressRange(m_layout.progressId, m_rangeLow, m_rangeHigh);
        return static_cast<LRESULT>(wParam);
    case TDM_SET_PROGRESS_BAR_STATE:
        m_progressState = id;
        showProgressState();
        return 1;
    case TDM_SET_PROGRESS_BAR_RANGE: {
        // Packs the old range as the message does, low limit in the low word: the initial 0 to 100
        // comes back as 100 * 65536 = 6553600.
        const LRESULT previous = (m_rangeHigh << 16) | (m_rangeLow & 0xFFFF);
        m_rangeLow = static_cast<int>(lParam & 0xFFFF);
        m_rangeHigh = static_cast<int>((lParam >> 16) & 0xFFFF);
        setProgressRange(m_layout.progressId, m_rangeLow, m_rangeHigh);
        return previous;
    }
    case TDM_SET_PROGRESS_BAR_POS: {
        const int previous = progressPos(m_layout.progressId);
        setProgressPos(m_layout.progressId, id);
        return previous;
    }
    case TDM_SET_ELEMENT_TEXT:
    case TDM_UPDATE_ELEMENT_TEXT: {
        const int target = wParam == TDE_CONTENT                ? m_layout.contentId
                           : wParam == TDE_EXPANDED_INFORMATION ? m_layout.expandedId
                           : wParam == TDE_FOOTER               ? m_layout.footerId
                           : wParam == TDE_MAIN_INSTRUCTION     ? m_layout.mainInstructionId
                                                                : kNoControl;
        // For an element the dialog does not have, the update message still reports 1 and the set
        // message 0. Further down, a null text empties the element.
        if (target == kNoControl || item(target) == nullptr)
            return message == TDM_UPDATE_ELEMENT_TEXT ? 1 : 0;
        const auto* text = reinterpret_cast<PCWSTR>(lParam);
        setElementText(target, text != nullptr ? std::u16string(text) : std::u16string());
        return 1;
    }
    case TDM_CLICK_RADIO_BUTTON:
        for (UINT i = 0; i < m_config.cRadioButtons; ++i) {
            const int rid = m_config.pRadioButtons[i].nButtonID;
            // Clears the other radio buttons as it checks the wanted one, so an id that is not in
            // the list leaves none checked.
            setCheckState(rid, rid == id ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        }
        setFocusTo(id);
        return 0;
    case TDM_ENABLE_BUTTON:
        enableItem(id, lParam != 0);
        return 0;
    case TDM_ENABLE_RADIO_BUTTON:
        // Keeps this message from enabling or disabling a control that is not a radio button.
        if (isRadio(id))
            enableItem(id, lParam != 0);
        return 0;
    case TDM_CLICK_VERIFICATION:
        if (m_layout.verificationId != kNoControl) {
            setCheckState(m_layout.verificationId, wParam != 0 ? ui::BST_CHECKED : ui::BST_UNCHECKED);
            if (lParam != 0)
                setFocusTo(m_layout.verificationId);
        }
        return 0;
    case TDM_UPDATE_ICON:
        updateIcon(wParam != 0, lParam);
        return 0;
    case TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE:
        // CommandLink has to be tested first, since it is a QAbstractButton as well and would
        // otherwise get a plain button icon. Clearing the state restores what OnInitDialog set:
        // the arrow, or no image under TDF_USE_COMMAND_LINKS_NO_ICON.
        if (auto* link = dynamic_cast<CommandLink*>(item(id))) {
            if (lParam != 0)
                link->setImage(m_icons.shield, false);
            else if ((m_config.dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON) == 0)
                link->setImage(m_icons.arrow, true);
            else
                link->setImage({}, false);
        } else if (auto* button = dynamic_cast<QAbstractButton*>(item(id))) {
            button->setIcon(lParam != 0 ? m_icons.shield : QIcon());
        }
        return 0;
    default:
        return 0;
    }
}

} // namespace zxp::taskdialog
