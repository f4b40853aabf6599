#include "archive/app/windows/DisplayEdit.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPalette>

namespace zxp::archive::app {

DisplayEdit::DisplayEdit(QWidget* parent) : QLineEdit(parent)
{
    setReadOnly(true);
    setFocusPolicy(Qt::NoFocus);
    // Not even the parent's menu: a right click here opens nothing.
    setContextMenuPolicy(Qt::PreventContextMenu);
    setCursor(Qt::ArrowCursor);
    setDragEnabled(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

void DisplayEdit::enableCustomColours()
{
    QPalette p = palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::Base, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Base, p.color(QPalette::Active, QPalette::Button));
    setPalette(p);
}

// Focus is not taken in: the caret never starts blinking and nothing gets selected.
void DisplayEdit::focusInEvent(QFocusEvent* e)
{
    e->accept();
}

// Clicks and drags select nothing; they go on to what holds the box (a spin box's arrows).
void DisplayEdit::mousePressEvent(QMouseEvent* e)
{
    e->ignore();
}

void DisplayEdit::mouseMoveEvent(QMouseEvent* e)
{
    e->ignore();
}

void DisplayEdit::mouseReleaseEvent(QMouseEvent* e)
{
    e->ignore();
}

void DisplayEdit::mouseDoubleClickEvent(QMouseEvent* e)
{
    e->ignore();
}

void DisplayEdit::contextMenuEvent(QContextMenuEvent* e)
{
    e->accept();
}

DisplaySpinBox::DisplaySpinBox(QWidget* parent) : QSpinBox(parent), m_display(new DisplayEdit)
{
    setLineEdit(m_display);
    // setLineEdit hands the box's settings to the edit: it stays display-only all the same.
    m_display->setReadOnly(true);
    m_display->setContextMenuPolicy(Qt::PreventContextMenu);
    m_display->setCursor(Qt::ArrowCursor);
    setContextMenuPolicy(Qt::PreventContextMenu);
}

// A step shows the new number without selecting it, as a spin box otherwise would.
void DisplaySpinBox::stepBy(int steps)
{
    QSpinBox::stepBy(steps);
    m_display->deselect();
}

// The box takes the focus for its arrow keys, but its edit is never entered or selected.
void DisplaySpinBox::focusInEvent(QFocusEvent* e)
{
    QWidget::focusInEvent(e);
}

void DisplaySpinBox::contextMenuEvent(QContextMenuEvent* e)
{
    e->accept();
}

} // namespace zxp::archive::app
