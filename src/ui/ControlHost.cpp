/*
 * Builds Qt widgets from a dialog template and lets callers work them by integer id, in the manner
 * of the Win32 dialog functions. buildControls() creates the widgets, records them in m_entries
 * and connects their signals to notify(), which hands them to OnCommand(). Posted messages and
 * calls travel through Qt's event queue to a HostDispatcher, which runs them while the window they
 * were posted for still exists. beginWindow() opens that period and endWindow() closes it;
 * m_exists and m_generation carry this state. m_quiet is raised while code changes a combo or list
 * box, so that the change is not reported as the user's.
 */
#include "ui/ControlHost.h"

#include "ui/QtText.h"
#include "ui/resources/Satellite.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <deque>

namespace zxp::ui {
namespace {

// Set on each registered widget, so that controlIdOf() and findControl() can read the id from the
// bare widget without knowing its host.
const char* const kIdProperty = "zxpControlId";
const char* const kLinkTextProperty = "zxpLinkText";

// A fixed number, not one handed out at run time: the key library carries a copy of this code of its
// own, and a message it posts to one of the program's windows (a token event for a key list) must be
// known as a message by the program's copy too.
QEvent::Type hostEventType()
{
    return static_cast<QEvent::Type>(QEvent::User + 0x2A7);
}

class HostEvent : public QEvent
{
public:
    HostEvent(unsigned gen, std::uint32_t msg, WPARAM wp, LPARAM lp, std::function<void()> fn)
        : QEvent(hostEventType()), generation(gen), message(msg), wParam(wp), lParam(lp), call(std::move(fn))
    {}
    unsigned generation;
    std::uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
    std::function<void()> call;
};

// A link control's text: the part between "<a>" and "</a>" is the link, the rest plain text; a text
// without those marks is a link as a whole.
QString linkMarkup(const QString& text)
{
    // The closing mark is searched for behind the opening one, so one that stands earlier is not
    // paired with it. If either is missing the whole text becomes the link, a lone mark showing as
    // plain characters.
    const qsizetype open = text.indexOf(QLatin1String("<a>"));
    const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1String("</a>"), open + 3);
    if (close < 0)
        return QStringLiteral("<a href=\"#\">%1</a>").arg(text.toHtmlEscaped());
    return text.left(open).toHtmlEscaped() +
           QStringLiteral("<a href=\"#\">%1</a>").arg(text.mid(open + 3, close - open - 3).toHtmlEscaped()) +
           text.mid(close + 4).toHtmlEscaped();
}

// Encodes UTF-16 as UTF-8 straight into a wiped buffer, so no other copy of a secret is made.
// Unpaired surrogates become U+FFFD, as a typed password cannot hold them anyway.
SecureBuffer encodeSecret(const QString& text)
{
    // Three bytes for each UTF-16 unit is the most the loop can write, so n stays inside the
    // buffer without a check: 5 units get 15 bytes.
    SecureBuffer out(static_cast<std::size_t>(text.size()) * 3);
    std::size_t n = 0;
    const QChar* d = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = d[i].unicode();
        // The length is tested first, so a high surrogate in last place does not cause a read past
        // the end. ++i consumes the second half of a pair: D83D DE00 becomes U+1F600, written
        // below as F0 9F 98 80.
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && d[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(static_cast<char16_t>(cp), d[++i].unicode());
        } else if (QChar::isSurrogate(cp)) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out[n++] = static_cast<std::uint8_t>(cp);
        } else if (cp < 0x800) {
            out[n++] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
            out[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
            out[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        } else {
            // Four bytes from two units: still within the 3-bytes-per-unit budget.
            out[n++] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            out[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            out[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        }
    }
    out.resize(n);
    return out;
}

bool isSortedBefore(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

} // namespace

// Leaves the caller with a null string in either case. Storage shared with another QString is only
// let go, so a caller that wants it overwritten must first make the other holder drop its share,
// as takeSecretText() does.
void wipeString(QString& s)
{
    // Only storage that nobody else shares is overwritten in place; data() would otherwise copy it.
    if (!s.isEmpty() && s.isDetached())
        secureWipe(s.data(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    s = QString();
}

// Receives the posted messages and the timers of one host.
class HostDispatcher : public QObject
{
public:
    HostDispatcher(ControlHost* host, QObject* parent) : QObject(parent), m_host(host) {}

    bool event(QEvent* e) override
    {
        if (e->type() != hostEventType())
            return QObject::event(e);
        auto* he = static_cast<HostEvent*>(e);
        // An event can outlive the window it was posted for. One posted in generation 3 is dropped
        // once beginWindow() has moved on to 4, rather than reaching a window that knows nothing
        // of it.
        if (m_host->m_exists && he->generation == m_host->m_generation) {
            if (he->call)
                he->call();
            else
                m_host->OnMessage(he->message, he->wParam, he->lParam);
        }
        return true;
    }

private:
    ControlHost* m_host;
};

ControlHost::ControlHost(const DialogTemplate& t, QWidget* host)
    : m_template(t), m_host(host), m_dispatcher(new HostDispatcher(this, host))
{}

ControlHost::~ControlHost()
{
    // Controls and timers go before the host's members do, so that nothing they emit while
    // being destroyed reaches a host that is half gone.
    m_exists = false;
    // This also deletes the timers, which are the dispatcher's children, and Qt discards the
    // events still queued for it. The pointers in m_timers dangle from here on, which is why the
    // map is merely cleared.
    delete m_dispatcher;
    m_timers.clear();
    for (auto& e : m_entries)
        delete e.widget.data();
    m_entries.clear();
}

// ---- building ----

QSize ControlHost::baseUnits() const
{
    // The average letter width of the host's font, rounded, as Win32 derives dialog base units: 52
    // letters measuring 340 pixels give 340 / 26 = 13, then (13 + 1) / 2 = 7.
    QFontMetrics fm(m_host->font());
    int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, fm.height()};
}

// Horizontal dialog units are quarters of the base width, vertical ones eighths of the base
// height. Adding half the divisor rounds to the nearest pixel: with a base of 6 by 13, cx 50 gives
// (300 + 2) / 4 = 75 and cy 14 gives (182 + 4) / 8 = 23.
QRect ControlHost::mapDialogRect(const DluRect& r) const
{
    QSize base = baseUnits();
    auto scale = [](int v, int unit, int div) { return (v * unit + div / 2) / div; };
    return {scale(r.x, base.width(), 4), scale(r.y, base.height(), 8), scale(r.cx, base.width(), 4),
            scale(r.cy, base.height(), 8)};
}

// Makes the widget for one template entry but neither records nor connects it. registerControl()
// does that afterwards, so the texts set here cause no notification.
QWidget* ControlHost::createControl(const Control& c, QWidget* parent)
{
    using namespace ControlFlag;
    QString text = qs(c.text);
    // A text from the module replaces the template's own. It is looked up by the low 16 bits of
    // the id, so -2 asks for 0xFFFE. IDC_STATIC may be carried by several controls and cannot name
    // one text.
    if (m_template.module && c.id != IDC_STATIC) {
        if (auto t = m_template.module->dialogText(m_template.id, static_cast<std::uint32_t>(c.id) & 0xFFFFu))
            text = qs(*t);
    }
    Qt::Alignment align = (c.flags & Centre) ? Qt::AlignHCenter : (c.flags & Right) ? Qt::AlignRight : Qt::AlignLeft;

    QWidget* w = nullptr;
    switch (c.kind) {
    case ControlKind::Static: {
        auto* l = new QLabel(parent);
        // Texts often carry outside input (error messages, names): never interpret them as markup.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        l->setAlignment(align | Qt::AlignTop);
        l->setText(text);
        w = l;
        break;
    }
    case ControlKind::Edit:
        if (c.flags & MultiLine) {
            auto* e = new QPlainTextEdit(parent);
            e->setReadOnly(c.flags & ReadOnly);
            e->setPlainText(text);
            w = e;
            break;
        }
        [[fallthrough]];
    case ControlKind::PasswordEdit: {
        auto* e = new QLineEdit(parent);
        e->setReadOnly(c.flags & ReadOnly);
        e->setAlignment(align);
        if (c.kind == ControlKind::PasswordEdit)
            e->setEchoMode(QLineEdit::Password);
        if (c.flags & Number)
            e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
        if (c.limit > 0)
            e->setMaxLength(c.limit);
        e->setText(text);
        w = e;
        break;
    }
    case ControlKind::Button:
    case ControlKind::DefaultButton: {
        auto* b = new QPushButton(text, parent);
        // Enter is handled by the dialog (the default button rule), not by Qt's auto-default.
        b->setAutoDefault(false);
        b->setDefault(c.kind == ControlKind::DefaultButton);
        w = b;
        break;
    }
    case ControlKind::CheckBox: {
        auto* b = new QCheckBox(text, parent);
        b->setTristate(c.flags & Tristate);
        w = b;
        break;
    }
    case ControlKind::Radio: {
        auto* b = new QRadioButton(text, parent);
        b->setAutoExclusive(false); // groups are made from the template's Group marks
        w = b;
        break;
    }
    case ControlKind::ComboBox: {
        auto* b = new QComboBox(parent);
        b->setEditable(c.flags & Editable);
        if (b->isEditable())
            b->setEditText(text);
        w = b;
        break;
    }
    case ControlKind::ListBox: {
        auto* l = new QListWidget(parent);
        l->setSelectionMode((c.flags & MultiSelect) ? QAbstractItemView::ExtendedSelection
                                                    : QAbstractItemView::SingleSelection);
        w = l;
        break;
    }
    case ControlKind::ListView:
    case ControlKind::Tree: {
        auto* t = new QTreeWidget(parent);
        bool report = c.kind == ControlKind::ListView;
        t->setRootIsDecorated(!report);
        t->setUniformRowHeights(true);
        t->setAllColumnsShowFocus(report);
        t->setHeaderHidden(!report || (c.flags & NoHeader));
        t->setSelectionMode((c.flags & MultiSelect) ? QAbstractItemView::ExtendedSelection
                                                    : QAbstractItemView::SingleSelection);
        if (!report)
            t->setColumnCount(1);
        w = t;
        break;
    }
    case ControlKind::Progress: {
        auto* p = new QProgressBar(parent);
        p->setRange(0, 100);
        p->setValue(0);
        p->setTextVisible(false);
        w = p;
        break;
    }
    case ControlKind::Picture: {
        auto* l = new QLabel(parent);
        l->setAlignment((c.flags & Centre) ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop));
        w = l;
        break;
    }
    case ControlKind::GroupBox:
        w = new QGroupBox(text, parent);
        break;
    case ControlKind::Hyperlink: {
        auto* l = new QLabel(parent);
        l->setTextFormat(Qt::RichText);
        // Qt must not open the link itself: with this off a click arrives as linkActivated, which
        // connectNotifications() reports as Clicked.
        l->setOpenExternalLinks(false);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        l->setProperty(kLinkTextProperty, text);
        l->setText(linkMarkup(text));
        w = l;
        break;
    }
    case ControlKind::Separator: {
        auto* f = new QFrame(parent);
        f->setFrameShape(QFrame::HLine);
        f->setFrameShadow(QFrame::Sunken);
        w = f;
        break;
    }
    case ControlKind::Placeholder:
        w = new QWidget(parent);
        break;
    }
    if (c.flags & Bold) {
        QFont f = w->font();
        f.setBold(true);
        w->setFont(f);
    }
    return w;
}

// The lambdas hold the id by value, because the entry passed in lives in m_entries and moves when
// that vector grows. The widget is the context object, so a connection ends with its widget.
void ControlHost::connectNotifications(const Entry& e)
{
    const int id = e.id;
    QWidget* w = e.widget;
    auto send = [this, id](Notification n) { notify(id, n); };
    // For signals that Qt also emits when code changes the control: they are held back while
    // m_quiet is above zero.
    auto sendIfUser = [this, id](Notification n) {
        if (m_quiet == 0)
            notify(id, n);
    };
    switch (e.kind) {
    case ControlKind::Button:
    case ControlKind::DefaultButton:
    case ControlKind::CheckBox:
    case ControlKind::Radio:
        QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, w,
                         [send] { send(Notification::Clicked); });
        break;
    case ControlKind::Edit:
    case ControlKind::PasswordEdit:
        if (auto* le = qobject_cast<QLineEdit*>(w))
            QObject::connect(le, &QLineEdit::textChanged, w, [send] { send(Notification::Changed); });
        else if (auto* pe = qobject_cast<QPlainTextEdit*>(w))
            QObject::connect(pe, &QPlainTextEdit::textChanged, w, [send] { send(Notification::Changed); });
        break;
    case ControlKind::ComboBox: {
        auto* cb = static_cast<QComboBox*>(w);
        QObject::connect(cb, &QComboBox::currentIndexChanged, w,
                         [sendIfUser] { sendIfUser(Notification::SelectionChanged); });
        if (cb->isEditable())
            QObject::connect(cb, &QComboBox::editTextChanged, w, [sendIfUser] { sendIfUser(Notification::Changed); });
        break;
    }
    case ControlKind::ListBox: {
        auto* lw = static_cast<QListWidget*>(w);
        QObject::connect(lw, &QListWidget::itemSelectionChanged, w,
                         [sendIfUser] { sendIfUser(Notification::SelectionChanged); });
        QObject::connect(lw, &QListWidget::itemDoubleClicked, w, [send] { send(Notification::DoubleClicked); });
        break;
    }
    case ControlKind::ListView: {
        auto* tw = static_cast<QTreeWidget*>(w);
        // List views and trees are not covered by m_quiet: code that fills the widget or selects
        // in it brings these notifications just as a user would.
        QObject::connect(tw, &QTreeWidget::itemSelectionChanged, w, [send] { send(Notification::SelectionChanged); });
        QObject::connect(tw, &QTreeWidget::itemChanged, w, [send] { send(Notification::ItemChanged); });
        QObject::connect(tw, &QTreeWidget::itemDoubleClicked, w, [send] { send(Notification::DoubleClicked); });
        break;
    }
    case ControlKind::Tree: {
        auto* tw = static_cast<QTreeWidget*>(w);
        QObject::connect(tw, &QTreeWidget::currentItemChanged, w, [send] { send(Notification::SelectionChanged); });
        QObject::connect(tw, &QTreeWidget::itemDoubleClicked, w, [send] { send(Notification::DoubleClicked); });
        break;
    }
    case ControlKind::Hyperlink:
        QObject::connect(static_cast<QLabel*>(w), &QLabel::linkActivated, w, [send] { send(Notification::Clicked); });
        break;
    default:
        break;
    }
}

// May be run again: what an earlier run made is deleted first. Controls are registered in template
// order, and the label pass and layoutFlow() rely on that order.
void ControlHost::buildControls()
{
    for (auto& e : m_entries)
        delete e.widget.data();
    m_entries.clear();
    for (QButtonGroup* g : m_radioGroups)
        delete g;
    m_radioGroups.clear();

    if (m_template.module) {
        if (auto caption = m_template.module->dialogText(m_template.id, res::kCaptionKey))
            m_host->setWindowTitle(qs(*caption));
        else
            m_host->setWindowTitle(qs(m_template.caption));
    } else {
        m_host->setWindowTitle(qs(m_template.caption));
    }

    QButtonGroup* group = nullptr;
    for (const Control& c : m_template.controls) {
        QWidget* w = createControl(c, m_host);
        registerControl(c.id, c.kind, w, c.flags);
        // A Group mark on a control of whatever kind ends the current radio group, and the next
        // radio button opens a new one. Take radio A with the mark, radio B, a check box with the
        // mark, radio C: A and B exclude each other and C stands alone. Unmarked controls in
        // between do not split a group.
        if (c.flags & ControlFlag::Group)
            group = nullptr;
        if (c.kind == ControlKind::Radio) {
            if (!group) {
                group = new QButtonGroup(m_host);
                group->setExclusive(true);
                m_radioGroups.push_back(group);
            }
            group->addButton(static_cast<QRadioButton*>(w));
        }
        if (!m_template.size.empty()) {
            QRect r = mapDialogRect(c.rect);
            if (c.kind == ControlKind::ComboBox) // a combo's template height includes its drop-down list
                r.setHeight(w->sizeHint().height());
            w->setGeometry(r);
        }
    }

    // A static's mnemonic moves the focus to the control after it, as on the system's dialogs.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        auto* label = qobject_cast<QLabel*>(m_entries[i].widget.data());
        if (!label || m_entries[i].kind != ControlKind::Static || !label->text().contains(QLatin1Char('&')))
            continue;
        for (std::size_t j = i + 1; j < m_entries.size(); ++j) {
            QWidget* next = m_entries[j].widget;
            if (next && next->focusPolicy() != Qt::NoFocus) {
                label->setBuddy(next);
                break;
            }
        }
    }
    for (auto& e : m_entries) {
        // A group box goes behind its siblings, so that the controls it surrounds are drawn over
        // it and receive the mouse clicks.
        if (e.kind == ControlKind::GroupBox)
            e.widget->lower();
        if (e.flags & ControlFlag::Hidden)
            e.widget->hide();
        if (e.flags & ControlFlag::Disabled)
            e.widget->setEnabled(false);
    }

    if (m_template.size.empty() && !m_template.controls.empty())
        layoutFlow();
}

// Arranges controls that have no positions: one row for each, unless SameRow joins it to the row
// before, and the push buttons together at the bottom right. Buttons do not end a row, so a
// SameRow control after a button joins the row before that button.
void ControlHost::layoutFlow()
{
    delete m_host->layout();
    auto* outer = new QVBoxLayout(m_host);
    QBoxLayout* row = nullptr;
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (const auto& e : m_entries) {
        if (e.kind == ControlKind::Button || e.kind == ControlKind::DefaultButton) {
            buttons->addWidget(e.widget);
            continue;
        }
        if (!row || !(e.flags & ControlFlag::SameRow)) {
            row = new QHBoxLayout;
            outer->addLayout(row);
        }
        row->addWidget(e.widget, e.kind == ControlKind::Static ? 0 : 1);
    }
    outer->addStretch(1);
    outer->addLayout(buttons);
}

// The entry is stored before connecting, as the connections are made from it. The flags are kept
// for later use, for instance Sorted by addString(). Ids are not checked for duplicates; entry()
// finds the first live one.
void ControlHost::registerControl(int id, ControlKind kind, QWidget* widget, unsigned flags)
{
    widget->setProperty(kIdProperty, id);
    m_entries.push_back({id, kind, flags, widget});
    connectNotifications(m_entries.back());
}

// IDC_STATIC never matches, because several controls may carry it, and neither does an entry whose
// widget is gone. The pointer leads into m_entries, so it must not be kept across a registration
// or a rebuild.
const ControlHost::Entry* ControlHost::entry(int id) const
{
    if (id == IDC_STATIC)
        return nullptr;
    for (const auto& e : m_entries) {
        if (e.id == id && e.widget)
            return &e;
    }
    return nullptr;
}

QWidget* ControlHost::item(int id) const
{
    const Entry* e = entry(id);
    return e ? e->widget.data() : nullptr;
}

std::vector<int> ControlHost::controlIds() const
{
    std::vector<int> ids;
    for (const auto& e : m_entries) {
        if (e.id != IDC_STATIC && e.widget)
            ids.push_back(e.id);
    }
    return ids;
}

// Puts another widget in a control's place, with its id, geometry, state, layout slot and tab
// position, then deletes the old one. The entry becomes a Placeholder and nothing is connected
// here, so the caller has to listen to the new widget itself. With no live control of that id the
// result is null and the replacement is untouched.
QWidget* ControlHost::replaceControl(int id, QWidget* replacement)
{
    for (auto& e : m_entries) {
        if (e.id != id || !e.widget)
            continue;
        QWidget* old = e.widget;
        replacement->setParent(m_host);
        replacement->setGeometry(old->geometry());
        replacement->setEnabled(old->isEnabled());
        // isHidden() tells whether the control itself was hidden; isVisible() would be false for a
        // control whose window is not yet shown.
        replacement->setVisible(!old->isHidden());
        replacement->setProperty(kIdProperty, id);
        if (QLayout* layout = m_host->layout())
            delete layout->replaceWidget(old, replacement);
        // Must run while the old widget still exists: the replacement is placed right after it in
        // the tab chain and stays there when the old one goes.
        QWidget::setTabOrder(old, replacement);
        e.widget = replacement;
        e.kind = ControlKind::Placeholder;
        delete old;
        return replacement;
    }
    return nullptr;
}

// ---- state by id ----

void ControlHost::enableItem(int id, bool enable)
{
    if (QWidget* w = item(id))
        w->setEnabled(enable);
}

bool ControlHost::isItemEnabled(int id) const
{
    QWidget* w = item(id);
    return w && w->isEnabled();
}

void ControlHost::showItem(int id, bool show)
{
    if (QWidget* w = item(id))
        w->setVisible(show);
}

bool ControlHost::isItemShown(int id) const
{
    QWidget* w = item(id);
    // Asks for the control's own state, so a control on a page that is not on show can still count
    // as shown.
    return w && !w->isHidden();
}

QString ControlHost::itemText(int id) const
{
    const Entry* e = entry(id);
    if (!e)
        return {};
    QWidget* w = e->widget;
    // Must come before the QLabel test, as a link is a QLabel too and would give its markup.
    if (e->kind == ControlKind::Hyperlink)
        return w->property(kLinkTextProperty).toString();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* le = qobject_cast<QLineEdit*>(w))
        return le->text();
    if (auto* pe = qobject_cast<QPlainTextEdit*>(w))
        return pe->toPlainText();
    if (auto* cb = qobject_cast<QComboBox*>(w))
        return cb->isEditable() || cb->currentIndex() >= 0 ? cb->currentText() : QString();
    if (auto* lw = qobject_cast<QListWidget*>(w)) {
        int sel = curSel(id);
        return sel >= 0 ? lw->item(sel)->text() : QString();
    }
    return {};
}

