/*
 * Paints a check box from a strip of six images and turns mouse and Space input into toggles. The
 * event handlers record what is held down and call ShowState, which turns the checked, pressed and
 * disabled state into the image index that paintEvent draws. A toggle happens on release, not on
 * press, and m_checked changes before ShowState so that the new picture appears. While the left
 * button is held, the mouse rather than Space decides the picture.
 */
#include "media/reader/controls/ImageCheckBox.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace zxp::roam {

namespace {

constexpr QRgb kTransparentKey = qRgb(255, 0, 255);

// Magenta pixels of the artwork become transparent, so the dialog's background shows around the box.
QPixmap keyedOut(const QImage& strip)
{
    // The conversion guarantees 32-bit pixels with alpha, which both the QRgb cast below and
    // writing 0 for full transparency rely on.
    QImage image = strip.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] & 0xFFFFFF) == (kTransparentKey & 0xFFFFFF))
                line[x] = 0;
    }
    return QPixmap::fromImage(image);
}

} // namespace

ImageCheckBox::ImageCheckBox(QWidget* parent, QImage strip, int side)
    : QWidget(parent), m_side(side), m_strip(keyedOut(strip))
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover, false);
    // A child of a disabled parent is disabled from birth, and this class's changeEvent can't run
    // during the base constructor, so the state is set here.
    if (!isEnabled()) {
        m_disabled = true;
        m_image = UncheckedDisabled;
    }
}

QImage ImageCheckBox::DefaultStrip()
{
    constexpr int side = 13;
    QImage strip(6 * side, side, QImage::Format_RGB32);
    strip.fill(kTransparentKey);
    QPainter p(&strip);
    // Follows the order of the Image enum: even indexes are checked, 2 and 3 pressed, 4 and 5
    // disabled.
    for (int i = 0; i < 6; ++i) {
        const bool checked = i % 2 == 0;
        const bool pressed = i == CheckedPressed || i == UncheckedPressed;
        const bool disabled = i >= CheckedDisabled;
        // A one-pixel pen makes drawRect cover one pixel more than the size given, so with side 13
        // the box fills pixels 1 to 11 of its square and leaves a one-pixel rim in the key colour.
        const QRect box(i * side + 1, 1, side - 3, side - 3);
        p.setPen(disabled ? QColor(0xA0, 0xA0, 0xA0) : QColor(0x3C, 0x46, 0x5A));
        p.setBrush(disabled ? QColor(0xF0, 0xF0, 0xF0) : pressed ? QColor(0xD4, 0xDC, 0xE8) : QColor(Qt::white));
        p.drawRect(box);
        if (checked) {
            p.setPen(QPen(disabled ? QColor(0xA0, 0xA0, 0xA0) : QColor(0x00, 0x00, 0x3C), 2));
            const int x = i * side;
            p.drawPolyline(QPolygon({QPoint(x + 3, 6), QPoint(x + 5, 8), QPoint(x + 9, 3)}));
        }
    }
    return strip;
}

