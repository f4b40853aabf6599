#pragma once
// Members dragged out of the window to a file manager. Desktops here have no virtual-file drops,
// so the files are written only when the drop target asks for the URI list: then the members are
// extracted (checked names, relative to the folder shown) into a private folder of this process,
// and their file URIs are offered. Copy is the only effect.
#include <QMimeData>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace zxp::archive::app {

class MemberDragData : public QMimeData
{
public:
    using Render = std::function<std::vector<std::filesystem::path>()>;
    explicit MemberDragData(Render render) : m_render(std::move(render)) {}

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    Render m_render;
    mutable std::optional<QByteArray> m_uriList; // rendered once, at the first request
};

// The member list: starts the drag with MemberDragData from `makeData`.
class MemberList : public QTreeWidget
{
public:
    using MakeData = std::function<QMimeData*()>;
    explicit MemberList(QWidget* parent) : QTreeWidget(parent) {}
    void setDragSource(MakeData make) { m_make = std::move(make); }

protected:
    void startDrag(Qt::DropActions supported) override;

private:
    MakeData m_make;
};

} // namespace zxp::archive::app
