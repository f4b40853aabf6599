/*
 * Answers questions about the desktop's look from the running application's style, palette and
 * platform name. Nothing is cached, so a changed style or palette shows in the next call; the one
 * piece of state is the override that tests set for window opacity.
 */
#include "ui/SystemLook.h"

#include "ui/UiConstants.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QStyle>

namespace zxp::ui {

QIcon systemIcon(std::uint32_t idi)
{
    QStyle* style = QApplication::style();
    if (!style)
        return {};
    switch (idi) {
    // IDI_HAND has the same number as IDI_ERROR, so this case serves both; the warning and
    // information cases cover their aliases likewise.
    case IDI_ERROR:
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case IDI_QUESTION:
        return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case IDI_WARNING:
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case IDI_INFORMATION:
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case IDI_APPLICATION:
        return style->standardIcon(QStyle::SP_DesktopIcon);
    case IDI_SHIELD:
        return style->standardIcon(QStyle::SP_VistaShield);
    default:
        return {};
    }
}

QColor dialogColour()
{
    return QApplication::palette().color(QPalette::Button);
}

namespace {
// Shared by the whole process and kept until set again, so a test that forces an answer has to put
// nullopt back.
std::optional<bool> g_opacityForced;
} // namespace

bool windowOpacityAvailable()
{
    if (g_opacityForced)
        return *g_opacityForced;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void setWindowOpacityForTesting(std::optional<bool> available)
{
    g_opacityForced = available;
}

} // namespace zxp::ui
