/*
 * Carries a drag of archive members or of a tree folder, with a URI list for other programs and
 * private formats for this process. The setters store each private payload behind this process's
 * id and a colon, and the two read functions check that mark before they give the data back. Qt
 * reaches the payloads through formats, hasFormat and retrieveData, so these three must agree on
 * what is present. startMemberDrag builds the data through the view's callback and runs the drag;
 * the members are rendered only when the URI list is first asked for.
 */
#include "archive/app/windows/MemberDrag.h"

#include <QDrag>
#include <QUrl>

#include <unistd.h>

namespace zxp::archive::app {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");

// Named after this process, so that another instance's drags are not even the same format.
QString privateFormat(const char* name)
{
    // Eight upper-case hex digits, zero padded: process 4660 puts 00001234 at the end of the name.
    const QString pid = QString::number(static_cast<qulonglong>(::getpid()), 16).toUpper();
    return QStringLiteral("application/x-%1-%2").arg(QLatin1String(name), pid.rightJustified(8, QLatin1Char('0')));
}

QByteArray processMark()
{
    return QByteArray::number(static_cast<qint64>(::getpid())) + ':';
}

// The payload after "pid:", when the pid is this process's.
std::optional<QByteArray> ownPayload(const QMimeData& data, const QString& format)
{
    if (!data.hasFormat(format))
        return std::nullopt;
    const QByteArray text = data.data(format);
    const auto colon = text.indexOf(':');
    bool ok = false;
    // A missing colon gives -1 and an empty id gives 0, so both are refused before the id is
    // parsed and compared.
    if (colon <= 0 || text.left(colon).toLongLong(&ok) != static_cast<qint64>(::getpid()) || !ok)
        return std::nullopt;
    // Only the first colon separates, so a folder name that holds colons itself comes back whole.
    return text.mid(colon + 1);
}

} // namespace

QString rowIndexesFormat()
{
    static const QString format = privateFormat("ZXPACK_157C2F19_DA9A_42b6_95C3_2A1EBA3AE6E5");
    return format;
}

QString folderFormat()
{
    static const QString format = privateFormat("ZXPACK_6A2BC9D6-3ADA-436f-9014-25F947D41E67");
    return format;
}

void MemberDragData::setRowIndexes(const std::vector<int>& indexes)
{
    // "pid:i,j,...": another process's indexes would name rows of a list it cannot see.
    QByteArray text = processMark();
    // In process 4660 the rows 2 and 5 become "4660:2,5". No rows leave "4660:", which
    // readRowIndexes refuses because an empty part is not a number.
    for (std::size_t i = 0; i < indexes.size(); ++i)
        text += (i == 0 ? QByteArray() : QByteArray(",")) + QByteArray::number(indexes[i]);
    m_rows = text;
}

void MemberDragData::setFolder(const std::string& folder)
{
    m_folder = processMark() + QByteArray::fromStdString(folder);
}

std::optional<std::string> readDraggedFolder(const QMimeData& data)
{
    const auto payload = ownPayload(data, folderFormat());
    if (!payload)
        return std::nullopt;
    return payload->toStdString();
}

std::optional<std::vector<int>> readRowIndexes(const QMimeData& data, int rowCount)
{
    const auto payload = ownPayload(data, rowIndexesFormat());
    if (!payload)
        return std::nullopt;
    std::vector<int> indexes;
    bool ok = false;
    // One bad part refuses the whole drag, so a drop moves the rows that were dragged or none.
    // With a rowCount of 5 the indexes 0 to 4 pass.
    for (const QByteArray& part : payload->split(',')) {
        const int index = part.toInt(&ok);
        if (!ok || index < 0 || index >= rowCount)
            return std::nullopt;
        indexes.push_back(index);
    }
    return indexes;
}

QStringList MemberDragData::formats() const
{
    QStringList out{kUriList};
    if (m_rows)
        out << rowIndexesFormat();
    if (m_folder)
        out << folderFormat();
    return out;
}

bool MemberDragData::hasFormat(const QString& mimeType) const
{
    return mimeType == kUriList || (m_rows && mimeType == rowIndexesFormat()) ||
           (m_folder && mimeType == folderFormat());
}

QVariant MemberDragData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType == rowIndexesFormat() && m_rows)
        return *m_rows;
    if (mimeType == folderFormat() && m_folder)
        return *m_folder;
    if (mimeType != kUriList)
        return {};
    if (!m_uriList) {
        QByteArray text;
        for (const std::filesystem::path& p : m_render())
            text += QUrl::fromLocalFile(QString::fromStdString(p.string())).toEncoded() + "\r\n";
        m_uriList = text;
    }
    // QMimeData::urls() asks for this type, other readers for the raw bytes. Splitting at the line
    // feed leaves a carriage return on each line and an empty last piece; trimming removes the
    // first and the check skips the second.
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
    // Checked before make() runs, so no drag data is built for a drag that cannot start.
    if (!make || (supported & Qt::CopyAction) == 0)
        return;
    QMimeData* data = make();
    if (data == nullptr)
        return;
    auto* drag = new QDrag(source);
    // The QDrag takes ownership of the data here, so nothing in this function deletes it.
    drag->setMimeData(data);
    // Move is offered for drops on a folder of this window; elsewhere the drop copies.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

} // namespace zxp::archive::app
