#include "desktop/tray/NoAreaNotice.h"

#include "desktop/tray/TrayTexts.h"
#include "ui/QtText.h"

namespace zxp::tray {

namespace {

using ui::Control;
using ui::ControlKind;
namespace CF = ui::ControlFlag;

constexpr Control kNoticeControls[] = {
    {.id = NoAreaNotice::kText, .kind = ControlKind::Static, .rect = {7, 7, 246, 58}, .flags = CF::WordWrap},
    {.id = NoAreaNotice::kMenuButton, .kind = ControlKind::DefaultButton, .rect = {7, 72, 90, 14}},
    {.id = ui::IDOK, .kind = ControlKind::Button, .rect = {203, 72, 50, 14}},
};

const ui::DialogTemplate kNoticeTemplate{
    .id = 10, .caption = u"Zentrox+", .size = {260, 93}, .controls = kNoticeControls, .module = &trayResources()};

} // namespace

NoAreaNotice::NoAreaNotice(std::function<void(const QPoint& at)> openMenu)
    : ui::Dialog(kNoticeTemplate), m_openMenu(std::move(openMenu))
{}

bool NoAreaNotice::OnInitDialog()
{
    setWindowTitle(ui::qs(trayString(txt::Product)));
    setItemText(kText, ui::qs(trayString(txt::NoAreaNotice)));
    setItemText(kMenuButton, ui::qs(trayString(txt::NoAreaMenu)));
    setItemText(ui::IDOK, ui::qs(trayString(txt::NoAreaClose)));
    return true;
}

void NoAreaNotice::OnCommand(int id, ui::Notification code)
{
    if (id == kMenuButton && code == ui::Notification::Clicked) {
        // Under the button, where a menu opened from it is expected.
        const QWidget* button = item(kMenuButton);
        if (m_openMenu && button != nullptr)
            m_openMenu(button->mapToGlobal(QPoint(0, button->height())));
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

} // namespace zxp::tray