void ImageCheckBox::SetCaption(const QString& caption)
{
    m_caption = caption.left(kMaxCaption);
    setAccessibleName(m_caption);
    // sizeHint depends on the caption's width, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void ImageCheckBox::SetTextOnLeft(bool left)
{
    m_textOnLeft = left;
    update();
}

void ImageCheckBox::SetTextColour(QColor colour)
{
    m_textColour = colour;
    update();
}

// Doesn't call the click handler. A press in progress keeps its pressed look: a held mouse counts
// only while inside the box, and Space counts only when the mouse isn't held.
void ImageCheckBox::SetChecked(bool checked)
{
    m_checked = checked;
    ShowState((m_mousePressed && m_mouseInside) || (!m_mousePressed && m_spacePressed));
}

int ImageCheckBox::BandHeight() const
{
    return std::max(m_side, fontMetrics().height() + 1);
}

QSize ImageCheckBox::sizeHint() const
{
    // With a 13-pixel image and a 50-pixel caption the width is 71. paintEvent then leaves 53
    // pixels for the text on either side, three more than it needs.
    return QSize(m_side + 6 + fontMetrics().horizontalAdvance(m_caption) + 2, BandHeight());
}

void ImageCheckBox::ShowState(bool pressed)
{
    // Disabled outranks pressed, so callers may pass either value while the box is disabled.
    if (m_disabled)
        m_image = m_checked ? CheckedDisabled : UncheckedDisabled;
    else if (pressed)
        m_image = m_checked ? CheckedPressed : UncheckedPressed;
    else
        m_image = m_checked ? Checked : Unchecked;
    update();
}

// The handler runs before the caller's ShowState, so if it calls SetChecked, the final picture
// follows that value. The box must still exist when the handler returns.
void ImageCheckBox::Toggle()
{
    m_checked = !m_checked;
    if (m_onClicked)
        m_onClicked(m_checked);
}

void ImageCheckBox::paintEvent(QPaintEvent*)
{
    // Nothing is erased: the dialog's own background stays under the image and the caption.
    QPainter p(this);
    const int band = BandHeight();
    QRect area = rect();
    // Centres the band in a taller widget: height 31 with a band of 15 starts at 8. A shorter
    // widget uses its whole area.
    if (area.height() >= band)
        area = QRect(0, (area.height() - band) / 2, area.width(), band);
    const int imageX = m_textOnLeft ? area.width() - m_side : 0;
    // The index selects the source square: with side 13, image 3 starts at x = 39.
    p.drawPixmap(imageX, area.top() + (area.height() - m_side) / 2, m_strip, m_image * m_side, 0, m_side, m_side);

    QRect text = area.adjusted(0, 0, 0, -1);
    if (m_textOnLeft)
        text.setRight(area.width() - m_side - 6);
    else
        text.setLeft(m_side + 5);
    const int flags = Qt::TextSingleLine | Qt::AlignVCenter | (m_textOnLeft ? Qt::AlignRight : Qt::AlignLeft);
    if (m_image >= CheckedDisabled) {
        // Embossed, as disabled captions are drawn on the dialogs' themes.
        p.setPen(palette().color(QPalette::Light));
        // The light copy, shifted one pixel down and right, must come first so that the dark text
        // lies over it.
        p.drawText(text.translated(1, 1), flags, m_caption);
        p.setPen(palette().color(QPalette::Dark));
    } else
        p.setPen(m_textColour);
    p.drawText(text, flags, m_caption);
}

void ImageCheckBox::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::EnabledChange)
        return;
    if (isEnabled()) {
        m_disabled = false;
        // The disabled picture already carries the checked state, because ShowState also runs for
        // SetChecked calls made while disabled.
        m_image = m_image == CheckedDisabled ? Checked : Unchecked;
        update();
    } else {
        // Must be set before ShowState, which reads it to pick a disabled image.
        m_disabled = true;
        ShowState(false);
    }
}

void ImageCheckBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        if (!m_spacePressed) {
            m_spacePressed = true;
            if (!m_mousePressed)
                ShowState(true);
        }
        return;
    }
    // Pressing another key while Space is held cancels the pending toggle; the later release of
    // Space then finds no press and changes nothing.
    if (m_spacePressed) {
        m_spacePressed = false;
        if (!m_mousePressed)
            ShowState(false);
    }
    QWidget::keyPressEvent(event);
}

void ImageCheckBox::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Space || event->isAutoRepeat() || !m_spacePressed) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    m_spacePressed = false;
    // Letting go of Space while the mouse is held only ends the key press; the toggle is left to
    // the mouse.
    if (!m_mousePressed) {
        Toggle();
        ShowState(false);
    }
}

void ImageCheckBox::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_mousePressed = true;
    m_mouseInside = true;
    ShowState(true);
}

void ImageCheckBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A quick second click toggles again rather than being lost.
    mousePressEvent(event);
}

void ImageCheckBox::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_mousePressed)
        return;
    const bool inside = rect().contains(event->position().toPoint());
    // Redraws only when the pointer crosses the edge, not on every move.
    if (inside != m_mouseInside) {
        m_mouseInside = inside;
        ShowState(inside);
    }
}

void ImageCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_mousePressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared before Toggle, so a handler that calls SetChecked no longer sees the mouse as held.
    m_mousePressed = false;
    // Releasing outside cancels the click. The pointer's exit has already restored the plain
    // picture, so only a held Space needs a redraw.
    if (rect().contains(event->position().toPoint())) {
        Toggle();
        ShowState(m_spacePressed);
    } else if (m_spacePressed)
        ShowState(true);
}

void ImageCheckBox::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // The release of Space would go to another widget, so the pending press is dropped here
    // without toggling.
    if (m_spacePressed) {
        m_spacePressed = false;
        ShowState(false);
    }
}

} // namespace zxp::roam