// While the window exists, new text in an edit field or editable combo is reported as Changed,
// just like typing, so a handler that sets its own field must allow for being entered again. List
// boxes and fixed combos are left as they are; setCurSel() picks their entry.
void ControlHost::setItemText(int id, const QString& text)
{
    const Entry* e = entry(id);
    if (!e)
        return;
    QWidget* w = e->widget;
    if (e->kind == ControlKind::Hyperlink) {
        w->setProperty(kLinkTextProperty, text);
        static_cast<QLabel*>(w)->setText(linkMarkup(text));
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setText(text);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(text);
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(text);
    } else if (auto* le = qobject_cast<QLineEdit*>(w)) {
        le->setText(text);
    } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
        pe->setPlainText(text);
    } else if (auto* cb = qobject_cast<QComboBox*>(w); cb && cb->isEditable()) {
        cb->setEditText(text);
    }
}

// Blanks around the number are allowed: " 42 " gives 42, while "12a", an empty text or a number
// too large for int gives 0. ok tells such a 0 from a real one, and may be null.
int ControlHost::itemInt(int id, bool* ok) const
{
    bool parsed = false;
    int v = itemText(id).trimmed().toInt(&parsed);
    if (ok)
        *ok = parsed;
    return parsed ? v : 0;
}

void ControlHost::setItemInt(int id, int value)
{
    setItemText(id, QString::number(value));
}

