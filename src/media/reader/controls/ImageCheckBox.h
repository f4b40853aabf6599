#pragma once
// A check box drawn from a strip of six square images over the dialog's themed background: the
// size-warning dialogs show their "Don't show again" option with it.
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

namespace zxp::roam {

class ImageCheckBox : public QWidget
{
public:
    // Image indexes into the strip, left to right.
    enum Image
    {
        Checked = 0,
        Unchecked = 1,
        CheckedPressed = 2,
        UncheckedPressed = 3,
        CheckedDisabled = 4,
        UncheckedDisabled = 5,
    };
    static constexpr int kMaxCaption = 63;

    // `strip`: six `side`-pixel squares side by side; magenta pixels are transparent.
    explicit ImageCheckBox(QWidget* parent = nullptr, QImage strip = DefaultStrip(), int side = 13);
    // The reader's own 78 x 13 artwork.
    static QImage DefaultStrip();

    // Cut to 63 characters.
    void SetCaption(const QString& caption);
    const QString& Caption() const { return m_caption; }
    void SetTextOnLeft(bool left);
    void SetTextColour(QColor colour);
    bool IsChecked() const { return m_checked; }
    void SetChecked(bool checked);
    int ImageIndex() const { return m_image; }
    // The larger of the image side and the caption's text height + 1.
    int BandHeight() const;

    QSize sizeHint() const override;

    // Called when the user toggles the box (mouse release inside, or the space key let go).
    void OnClicked(std::function<void(bool checked)> handler) { m_onClicked = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The plain or pressed image for the state; the disabled one while disabled.
    void ShowState(bool pressed);
    void Toggle();

    QColor m_textColour{Qt::black};
    bool m_textOnLeft = false;
    bool m_disabled = false;
    bool m_checked = false;
    int m_image = Unchecked;
    int m_side;
    QPixmap m_strip;
    bool m_mouseInside = false;
    bool m_mousePressed = false;
    bool m_spacePressed = false;
    QString m_caption;
    std::function<void(bool)> m_onClicked;
};

} // namespace zxp::roam
