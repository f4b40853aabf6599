#pragma once
// The hot-key settings dialog: the nine keys and their switch, saved in the user's record. While
// it is open no hot key is registered; the keys of the record come back however it is left.
#include "desktop/hotkeys/HotKeySettings.h"
#include "ui/Dialog.h"

#include <array>
#include <functional>

namespace zxp::txtenc {

class HotKeyEdit;

// What the dialog changes on the main dialog: its record copy and the keys' registration.
struct SettingsHost
{
    hotkeys::HotKeySettings* settings = nullptr;
    std::function<void()> unregisterKeys;
    // Registers the record's keys when they are switched on (with the failure report).
    std::function<void()> registerKeys;
};

// The hot-key controls in table order (entries 0..8).
inline constexpr std::array<int, hotkeys::kHotKeyCount> kHotKeyControls{1018, 1020, 1019, 1026, 1028,
                                                                        1027, 1009, 1011, 1010};
inline constexpr int IDC_ENABLE = 1007;
inline constexpr int IDC_DISABLE = 1008;
inline constexpr int IDC_SAVE = 1012;
inline constexpr int IDC_CLEAR_ALL = 1014;
inline constexpr int IDC_ELEVATE = 1015;
inline constexpr int IDC_ELEVATE_HINT = 1023;

class SettingsDialog : public ui::Dialog
{
public:
    SettingsDialog(SettingsHost host, QWidget* owner = nullptr);
    ~SettingsDialog() override;

    HotKeyEdit* edit(int entry) const;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;

private:
    void loadControls();
    void changeTest();
    // The keys as the controls show them, in the record's bits.
    std::array<std::uint16_t, hotkeys::kHotKeyCount> controlKeys() const;
    void store(const std::array<std::uint16_t, hotkeys::kHotKeyCount>& keys);
    void save();
    void clearAll();

    SettingsHost m_host;
};

} // namespace zxp::txtenc