int ControlHost::checkState(int id) const
{
    QWidget* w = item(id);
    if (auto* cb = qobject_cast<QCheckBox*>(w)) {
        switch (cb->checkState()) {
        case Qt::Checked:
            return BST_CHECKED;
        case Qt::PartiallyChecked:
            return BST_INDETERMINATE;
        default:
            return BST_UNCHECKED;
        }
    }
    if (auto* rb = qobject_cast<QRadioButton*>(w))
        return rb->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    return BST_UNCHECKED;
}

namespace {

// Sets a radio button without touching the others of its group, as the system's set-check does.
void setRadioAlone(QRadioButton* rb, bool checked)
{
    // An exclusive group refuses to clear its checked button, so exclusivity is lifted for the
    // change. Afterwards the group may have no button checked, or two; keeping it to one is up to
    // the caller.
    QButtonGroup* g = rb->group();
    bool exclusive = g && g->exclusive();
    if (exclusive)
        g->setExclusive(false);
    rb->setChecked(checked);
    if (exclusive)
        g->setExclusive(true);
}

} // namespace

void ControlHost::setCheckState(int id, int state)
{
    QWidget* w = item(id);
    if (auto* cb = qobject_cast<QCheckBox*>(w)) {
        cb->setCheckState(state == BST_CHECKED         ? Qt::Checked
                          : state == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                       : Qt::Unchecked);
    } else if (auto* rb = qobject_cast<QRadioButton*>(w)) {
        setRadioAlone(rb, state == BST_CHECKED);
    }
}

