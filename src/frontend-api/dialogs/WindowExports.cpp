// The library's exports that work on the caller's windows: password edits, the wizard header band,
// the dialog colour and the set-up refusal box. They live beside the dialogs so that the core links
// without a widget toolkit.
#include "frontend-api/Desktop.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Strings.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/Prompts.h"
#include "ui/SystemLook.h"
#include "ui/WindowHandle.h"

#include <QApplication>
#include <QColor>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace {

// Red sits in the lowest byte: 0x00F0C080 gives red 0x80, green 0xC0 and blue 0xF0.
QColor fromColorRef(std::uint32_t c)
{
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

} // namespace

using namespace zxp::feapi;
using namespace zxp::feapi::reg;

extern "C" {

std::uint32_t ZxpFEApi_ZxpRLMgr_GetDlgColour(void)
{
    // Callers may have no Qt application running, and the dialog colour is then a fixed light
    // grey. The value is packed with red lowest, the order fromColorRef takes apart.
    if (QApplication::instance() == nullptr)
        return 0x00F0F0F0;
    const QColor c = zxp::ui::dialogColour();
    return static_cast<std::uint32_t>(c.red()) | static_cast<std::uint32_t>(c.green()) << 8 |
           static_cast<std::uint32_t>(c.blue()) << 16;
}

// A result of 0 means either that the text is showing or that the handle is not a line edit.
char16_t ZxpFEApi_GetCurrentPasswordCharW(WindowHandle edit)
{
    auto* line = qobject_cast<QLineEdit*>(zxp::ui::widgetFromHandle(edit));
    if (line == nullptr)
        return 0;
    return line->echoMode() == QLineEdit::Password ? kPasswordChar : 0;
}

std::intptr_t ZxpFEApi_FlipPasswordFlagW(WindowHandle edit, BOOL /*showText*/, char16_t passwordChar)
{
    auto* line = qobject_cast<QLineEdit*>(zxp::ui::widgetFromHandle(edit));
    if (line == nullptr)
        return 0;
    // Handing the edit its own character again shows the text; any other character hides it.
    const char16_t current = ZxpFEApi_GetCurrentPasswordCharW(edit);
    // A hidden edit reports kPasswordChar, so passing that character reveals it. A visible one
    // reports 0, so passing kPasswordChar hides it and passing 0 leaves it visible. The showText
    // argument plays no part.
    line->setEchoMode(passwordChar == current ? QLineEdit::Normal : QLineEdit::Password);
    line->update();
    return TRUE;
}

// Draws with the caller's painter and leaves its pen changed. The band height is returned only
// when there is a text; with a null text the gradient is still drawn but the result is 0.
int ZxpFEApi_DrawGradientWizardBar(WindowHandle dialog, int controlId, void* painter, const char16_t* text)
{
    QWidget* page = zxp::ui::widgetFromHandle(dialog);
    auto* p = static_cast<QPainter*>(painter);
    if (page == nullptr || p == nullptr)
        return 0;
    // Stays 0 when no child carries the id, and the band is then worked out from that.
    int controlWidth = 0;
    for (QWidget* child : page->findChildren<QWidget*>()) {
        if (child->property("zxpControlId").toInt() == controlId) {
            controlWidth = child->width();
            break;
        }
    }
    const WizardBand band = wizardBand(page->width(), controlWidth, page->logicalDpiX(), page->logicalDpiY());
    const QColor start = page->palette().color(QPalette::Active, QPalette::Highlight);
    const QColor end = fromColorRef(ZxpFEApi_ZxpRLMgr_GetDlgColour());
    // Keeps the divisions below away from a zero width.
    if (band.width > 0) {
        // Steps are fractions because a band is often wider than the colour difference: red going
        // from 0 to 240 over 480 columns rises by 0.5, so column 3 holds 1.5 and is drawn as 1.
        // Whole-number steps would be 0 and give no gradient.
        const double stepR = static_cast<double>(end.red() - start.red()) / band.width;
        const double stepG = static_cast<double>(end.green() - start.green()) / band.width;
        const double stepB = static_cast<double>(end.blue() - start.blue()) / band.width;
        double r = start.red(), g = start.green(), b = start.blue();
        for (int x = 0; x < band.width; ++x) {
            p->setPen(QColor(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)));
            // Both end points are drawn, hence the minus one: a height of 40 covers rows 0 to 39.
            p->drawLine(band.left + x, 0, band.left + x, band.height - 1);
            r += stepR;
            g += stepG;
            b += stepB;
        }
    }
    if (text == nullptr)
        return 0;
    p->setPen(Qt::white);
    p->drawText(QRect(band.left + 4, 2, band.width, band.height), Qt::AlignLeft | Qt::AlignTop,
                QString::fromUtf16(text));
    return band.height;
}

std::uint32_t ZxpFEApi_ShowSetupRefusalMessage(WindowHandle owner)
{
    try {
        Library& lib = Library::instance();
        std::u16string text;
        // The policy's text wins over the built-in one and is cut to 512 UTF-16 units, which is
        // 1024 bytes.
        if (auto configured = readText(HKEY_LOCAL_MACHINE, kPolicy, u"SetupRefusalMessage"))
            text = configured->substr(0, 1024 / sizeof(char16_t));
        else
            text = lib.string(str::SetupRefusedText);
        zxp::ui::PromptService::messageBox(zxp::ui::widgetFromHandle(owner), QString::fromStdU16String(text),
                                           QString::fromStdU16String(lib.string(str::SetupRefusedCaption)),
                                           zxp::ui::MB_OK | zxp::ui::MB_ICONERROR);
    } catch (...) {
    }
    return 0;
}

} // extern "C"
