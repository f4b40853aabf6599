#pragma once
// The window that says, once, that the tray runs where no notification area can show its icon: on
// such a desktop nothing else on screen shows it, and the key-file wizard and the welcome send the
// user to that icon. Its button opens the menu the icon would have opened; it goes away when the
// user closes it or when a notification area comes after all.
#include "ui/Dialog.h"

#include <functional>

namespace zxp::tray {

class NoAreaNotice : public ui::Dialog
{
public:
    static constexpr int kText = 1001;
    static constexpr int kMenuButton = 1002;

    // `openMenu` opens the tray's menu at a point of the screen.
    explicit NoAreaNotice(std::function<void(const QPoint& at)> openMenu);

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override { DestroyWindow(); }
    void OnCancel() override { DestroyWindow(); }

private:
    std::function<void(const QPoint& at)> m_openMenu;
};

} // namespace zxp::tray