// Goes by the id range, both ends included, and not by button groups. With ids 10 to 12 and
// checkId 11, the outer two are cleared and 11 is set; a checkId outside the range clears them
// all.
void ControlHost::checkRadioButton(int firstId, int lastId, int checkId)
{
    for (const auto& e : m_entries) {
        if (e.kind != ControlKind::Radio || e.id < firstId || e.id > lastId || !e.widget)
            continue;
        setRadioAlone(static_cast<QRadioButton*>(e.widget.data()), e.id == checkId);
    }
}

void ControlHost::setFocusTo(int id)
{
    if (QWidget* w = item(id))
        w->setFocus(Qt::OtherFocusReason);
}

// Zero or less restores 32767, the default maximum of a QLineEdit.
void ControlHost::setLimit(int id, int characters)
{
    if (auto* le = control<QLineEdit>(id))
        le->setMaxLength(characters > 0 ? characters : 32767);
}

void ControlHost::setPasswordHidden(int id, bool hidden)
{
    if (auto* le = control<QLineEdit>(id))
        le->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
}

void ControlHost::setItemFont(int id, const QFont& font)
{
    if (QWidget* w = item(id))
        w->setFont(font);
}

// ---- combo and list boxes ----

int ControlHost::addString(int id, const QString& text, std::uint64_t data)
{
    const Entry* e = entry(id);
    if (!e)
        return CB_ERR;
    int at = count(id);
    // Walks to the first entry that sorts after the new text: "Beta" goes to index 1 between
    // "alpha" and "gamma", and equal texts keep their order of arrival. This needs entries already
    // in order, which a direct insertString() can upset.
    if (e->flags & ControlFlag::Sorted) {
        at = 0;
        while (at < count(id) && !isSortedBefore(text, entryText(id, at)))
            ++at;
    }
    return insertString(id, at, text, data);
}

