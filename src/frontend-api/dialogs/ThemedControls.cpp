/*
 * Backs the themed controls and fits them into an existing dialog. The combo box route adds one
 * signal connection that finds the dialog by walking up the parents when an item is highlighted,
 * so a combo already in place can be taught to report. Labels and buttons are instead built anew,
 * given the old control's text while it can still be read, and then swapped in under the same id.
 * Each new look is drawn from members whose setters repaint at once.
 */
#include "frontend-api/dialogs/ThemedControls.h"

#include "ui/ControlHost.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

namespace zxp::feapi::dialogs {

namespace {

// The dialog hears of each item the user moves over, not only of the final choice.
void reportHighlights(QComboBox* combo)
{
    // Each call adds another connection, so a combo must pass through here once or its dialog
    // hears every move twice.
    QObject::connect(combo, qOverload<int>(&QComboBox::highlighted), combo, [combo](int index) {
        if (index < 0)
            return;
        // The nearest host above the combo gets the report and the walk ends there, so an outer
        // dialog hears nothing. Qt sends this signal before the choice is made, so currentIndex()
        // can still be the old item.
        for (QWidget* w = combo->parentWidget(); w != nullptr; w = w->parentWidget()) {
            if (ui::ControlHost* host = ui::hostOf(w)) {
                if (host->windowExists())
                    host->OnCommand(ui::controlIdOf(combo), ui::Notification::SelectionChanged);
                return;
            }
        }
    });
}

} // namespace

ThemedCombo::ThemedCombo(QWidget* parent) : QComboBox(parent)
{
    reportHighlights(this);
}

// The background colour is read once here; a later palette change does not reach it.
ThemedStatic::ThemedStatic(QWidget* parent) : QLabel(parent), m_background(palette().color(QPalette::Button)) {}

void ThemedStatic::setTextColour(QColor colour)
{
    m_text = colour;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, m_text);
    setPalette(pal);
    repaint();
}

void ThemedStatic::setTransparent(bool transparent)
{
    m_transparent = transparent;
    setAttribute(Qt::WA_TranslucentBackground, transparent);
    setAutoFillBackground(!transparent);
    repaint();
}

void ThemedStatic::paintEvent(QPaintEvent* e)
{
    // The fill has to precede QLabel's drawing or it would cover the text. The painter's own block
    // ends it before QLabel opens another on the same widget.
    if (!m_transparent) {
        QPainter p(this);
        p.fillRect(rect(), m_background);
    }
    QLabel::paintEvent(e);
}

RoundedButton::RoundedButton(QWidget* parent) : QPushButton(parent)
{
    // Without tracking, Qt sends move events only while a button is held.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
}

ButtonColours RoundedButton::colours(bool pressed, bool hover)
{
    if (pressed)
        return {QColor(0, 0, 0), QColor(0x6E, 0xCD, 0xDC), QColor(0x84, 0xD7, 0xFF)};
    if (hover)
        return {QColor(0, 0, 0), QColor(0x6E, 0xCD, 0xDC), QColor(0xD2, 0xF0, 0xFF)};
    return {QColor(0, 0, 0), QColor(0xA4, 0xA4, 0xA4), QColor(0xF0, 0xFA, 0xFF)};
}

void RoundedButton::paintEvent(QPaintEvent*)
{
    const ButtonColours c = colours(isDown(), m_hover);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(c.border, 1));
    p.setBrush(c.fill);
    // The outline needs one more pixel to the right and below: a 50 by 14 button passes 49 by 13,
    // which keeps its last column and row visible.
    p.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 2.5, 2.5);
    p.setPen(c.text);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, shownCaption());
}

void RoundedButton::setHover(bool hover)
{
    if (m_hover == hover)
        return;
    m_hover = hover;
    repaint();
}

void RoundedButton::mouseMoveEvent(QMouseEvent* e)
{
    // While a button is held, moves arrive from outside the widget too, and this test then drops
    // the highlight.
    setHover(rect().contains(e->position().toPoint()));
    QPushButton::mouseMoveEvent(e);
}

void RoundedButton::enterEvent(QEnterEvent* e)
{
    setHover(true);
    QPushButton::enterEvent(e);
}

void RoundedButton::leaveEvent(QEvent* e)
{
    setHover(false);
    QPushButton::leaveEvent(e);
}

namespace {

template <typename T> T* replaceWith(ui::ControlHost& host, int id, T* replacement)
{
    return static_cast<T*>(host.replaceControl(id, replacement));
}

} // namespace

QComboBox* themeCombo(ui::ControlHost& host, int id)
{
    // The kit's own combo stays, so that its entry calls keep working; it only learns to report.
    auto* combo = host.control<QComboBox>(id);
    if (combo != nullptr)
        reportHighlights(combo);
    return combo;
}

ThemedStatic* themeStatic(ui::ControlHost& host, int id)
{
    auto* label = new ThemedStatic(host.hostWidget());
    const QString text = host.itemText(id);
    if (auto* old = host.control<QLabel>(id)) {
        label->setAlignment(old->alignment());
        label->setFont(old->font());
        label->setWordWrap(old->wordWrap());
    }
    label->setText(text);
    return replaceWith(host, id, label);
}

RoundedButton* themeButton(ui::ControlHost& host, int id)
{
    auto* button = new RoundedButton(host.hostWidget());
    button->setText(host.itemText(id));
    RoundedButton* b = replaceWith(host, id, button);
    // The host is captured by reference and must outlive the button.
    QObject::connect(b, &QPushButton::clicked, b, [&host, id] {
        if (host.windowExists())
            host.OnCommand(id, ui::Notification::Clicked);
    });
    return b;
}

} // namespace zxp::feapi::dialogs
