#pragma once
// Two notices with a link to a support article: Safe Start's pre-boot checks failed (start-up goes
// on afterwards), and the disk chosen for encryption is a RAID array. Closing either has no other
// effect; the link opens through the caller, so only https addresses ever reach the desktop.
#include <functional>

#include "ui/Dialog.h"

namespace zxp::sde {

using OpenAddress = std::function<void(const QString& address)>;

class CFailStart final : public ui::Dialog
{
public:
    static constexpr int kLink = 1060;
    static constexpr int kIcon = 1081;

    explicit CFailStart(OpenAddress open, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    OpenAddress m_open;
};

class CRaidMsg final : public ui::Dialog
{
public:
    static constexpr int kLink = 1060;

    explicit CRaidMsg(OpenAddress open, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    OpenAddress m_open;
};

} // namespace zxp::sde