int ControlHost::insertString(int id, int index, const QString& text, std::uint64_t data)
{
    // Inserting can shift the current index, which Qt signals and which would otherwise be
    // reported as a selection by the user. m_quiet is a count, not a flag, so nested calls stay
    // silent until the outermost ends.
    ++m_quiet;
    int result = CB_ERR;
    int n = count(id);
    // An index outside the box appends: with 3 entries both -1 and 5 become 3.
    int at = (index < 0 || index > n) ? n : index;
    if (auto* cb = control<QComboBox>(id)) {
        int before = cb->currentIndex();
        cb->insertItem(at, text, QVariant::fromValue<qulonglong>(data));
        // The system selects nothing until told; Qt would select the first entry of an empty box.
        if (before < 0 && !cb->isEditable())
            cb->setCurrentIndex(-1);
        result = at;
    } else if (auto* lw = control<QListWidget>(id)) {
        auto* it = new QListWidgetItem(text);
        it->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(data));
        lw->insertItem(at, it);
        result = at;
    }
    --m_quiet;
    return result;
}

// An index out of range does nothing. takeItem() only removes a list item and passes its ownership
// back, hence the delete.
void ControlHost::deleteString(int id, int index)
{
    ++m_quiet;
    if (auto* cb = control<QComboBox>(id); cb && index >= 0 && index < cb->count())
        cb->removeItem(index);
    else if (auto* lw = control<QListWidget>(id); lw && index >= 0 && index < lw->count())
        delete lw->takeItem(index);
    --m_quiet;
}

