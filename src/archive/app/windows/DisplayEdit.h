#pragma once
// An edit box that shows one line the user reads but never changes: it takes no focus, shows no
// caret and no edit menu, selects no text, and keeps the arrow over it. The status bar's key and
// size panes are such boxes, and so is the options page's refresh period, which only its spin
// arrows change. With its own colours it is white while enabled and the button face while disabled;
// without them it keeps the system's.
#include <QLineEdit>
#include <QSpinBox>

namespace zxp::archive::app {

class DisplayEdit : public QLineEdit
{
public:
    explicit DisplayEdit(QWidget* parent = nullptr);
    void enableCustomColours();

protected:
    void focusInEvent(QFocusEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
};

// A number in a display-only box beside its spin arrows: the arrows, the wheel and the arrow keys
// step it within its range; typing changes nothing, and no edit menu opens.
class DisplaySpinBox : public QSpinBox
{
public:
    explicit DisplaySpinBox(QWidget* parent = nullptr);
    DisplayEdit* display() const { return m_display; }
    void stepBy(int steps) override;

protected:
    void focusInEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    DisplayEdit* m_display;
};

} // namespace zxp::archive::app
