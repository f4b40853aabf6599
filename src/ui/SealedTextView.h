#pragma once
// A text area that only shows its text: it paints the lines itself, so there is no selection, no
// clipboard, no context menu, no drag, no input method and no text for accessibility or other
// programs to query (only a name). The scroll bars and the wheel scroll it. The text is wiped from
// memory when it is replaced and when the widget goes away.
#include <QAbstractScrollArea>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMouseEvent>

#include <memory>
#include <string_view>
#include <vector>

class QTextLayout;

namespace zxp::ui {

class SealedTextView final : public QAbstractScrollArea
{
public:
    explicit SealedTextView(QWidget* parent = nullptr);
    ~SealedTextView() override;

    // Takes a copy of the text (CR LF, CR or LF line ends); the caller wipes its own.
    void setText(std::u16string_view text);
    // The lines as laid out for the current width (tests; nothing outside the widget reads them).
    int lineCount() const { return static_cast<int>(m_lines.size()); }

    QVariant inputMethodQuery(Qt::InputMethodQuery) const override { return {}; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void contextMenuEvent(QContextMenuEvent* e) override { e->accept(); }
    void dragEnterEvent(QDragEnterEvent* e) override { e->ignore(); }
    void dropEvent(QDropEvent* e) override { e->ignore(); }
    void inputMethodEvent(QInputMethodEvent* e) override { e->accept(); }

private:
    struct Line
    {
        int paragraph = 0;
        int index = 0; // the line within its paragraph's layout
    };
    void wipe();
    void layoutLines();

    std::vector<QString> m_paragraphs;
    // One layout per paragraph, sharing the paragraph's storage: lines are drawn from them, so no
    // piece of the text is ever copied for painting.
    std::vector<std::unique_ptr<QTextLayout>> m_layouts;
    std::vector<Line> m_lines;
    int m_lineHeight = 1;
};

} // namespace zxp::ui