void ControlHost::resetContent(int id)
{
    ++m_quiet;
    if (auto* cb = control<QComboBox>(id))
        cb->clear();
    else if (auto* lw = control<QListWidget>(id))
        lw->clear();
    --m_quiet;
}

int ControlHost::count(int id) const
{
    if (auto* cb = control<QComboBox>(id))
        return cb->count();
    if (auto* lw = control<QListWidget>(id))
        return lw->count();
    return 0;
}

int ControlHost::curSel(int id) const
{
    if (auto* cb = control<QComboBox>(id))
        return cb->currentIndex() >= 0 ? cb->currentIndex() : CB_ERR;
    if (auto* lw = control<QListWidget>(id)) {
        // The view may hold a current row without a selection (it takes one on focus).
        if (QListWidgetItem* cur = lw->currentItem(); cur && cur->isSelected())
            return lw->row(cur);
        auto selected = lw->selectedItems();
        return selected.isEmpty() ? LB_ERR : lw->row(selected.front());
    }
    return CB_ERR;
}

// An index out of range clears the selection. Combo and list boxes report no SelectionChanged for
// this, because m_quiet is raised; a caller that wants its handler to run must call it itself.
void ControlHost::setCurSel(int id, int index)
{
    ++m_quiet;
    if (auto* cb = control<QComboBox>(id)) {
        cb->setCurrentIndex(index >= 0 && index < cb->count() ? index : -1);
    } else if (auto* lw = control<QListWidget>(id)) {
        lw->clearSelection();
        if (index >= 0 && index < lw->count())
            lw->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
        else
            lw->setCurrentRow(-1);
    }
    --m_quiet;
}

QString ControlHost::entryText(int id, int index) const
{
    if (auto* cb = control<QComboBox>(id); cb && index >= 0 && index < cb->count())
        return cb->itemText(index);
    if (auto* lw = control<QListWidget>(id); lw && index >= 0 && index < lw->count())
        return lw->item(index)->text();
    return {};
}

