#pragma once
// The logout PIN: four digits the user must type, one per box, before the tray logs out or exits
// where the administrator asks for it. Typing all four ends it with IDOK; Escape with IDCANCEL.
#include "ui/Dialog.h"

#include <array>
#include <functional>

namespace zxp::tray {

class PinDialog : public ui::Dialog
{
public:
    static constexpr int kFirstBox = 1018;
    static constexpr int kFirstLabel = 1022;
    static constexpr int kIcon = 1026; // the program's icon beside the request

    explicit PinDialog(QWidget* owner = nullptr);

    // The digits of the current run (valid after OnInitDialog).
    const std::array<int, 4>& digits() const { return m_digits; }
    // Sounds for a wrong digit; the system beep unless a test puts its own in.
    std::function<void()> beep;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    bool boxHoldsDigit(int box) const;
    void checkPin();

    std::array<int, 4> m_digits{};
};

// Four digits, each drawn independently and evenly from 0 to 9 from the system's random source;
// nullopt when that source fails.
std::optional<std::array<int, 4>> drawPinDigits();

} // namespace zxp::tray
