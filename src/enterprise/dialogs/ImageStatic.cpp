/*
 * Draws one PNG picture, loaded from a path, a library resource or bytes in memory. The resource
 * loader ends in the byte loader, and each load that replaces the picture schedules a repaint.
 */
#include "enterprise/dialogs/ImageStatic.h"

#include <QPainter>

namespace zxp::enterprise::dialogs {

CGDIPlusStatic::CGDIPlusStatic(QWidget* parent) : QWidget(parent) {}

bool CGDIPlusStatic::InitGraphics()
{
    m_image = imagePath.isEmpty() ? QImage() : QImage(imagePath);
    update();
    return true;
}

bool CGDIPlusStatic::LoadPngResource(ui::res::AssetLibrary library, std::u16string_view type, std::uint32_t id)
{
    if (QString::fromUtf16(type.data(), static_cast<qsizetype>(type.size()))
            .compare(QLatin1String("PNG"), Qt::CaseInsensitive) != 0)
        return false;
    // Only the low 16 bits count as the number: 0x10085 asks for 0x85, which is 133.
    const QByteArray bytes = ui::res::GraphicsAssets::instance().pngBytes(id & 0xFFFFu, library);
    if (bytes.isEmpty())
        return false;
    return LoadPngData(bytes);
}

bool CGDIPlusStatic::LoadPngData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    // The decoded picture replaces the earlier one whole; nothing of it is kept beside.
    m_image = QImage::fromData(bytes, "PNG");
    // Repaints after a failed decode too, so the earlier picture leaves the screen.
    update();
    return !m_image.isNull();
}

void CGDIPlusStatic::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter p(this);
    p.drawImage(QPoint(0, 0), m_image);
}

} // namespace zxp::enterprise::dialogs