std::uint64_t ControlHost::itemData(int id, int index) const
{
    // Goes through 32 bits first, so with CB_ERR at -1 the error value is 0xFFFFFFFF and not
    // sixteen F digits. An entry that stores that same number cannot be told from an error.
    constexpr auto kErr = static_cast<std::uint64_t>(static_cast<std::uint32_t>(CB_ERR));
    if (auto* cb = control<QComboBox>(id); cb && index >= 0 && index < cb->count())
        return cb->itemData(index).value<qulonglong>();
    if (auto* lw = control<QListWidget>(id); lw && index >= 0 && index < lw->count())
        return lw->item(index)->data(Qt::UserRole).value<qulonglong>();
    return kErr;
}

void ControlHost::setItemData(int id, int index, std::uint64_t data)
{
    if (auto* cb = control<QComboBox>(id); cb && index >= 0 && index < cb->count())
        cb->setItemData(index, QVariant::fromValue<qulonglong>(data));
    else if (auto* lw = control<QListWidget>(id); lw && index >= 0 && index < lw->count())
        lw->item(index)->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(data));
}

// Compares whole texts without regard to case: "abc" finds "ABC" but not "abcd". The first match
// wins.
int ControlHost::findStringExact(int id, const QString& text) const
{
    for (int i = 0, n = count(id); i < n; ++i) {
        if (QString::compare(entryText(id, i), text, Qt::CaseInsensitive) == 0)
            return i;
    }
    return CB_ERR;
}

// ---- progress bars and pictures ----

void ControlHost::setProgressRange(int id, int low, int high)
{
    if (auto* p = control<QProgressBar>(id))
        p->setRange(low, std::max(low, high));
}

void ControlHost::setProgressPos(int id, int pos)
{
    // Qt ignores a value outside the range; the system clamps it.
    if (auto* p = control<QProgressBar>(id))
        p->setValue(std::clamp(pos, p->minimum(), p->maximum()));
}

int ControlHost::progressPos(int id) const
{
    auto* p = control<QProgressBar>(id);
    // Qt keeps the value one below the minimum after a reset, which setRange() causes when the old
    // value falls outside: 0 under a new range of 50 to 100 becomes 49, and is lifted to 50 here.
    return p ? std::max(p->value(), p->minimum()) : 0;
}

void ControlHost::setBitmap(int id, const QImage& image)
{
    auto* l = control<QLabel>(id);
    if (!l)
        return;
    if (image.isNull()) {
        l->setPixmap(QPixmap());
        return;
    }
    // A picture larger than its control is shrunk to fit (keeping its proportions) rather than
    // cut off or spread over the controls beside it.
    QPixmap pm = QPixmap::fromImage(image);
    // A label that has no size yet takes the picture unscaled. Otherwise 400 x 200 in a box of 100
    // x 100 becomes 100 x 50, and a picture that already fits is not enlarged.
    QSize box = l->size();
    if (!box.isEmpty() && (pm.width() > box.width() || pm.height() > box.height()))
        pm = pm.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    l->setPixmap(pm);
}

void ControlHost::setCoverBitmap(int id, const QImage& image, Qt::Alignment anchor)
{
    auto* l = control<QLabel>(id);
    if (!l)
        return;
    const QSize box = l->size();
    if (image.isNull() || box.isEmpty()) {
        setBitmap(id, image);
        return;
    }
    const QImage scaled = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // The scaled image covers the box in both directions and the excess is cropped, the anchor
    // naming the edge to keep. A 300 x 100 image for a 100 x 100 box has 200 to spare across: x is
    // 0 for left, 200 for right and 100 for centre.
    const int spareX = scaled.width() - box.width(), spareY = scaled.height() - box.height();
    const int x = (anchor & Qt::AlignLeft) ? 0 : (anchor & Qt::AlignRight) ? spareX : spareX / 2;
    const int y = (anchor & Qt::AlignTop) ? 0 : (anchor & Qt::AlignBottom) ? spareY : spareY / 2;
    l->setPixmap(QPixmap::fromImage(scaled.copy(QRect(QPoint(x, y), box))));
}

void ControlHost::setIcon(int id, const QIcon& icon, QSize size)
{
    if (auto* l = control<QLabel>(id))
        l->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(size));
}

// Moves a secret out of an edit field and leaves the field empty. The field is cleared before
// wipeString() runs, as a line edit can share the string until then and shared storage is not
// overwritten. A control that is no edit field gives an empty buffer.
SecureBuffer ControlHost::takeSecretText(int id)
{
    QString text;
    if (auto* le = control<QLineEdit>(id)) {
        text = le->text();
        le->setText(QString());
    } else if (auto* pe = control<QPlainTextEdit>(id)) {
        text = pe->toPlainText();
        pe->clear();
    } else {
        return {};
    }
    SecureBuffer out = encodeSecret(text);
    wipeString(text);
    return out;
}

QString ControlHost::loadString(std::uint32_t id) const
{
    return m_template.module ? qs(m_template.module->string(id)) : QString();
}

