#include "archive/app/windows/MemberDrag.h"

#include <QDrag>
#include <QUrl>

namespace zxp::archive::app {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");

} // namespace

QStringList MemberDragData::formats() const
{
    return {kUriList};
}

bool MemberDragData::hasFormat(const QString& mimeType) const
{
    return mimeType == kUriList;
}

QVariant MemberDragData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType != kUriList)
        return {};
    if (!m_uriList) {
        QByteArray text;
        for (const std::filesystem::path& p : m_render())
            text += QUrl::fromLocalFile(QString::fromStdString(p.string())).toEncoded() + "\r\n";
        m_uriList = text;
    }
    if (type.id() == QMetaType::QVariantList) {
        QVariantList urls;
        for (const QByteArray& line : m_uriList->split('\n'))
            if (!line.trimmed().isEmpty())
                urls << QUrl::fromEncoded(line.trimmed());
        return urls;
    }
    return *m_uriList;
}

void MemberList::startDrag(Qt::DropActions supported)
{
    if (!m_make || (supported & Qt::CopyAction) == 0)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(m_make());
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

} // namespace zxp::archive::app
