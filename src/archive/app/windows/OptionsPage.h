#pragma once
// The archive application's options, one page of a tabbed sheet: what an add does with a member
// that is there already, where generated key updates go, whether opening offers stored updates,
// and the refresh of an archive shared read-only (1 to 30 minutes, stepped with the spin arrows only).
// Defaults puts every choice back to the one a new user starts with.
#include "archive/operations/Settings.h"
#include "ui/PropertySheet.h"

#include <functional>

namespace zxp::archive::app {

inline constexpr int kOptionsPageId = 172;
inline constexpr int kOptReplace = 1009, kOptAsk = 1010, kOptLeave = 1011, kOptDefaults = 1014, kOptToFile = 1038,
                     kOptPrompt = 1039, kOptRefresh = 1042, kOptPeriod = 1043;

class OptionsPage : public ui::PropertyPage
{
public:
    // The window's settings setter: the values, and whether they are to be saved for the user now.
    using Apply = std::function<void(const ops::ArchiveSettings&, bool writeNow)>;
    // The page shows `settings`; OK and Apply hand the values shown to `apply`, saved now.
    explicit OptionsPage(const ops::ArchiveSettings& settings, Apply apply = {});
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    bool OnApply() override;
    // The settings as the page shows them now.
    ops::ArchiveSettings chosen() const;

private:
    // The controls show `s`; the period can be stepped only while the refresh is on.
    void show(const ops::ArchiveSettings& s);

    ops::ArchiveSettings m_settings;
    Apply m_apply;
};

} // namespace zxp::archive::app
