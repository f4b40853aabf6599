#pragma once
// The launcher's two windows: the about box (103) and the shredder options (105).
#include "desktop/shredder/ShredSettings.h"
#include "ui/Dialog.h"

namespace zxp::shredder {

inline constexpr int kAboutDialogId = 103;
inline constexpr int kOptionsDialogId = 105;
inline constexpr int kOptionsMethod = 1001;
inline constexpr int kOptionsDescription = 1002;
inline constexpr int kOptionsLink = 1004;
inline constexpr int kOptionsPageFile = 1031;

class ShredAboutDialog : public ui::Dialog
{
public:
    explicit ShredAboutDialog(QWidget* owner = nullptr);
    bool OnInitDialog() override;
};

class ShredOptionsDialog : public ui::Dialog
{
public:
    explicit ShredOptionsDialog(QWidget* owner = nullptr);

    const ShredSettings& settings() const { return m_settings; }
    // The address the link opened last (tests); empty before.
    const std::string& openedAddress() const { return m_opened; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;

private:
    void showMethod(int index);

    ShredSettings m_settings;
    std::string m_opened;
};

} // namespace zxp::shredder
