/*
 * Shows wrapped, scrollable text that it lays out and paints itself. setText splits the text into
 * paragraphs and gives each a QTextLayout; layoutLines then breaks these into one flat list of
 * rows, m_lines. The scroll bar's value is an index into that list, and paintEvent draws the rows
 * from there on. A change of size or font runs layoutLines again on the same paragraphs.
 */
#include "ui/SealedTextView.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

namespace zxp::ui {

SealedTextView::SealedTextView(QWidget* parent) : QAbstractScrollArea(parent)
{
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    // Mouse and drag events of a scroll area arrive at its viewport, so the settings are made on
    // both widgets.
    viewport()->setAcceptDrops(false);
    viewport()->setContextMenuPolicy(Qt::NoContextMenu);
    setFocusPolicy(Qt::StrongFocus);
    // Rows are wrapped to the viewport's width, even inside a long word, so there is nothing to
    // scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

SealedTextView::~SealedTextView()
{
    wipe();
}

void SealedTextView::wipe()
{
    // The layouts share the paragraphs' storage: they go first, so that the storage is no longer
    // shared and is overwritten in place rather than copied.
    m_lines.clear();
    m_layouts.clear();
    for (QString& p : m_paragraphs) {
        QChar* chars = p.data();
        for (qsizetype i = 0; i < p.size(); ++i)
            chars[i] = QChar(u'\0');
    }
    m_paragraphs.clear();
}

void SealedTextView::setText(std::u16string_view text)
{
    wipe();
    std::size_t start = 0;
    // The test is <= so that an empty text, or one ending in a line end, still gets its last,
    // empty paragraph: "a\r\n" has size 3, start becomes 3, and the result is "a" and "".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos)
            end = text.size();
        m_paragraphs.emplace_back(reinterpret_cast<const QChar*>(text.data() + start),
                                  static_cast<qsizetype>(end - start));
        if (end == text.size())
            break;
        // CR LF counts as one line end: in "a\r\nb" end is 1 and start moves to 3. A lone CR or LF
        // moves it by one.
        start = end + ((text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1);
    }
    for (const QString& p : m_paragraphs) {
        auto layout = std::make_unique<QTextLayout>(p, font());
        m_layouts.push_back(std::move(layout));
    }
    layoutLines();
}

void SealedTextView::layoutLines()
{
    m_lines.clear();
    const QFontMetrics metrics(font());
    // At least 1, because the height is a divisor here and in paintEvent.
    m_lineHeight = std::max(1, metrics.lineSpacing());
    // The 4 pixels are a margin of 2 on each side; paintEvent draws at x = 2 to match.
    const int width = std::max(1, viewport()->width() - 4);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (std::size_t p = 0; p < m_layouts.size(); ++p) {
        QTextLayout& layout = *m_layouts[p];
        layout.setFont(font());
        layout.setTextOption(option);
        layout.beginLayout();
        int index = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // Each line sits at the origin of its layout, since paintEvent works out the row's
            // place from the scroll position.
            line.setPosition(QPointF(0, 0));
            m_lines.push_back({static_cast<int>(p), index++});
        }
        layout.endLayout();
        if (index == 0)
            m_lines.push_back({static_cast<int>(p), -1}); // an empty paragraph still takes its line
    }
    // Counts whole rows only, and the range stops where the last page is full: 50 rows with 12
    // shown scroll from 0 to 38.
    const int shown = std::max(1, viewport()->height() / m_lineHeight);
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(m_lines.size()) - shown));
    verticalScrollBar()->setPageStep(shown);
    verticalScrollBar()->setSingleStep(1);
    viewport()->update();
}

void SealedTextView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::Text));
    const int first = verticalScrollBar()->value();
    // One more than the whole rows that fit, for the row cut off at the bottom edge.
    const int shown = viewport()->height() / m_lineHeight + 1;
    for (int i = first; i < static_cast<int>(m_lines.size()) && i < first + shown; ++i) {
        const Line& l = m_lines[static_cast<std::size_t>(i)];
        // Index -1 has no layout line to fetch; the row just stays blank.
        if (l.index < 0)
            continue;
        const QTextLine line = m_layouts[static_cast<std::size_t>(l.paragraph)]->lineAt(l.index);
        line.draw(&painter, QPointF(2, (i - first) * m_lineHeight));
    }
}

void SealedTextView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    layoutLines();
}

void SealedTextView::changeEvent(QEvent* e)
{
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange)
        layoutLines();
}

void SealedTextView::keyPressEvent(QKeyEvent* e)
{
    // Only keys that scroll; Enter and Escape belong to the dialog; everything else is dropped.
    QScrollBar* v = verticalScrollBar();
    switch (e->key()) {
    case Qt::Key_Up:
        v->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return;
    case Qt::Key_Down:
        v->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return;
    case Qt::Key_PageUp:
        v->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    case Qt::Key_PageDown:
        v->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Ignoring the event lets Qt pass it on to the parent widget.
        e->ignore();
        return;
    default:
        // Accepting the event stops it here, so the parent does not see the key either.
        e->accept();
    }
}

} // namespace zxp::ui