// ---- messages and timers ----

bool ControlHost::postMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    // False means there is no window and nothing was queued. wParam and lParam travel as plain
    // values, so whatever they point to must live until the event is delivered.
    if (!m_exists)
        return false;
    QCoreApplication::postEvent(m_dispatcher, new HostEvent(m_generation, message, wParam, lParam, {}));
    return true;
}

// Runs the handler at once in the caller and returns its result. Unlike postMessage() it does not
// ask whether the window exists.
LRESULT ControlHost::sendMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    return OnMessage(message, wParam, lParam);
}

bool ControlHost::post(std::function<void()> call)
{
    // An empty function is refused, since the dispatcher would take an event without one for
    // message 0.
    if (!m_exists || !call)
        return false;
    QCoreApplication::postEvent(m_dispatcher, new HostEvent(m_generation, 0, 0, 0, std::move(call)));
    return true;
}

void ControlHost::onMessage(std::uint32_t message, std::function<LRESULT(WPARAM, LPARAM)> handler)
{
    m_handlers[message] = std::move(handler);
}

// Looks up the handler set by onMessage(), whose name differs only in the case of its first
// letter. Messages without a handler answer 0.
LRESULT ControlHost::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto it = m_handlers.find(message);
    return it != m_handlers.end() && it->second ? it->second(wParam, lParam) : 0;
}

void ControlHost::OnCommand(int id, Notification code)
{
    (void)id;
    (void)code;
}

void ControlHost::notify(int id, Notification code)
{
    if (m_exists)
        OnCommand(id, code);
}

void ControlHost::SetTimer(int id, int milliseconds)
{
    // A reference into the map, so the assignment below stores a new timer. A known id keeps its
    // QTimer and is merely restarted with the new interval; connecting it again would run
    // OnTimer() twice a tick.
    QTimer*& t = m_timers[id];
    if (!t) {
        t = new QTimer(m_dispatcher);
        QObject::connect(t, &QTimer::timeout, m_dispatcher, [this, id] {
            if (m_exists)
                OnTimer(id);
        });
    }
    t->start(std::max(milliseconds, 0));
}

void ControlHost::KillTimer(int id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    QTimer* t = it->second;
    // Erased first, so hasTimer() is already false, and stopped at once, because deleteLater()
    // leaves the object alive until the event loop gets to it.
    m_timers.erase(it);
    t->stop();
    t->deleteLater(); // a timer may be killed from its own tick
}

bool ControlHost::hasTimer(int id) const
{
    return m_timers.count(id) != 0;
}

int ControlHost::timerInterval(int id) const
{
    auto it = m_timers.find(id);
    return it == m_timers.end() ? -1 : it->second->interval();
}

// Runs OnTimer() now, without waiting, provided the timer is set and the window exists. The
// timer's own schedule goes on unchanged.
bool ControlHost::fireTimer(int id)
{
    if (!hasTimer(id) || !m_exists)
        return false;
    OnTimer(id);
    return true;
}

void ControlHost::beginWindow()
{
    ++m_generation;
    m_exists = true;
}

// A second call does nothing. OnDestroy() runs while m_exists is still true, so controls changed
// in it can still notify, but what it posts is dropped if the queue is served only after this
// returns.
void ControlHost::endWindow()
{
    if (!m_exists)
        return;
    OnDestroy();
    // KillTimer() erases from m_timers, so the ids are copied first rather than killing timers
    // while iterating over the map.
    std::vector<int> ids;
    for (const auto& [id, t] : m_timers)
        ids.push_back(id);
    for (int id : ids)
        KillTimer(id);
    m_exists = false;
}

// ---- look-up from outside ----

ControlHost* hostOf(QWidget* widget)
{
    // A cross-cast: it succeeds for a widget whose class also derives from ControlHost, and gives
    // null for others and for null.
    return dynamic_cast<ControlHost*>(widget);
}

int controlIdOf(const QWidget* widget)
{
    // A null widget, or one without the property, gives IDC_STATIC, which the look-ups treat as no
    // id.
    QVariant v = widget ? widget->property(kIdProperty) : QVariant();
    return v.isValid() ? v.toInt() : IDC_STATIC;
}

QWidget* findControl(QWidget* root, int id)
{
    if (!root || id == IDC_STATIC)
        return nullptr;
    // Breadth first, preferring controls the user can see: a sheet's own buttons before its
    // pages' controls, the page on show before the others.
    QWidget* hiddenMatch = nullptr;
    std::deque<QWidget*> queue{root};
    while (!queue.empty()) {
        QWidget* w = queue.front();
        queue.pop_front();
        if (w != root && controlIdOf(w) == id) {
            if (w->isVisibleTo(root))
                return w;
            if (!hiddenMatch)
                hiddenMatch = w;
        }
        // Child widgets that are windows of their own, such as an open dialog, are not searched,
        // so their ids cannot be mistaken for this window's.
        for (QObject* child : w->children()) {
            if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow())
                queue.push_back(cw);
        }
    }
    return hiddenMatch;
}

} // namespace zxp::ui
