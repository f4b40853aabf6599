/*
 * Looks up file and folder icons through Qt; the style's icons need a running QApplication.
 */
#include "archive/app/windows/TypeIcons.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QStyle>

namespace zxp::archive::app {

QIcon typeIcon(const QString& fileName)
{
    static const QMimeDatabase types;
    const QMimeType type = types.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    const QIcon plain = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // The exact type's theme icon comes first, then the generic one for its kind, then the
    // style's.
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), plain));
}

QIcon folderIcon()
{
    return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
}

} // namespace zxp::archive::app
