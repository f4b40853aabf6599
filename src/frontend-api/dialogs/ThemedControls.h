#pragma once
// The library's themed controls: a combo box that tells its dialog about every item the user moves
// over in the open list, a label with its own text colour and an optional transparent background,
// and a flat push button with rounded corners and a hover highlight.
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace zxp::ui {
class ControlHost;
}

namespace zxp::feapi::dialogs {

class ThemedCombo : public QComboBox
{
public:
    explicit ThemedCombo(QWidget* parent = nullptr);
};

class ThemedStatic : public QLabel
{
public:
    explicit ThemedStatic(QWidget* parent = nullptr);
    // Each setter redraws the label at once.
    void setTextColour(QColor colour);
    void setTransparent(bool transparent);
    QColor textColour() const { return m_text; }
    bool transparent() const { return m_transparent; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QColor m_background;
    QColor m_text = Qt::black;
    bool m_transparent = false;
};

struct ButtonColours
{
    QColor text, border, fill;
    bool operator==(const ButtonColours&) const = default;
};

class RoundedButton : public QPushButton
{
public:
    static constexpr int kMaxCaption = 49;
    explicit RoundedButton(QWidget* parent = nullptr);
    // Pressed wins over hover.
    static ButtonColours colours(bool pressed, bool hover);
    bool hovering() const { return m_hover; }
    // The caption as drawn: at most kMaxCaption characters.
    QString shownCaption() const { return text().left(kMaxCaption); }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void enterEvent(QEnterEvent* e) override;

private:
    void setHover(bool hover);
    bool m_hover = false;
};

// Makes a dialog's combo box report every highlighted item as a selection change.
QComboBox* themeCombo(ui::ControlHost& host, int id);
// Put the themed kinds in place of a dialog's controls, keeping their ids, texts and geometry; a
// rounded button's clicks reach the dialog's OnCommand as before.
ThemedStatic* themeStatic(ui::ControlHost& host, int id);
RoundedButton* themeButton(ui::ControlHost& host, int id);

} // namespace zxp::feapi::dialogs
