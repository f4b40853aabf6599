#pragma once
// CGDIPlusStatic: a control that draws a PNG picture at its natural size in its top-left corner,
// never scaled (a larger picture is clipped by the control). The enterprise client's main window
// shows its banner, PNG 133 (299 x 31), with it in control 1013.
//
// The control owns the decoded picture; loading another replaces it, and a load that fails before
// the picture was found leaves the earlier one.
#include "ui/resources/GraphicsAssets.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <string_view>

namespace zxp::enterprise::dialogs {

class CGDIPlusStatic : public QWidget
{
public:
    explicit CGDIPlusStatic(QWidget* parent = nullptr);

    // File to load the picture from at InitGraphics; empty unless the owner fills it.
    QString imagePath;

    // Loads the picture of imagePath (none when it is empty or unreadable); true once the control
    // can draw.
    bool InitGraphics();
    // The PNG resource `id` of the picture library; only the type "PNG" (any case) exists. False
    // when it is missing (the earlier picture stays) or cannot be decoded (no picture then).
    bool LoadPngResource(ui::res::AssetLibrary library, std::u16string_view type, std::uint32_t id);
    // The same from PNG bytes in memory.
    bool LoadPngData(const QByteArray& bytes);

    const QImage& image() const { return m_image; }
    bool hasImage() const { return !m_image.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};

} // namespace zxp::enterprise::dialogs
