#pragma once
// "Mount Options": the preferred drive letter and what happens to one listed container at key-file
// login and logout. It edits the entry in memory only; the caller stores the entry when `changed()`.
#include "media/containers/windows/ListEntry.h"
#include "ui/Dialog.h"

namespace zxp::vdman {

namespace optid {
inline constexpr int DriveList = 1027;
inline constexpr int Automount = 1048;
inline constexpr int AutoUnmount = 1049;
inline constexpr int TryUnmount = 1050;
inline constexpr int ForceUnmount = 1051;
inline constexpr int Encryption = 1071;
inline constexpr int Note = 1084;
} // namespace optid

class OptionsDialog : public ui::Dialog
{
public:
    // `inUse`: the letters already taken (mounted containers and the machine's volumes).
    OptionsDialog(ListEntry& entry, DriveMask inUse, QWidget* owner = nullptr);

    bool changed() const { return m_changed; }

protected:
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;

private:
    ListEntry& m_entry;
    DriveMask m_inUse;
    bool m_changed = false;
};

} // namespace zxp::vdman
