#include "ui/tray/TrayText.h"

#include <QTextBoundaryFinder>

namespace zxp::ui::tray {

QString cutText(const QString& text, int limit)
{
    if (limit <= 0)
        return {};
    if (text.size() <= limit)
        return text;
    // The last grapheme boundary at or before the limit; a boundary is never inside a pair.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(limit);
    if (!finder.isAtBoundary())
        finder.toPreviousBoundary();
    const qsizetype cut = finder.position() < 0 ? 0 : finder.position();
    return text.left(cut);
}

} // namespace zxp::ui::tray
