/*
 * Draws an add-in's ribbon model as rows of buttons and sends presses back to the add-in. The
 * model in the host is the only state that counts: each change leads to render(), which throws the
 * old buttons away and builds new ones. A press runs the before hook, the add-in's callback, a
 * refresh and the after hook in that order, and a timer picks up controls invalidated in between.
 */
#include "mail/window/RibbonBar.h"

#include "ui/QtText.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zxp::mail::window {

RibbonBar* RibbonBar::create(om::IUnknown* addin, std::u16string_view ribbonId, om::IUnknown* context, QWidget* parent)
{
    om::ComPtr<om::RibbonHost> host;
    if (addin == nullptr || om::RibbonHost::create(addin, ribbonId, context, host.put()) != S_OK ||
        host->model().tabs.empty())
        return nullptr;
    return new RibbonBar(host, parent);
}

RibbonBar::RibbonBar(om::ComPtr<om::RibbonHost> host, QWidget* parent) : QWidget(parent), m_host(std::move(host))
{
    setObjectName(QStringLiteral("ribbon"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_rows = outer;
    render();
    m_poll = new QTimer(this);
    m_poll->setInterval(250);
    connect(m_poll, &QTimer::timeout, this, [this] { refresh(); });
    m_poll->start();
}

RibbonBar::~RibbonBar() = default;

QToolButton* RibbonBar::button(const std::u16string& controlId) const
{
    // The pointer is good only until the next render(), which replaces the buttons, so callers
    // look it up again after a press or a refresh.
    const auto it = m_buttons.find(controlId);
    return it == m_buttons.end() ? nullptr : it->second;
}

std::vector<std::u16string> RibbonBar::refresh()
{
    // The answer lists the controls that were asked again. An empty list means the model did not
    // change here, and the existing buttons stay.
    auto asked = m_host->Refresh();
    if (!asked.empty())
        render();
    return asked;
}

void RibbonBar::press(const std::u16string& controlId)
{
    // The hook and the add-in's callback can both end the window and this bar with it, so members
    // are touched only after the guard was checked again.
    const QPointer<RibbonBar> self(this);
    if (m_beforePress)
        m_beforePress();
    if (!self)
        return;
    (void)m_host->Click(controlId);
    // The callback may have closed the window; otherwise it may have invalidated controls, and a
    // toggle's pressed state moved.
    if (self && refresh().empty())
        render();
    // refresh() has already redrawn when it names a control, so the extra render() covers the case
    // where it names none and the bar is drawn once per press.
    if (self && m_afterPress)
        m_afterPress();
}

void RibbonBar::render()
{
    // The old buttons may be inside their own click handler: they go once it returned.
    if (m_content != nullptr) {
        m_content->hide();
        m_content->deleteLater();
    }
    // The old buttons live on until deleteLater() runs, but the map must not hand them out any
    // more.
    m_buttons.clear();
    m_content = new QWidget(this);
    auto* rows = new QVBoxLayout(m_content);
    rows->setContentsMargins(4, 2, 4, 2);
    for (const om::RibbonControl& tab : m_host->model().tabs) {
        if (!tab.visible)
            continue;
        auto* row = new QWidget(m_content);
        row->setObjectName(QStringLiteral("ribbonTab"));
        row->setToolTip(ui::qs(tab.label));
        auto* groups = new QHBoxLayout(row);
        groups->setContentsMargins(0, 0, 0, 0);
        for (const om::RibbonControl& group : tab.children) {
            if (!group.visible || group.kind != "group")
                continue;
            auto* box = new QGroupBox(ui::qs(group.label), row);
            auto* buttons = new QHBoxLayout(box);
            buttons->setContentsMargins(4, 2, 4, 2);
            for (const om::RibbonControl& c : group.children) {
                // Controls of other kinds are passed over, so button() finds nothing for them.
                if (c.kind != "button" && c.kind != "toggleButton")
                    continue;
                auto* b = new QToolButton(box);
                b->setText(ui::qs(c.label));
                b->setToolTip(ui::qs(c.screentip.empty() ? c.label : c.screentip));
                b->setEnabled(c.enabled);
                // A hidden button is still created and entered in the map, so button() returns it.
                b->setVisible(c.visible);
                // setChecked() has no effect on a button that isn't checkable, so this comes
                // first.
                b->setCheckable(c.kind == "toggleButton");
                b->setChecked(c.pressed);
                QImage image;
                if (!c.imageBytes.empty() &&
                    image.loadFromData(c.imageBytes.data(), static_cast<int>(c.imageBytes.size()))) {
                    b->setIcon(QPixmap::fromImage(image));
                    b->setIconSize(c.size == u"large" ? QSize(32, 32) : QSize(16, 16));
                    b->setToolButtonStyle(c.size == u"large" ? Qt::ToolButtonTextUnderIcon
                                                             : Qt::ToolButtonTextBesideIcon);
                } else {
                    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
                }
                // The handler needs its own copy, as it outlives this loop. press() takes it by
                // reference during a redraw, so the old button has to survive until the handler
                // returns.
                const std::u16string id = c.id;
                // The model holds the pressed state; the button only shows it.
                connect(b, &QToolButton::clicked, this, [this, id] { press(id); });
                buttons->addWidget(b);
                m_buttons[c.id] = b;
            }
            groups->addWidget(box);
        }
        groups->addStretch(1);
        rows->addWidget(row);
    }
    m_rows->addWidget(m_content);
}

} // namespace zxp::mail::window
