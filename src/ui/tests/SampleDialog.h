#pragma once
// A small dialog with the usual kinds of controls and the usual rules, shared by the kit's tests.
#include "ui/Dialog.h"

#include <QStringList>

#include <functional>

namespace zxp::ui::testing {

namespace SampleId {
inline constexpr int Prompt = 1001;
inline constexpr int Name = 1002;
inline constexpr int Password = 1003;
inline constexpr int Remember = 1004;
inline constexpr int KeyRadio = 1005;
inline constexpr int PasswordRadio = 1006;
inline constexpr int SmallRadio = 1007;
inline constexpr int LargeRadio = 1008;
inline constexpr int Algorithm = 1009;
inline constexpr int Keys = 1010;
inline constexpr int Progress = 1011;
inline constexpr int Picture = 1012;
inline constexpr int Help = 1013;
inline constexpr int Details = 1014;
inline constexpr int Countdown = 1015;
} // namespace SampleId

extern const DialogTemplate kSampleTemplate;

// OK is enabled exactly when the name is not empty; the remember box shows the details line.
// Every handler call is written to `log` so tests can check the order of events.
class SampleDialog : public Dialog
{
public:
    explicit SampleDialog(QWidget* owner = nullptr) : Dialog(kSampleTemplate, owner) {}

    QStringList log;
    std::function<void(SampleDialog&)> onInit;       // runs at the end of OnInitDialog
    std::function<void(SampleDialog&, int)> onTimer; // runs on every timer tick
    int commands = 0;

    bool OnInitDialog() override;
    void OnCommand(int id, Notification code) override;
    void OnTimer(int id) override;
    void OnDestroy() override { log << QStringLiteral("destroy"); }
};

} // namespace zxp::ui::testing
