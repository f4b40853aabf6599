/*
 * Paints a whole command link by hand, with no push-button drawing from the style. The mouse
 * handlers keep a hover flag and ask for a repaint; painting then picks the frame, fill, image and
 * text colour from that flag and the button's focus, pressed and enabled states. The caption stays
 * in the base class and is split into title and note at each paint.
 */
#include "common/taskdialog/CommandLink.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace zxp::taskdialog {

namespace {

const QColor kFocusFrame(178, 240, 255);
const QColor kHoverFrame(198, 198, 198);
const QColor kNormalFrame(255, 255, 255);
const QColor kPressed(240, 240, 240);
const QColor kText(0, 51, 153);
const QColor kHoverText(7, 74, 229);
const QColor kDisabledText(144, 144, 144);

} // namespace

CommandLink::CommandLink(const QString& caption, const QFont& large, const QFont& normal, QWidget* parent)
    : QAbstractButton(parent), m_large(large), m_normal(normal)
{
    // Handing the caption to the base class also lets Qt set up the shortcut for its "&" letter.
    setText(caption);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
}

void CommandLink::setImage(const QIcon& image, bool isArrow)
{
    m_image = image;
    m_isArrow = isArrow;
    update();
}

void CommandLink::setArrows(const QIcon& arrow, const QIcon& hoverArrow)
{
    m_arrow = arrow;
    m_hoverArrow = hoverArrow;
}

// Only an arrow link changes under the mouse; a shield keeps its image, and so does an arrow link
// with no hover arrow set.
QIcon CommandLink::shownImage() const
{
    return (m_isArrow && m_hover && !m_hoverArrow.isNull()) ? m_hoverArrow : m_image;
}

void CommandLink::enterEvent(QEnterEvent* e)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(e);
}

void CommandLink::leaveEvent(QEvent* e)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void CommandLink::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, Qt::white);
    // The hover frame wins over the focus frame.
    const QColor frame = m_hover ? kHoverFrame : hasFocus() ? kFocusFrame : kNormalFrame;
    p.setPen(frame);
    p.setBrush(Qt::NoBrush);
    // The outline of a one-pixel pen falls one pixel beyond the rectangle at the right and bottom,
    // so without the shrink those two edges would be clipped.
    p.drawRoundedRect(r.adjusted(0, 0, -1, -1), 3, 3);
    if (isDown())
        p.fillRect(r.adjusted(1, 1, -1, -1), kPressed);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = r.adjusted(2, 3, -2, -3);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
    }
    int x = 10;
    const QIcon image = shownImage();
    if (!image.isNull()) {
        // The image takes x 10 to 25, so text starting at 36 leaves a gap of 10 pixels.
        image.paint(&p, QRect(10, (r.height() - 16) / 2, 16, 16));
        x = 36;
    }
    const QColor colour = isDown() ? kText : m_hover ? kHoverText : !isEnabled() ? kDisabledText : kText;
    p.setPen(colour);
    const QString caption = text();
    // Only the first break separates title from note; later ones stay in the note as line breaks.
    const int lineBreak = caption.indexOf(QLatin1Char('\n'));
    const int textRight = r.right() - 10;
    if (lineBreak >= 0) {
        const QString title = caption.left(lineBreak);
        const QString note = caption.mid(lineBreak + 1);
        const int titleHeight = QFontMetrics(m_large).boundingRect(r, Qt::TextSingleLine, title).height();
        const int noteHeight = QFontMetrics(m_normal).boundingRect(r, Qt::TextWordWrap, note).height();
        p.setFont(m_large);
        p.drawText(QRect(x, 10, textRight - x, titleHeight), Qt::TextSingleLine | Qt::TextShowMnemonic, title);
        p.setFont(m_normal);
        // The title starts at 10, so titleHeight + 15 puts the note 5 pixels below it.
        p.drawText(QRect(x, titleHeight + 15, textRight - x, noteHeight), Qt::TextWordWrap, note);
    } else {
        const int h = QFontMetrics(m_large).height();
        p.setFont(m_large);
        p.drawText(QRect(x, (r.height() - h) / 2, textRight - x, h), Qt::TextSingleLine | Qt::TextShowMnemonic,
                   caption);
    }
}

} // namespace zxp::taskdialog
