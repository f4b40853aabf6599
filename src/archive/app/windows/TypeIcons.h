#pragma once
// Icons by file type, as the desktop shows them: the MIME type a name has by its extension alone
// (nothing on disk is read), its icon from the icon theme, else the style's plain file icon.
#include <QIcon>
#include <QString>

namespace zxp::archive::app {

QIcon typeIcon(const QString& fileName);
QIcon folderIcon();

} // namespace zxp::archive::app
