#include "archive/app/windows/MemberDrag.h"

#include <QDrag>
#include <QUrl>

#include <unistd.h>

namespace zxp::archive::app {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
const QString kRows = QStringLiteral("application/x-zentrox-pack-rows");

} // namespace

QString rowIndexesFormat()
{
    return kRows;
}

void MemberDragData::setRowIndexes(const std::vector<int>& indexes)
{
    // "pid:i,j,...": another process's indexes would name rows of a list it cannot see.
    QByteArray text = QByteArray::number(static_cast<qint64>(::getpid())) + ':';
    for (std::size_t i = 0; i < indexes.size(); ++i)
        text += (i == 0 ? QByteArray() : QByteArray(",")) + QByteArray::number(indexes[i]);
    m_rows = text;
}

std::optional<std::vector<int>> readRowIndexes(const QMimeData& data, int rowCount)
{
    if (!data.hasFormat(kRows))
        return std::nullopt;
    const QByteArray text = data.data(kRows);
    const auto colon = text.indexOf(':');
    bool ok = false;
    if (colon <= 0 || text.left(colon).toLongLong(&ok) != static_cast<qint64>(::getpid()) || !ok)
        return std::nullopt;
    std::vector<int> indexes;
    for (const QByteArray& part : text.mid(colon + 1).split(',')) {
        const int index = part.toInt(&ok);
        if (!ok || index < 0 || index >= rowCount)
            return std::nullopt;
        indexes.push_back(index);
    }
    return indexes;
}

QStringList MemberDragData::formats() const
{
    return m_rows ? QStringList{kUriList, kRows} : QStringList{kUriList};
}

bool MemberDragData::hasFormat(const QString& mimeType) const
{
    return mimeType == kUriList || (m_rows && mimeType == kRows);
}

QVariant MemberDragData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType == kRows && m_rows)
        return *m_rows;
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

void startMemberDrag(QWidget* source, const MakeDragData& make, Qt::DropActions supported)
{
    if (!make || (supported & Qt::CopyAction) == 0)
        return;
    auto* drag = new QDrag(source);
    drag->setMimeData(make());
    // Move is offered for drops on a folder of this window; elsewhere the drop copies.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

} // namespace zxp::archive::app
