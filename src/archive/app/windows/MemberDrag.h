#pragma once
// Members dragged out of the window to a file manager. Desktops here have no virtual-file drops,
// so the files are written only when the drop target asks for the URI list: then the members are
// extracted (checked names, relative to the folder shown) into a private folder of this process,
// and their file URIs are offered. Copy is the only effect. Inside the window the same drag also
// carries the dragged rows' indexes, or the dragged tree folder, in a private format whose name
// and content carry this process's id, so a drop on a folder moves them.
#include <QListView>
#include <QMimeData>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::archive::app {

class MemberDragData : public QMimeData
{
public:
    using Render = std::function<std::vector<std::filesystem::path>()>;
    explicit MemberDragData(Render render) : m_render(std::move(render)) {}

    // The list's row indexes for drops inside this process.
    void setRowIndexes(const std::vector<int>& indexes);
    // The tree's dragged folder (archive form) for drops inside this process.
    void setFolder(const std::string& folder);

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    Render m_render;
    std::optional<QByteArray> m_rows, m_folder;
    mutable std::optional<QByteArray> m_uriList; // rendered once, at the first request
};

// The private formats' names, and their payloads read back: nullopt unless written by this
// process and, for rows, every index is a number within [0, rowCount).
QString rowIndexesFormat();
QString folderFormat();
std::optional<std::vector<int>> readRowIndexes(const QMimeData& data, int rowCount);
std::optional<std::string> readDraggedFolder(const QMimeData& data);

using MakeDragData = std::function<QMimeData*()>;
// Runs a member drag from `source`: Copy for a file manager, Move for a folder of this window.
void startMemberDrag(QWidget* source, const MakeDragData& make, Qt::DropActions supported);

// A view whose drags are member drags made by its drag source: the member list in detail
// (QTreeWidget), the folder tree (a folder node dragged out as that folder) and the same rows as
// icons or a list (QListView).
template <class View> class MemberDragView : public View
{
public:
    explicit MemberDragView(QWidget* parent) : View(parent) {}
    void setDragSource(MakeDragData make) { m_make = std::move(make); }

protected:
    void startDrag(Qt::DropActions supported) override { startMemberDrag(this, m_make, supported); }

private:
    MakeDragData m_make;
};
using MemberList = MemberDragView<QTreeWidget>;
using FolderTree = MemberDragView<QTreeWidget>;
using MemberIcons = MemberDragView<QListView>;

} // namespace zxp::archive::app
