#pragma once
// The updater's windows on the dialog kit, with the control ids of their resources: checking (134),
// the offer with its release notes as plain text (132), the download's progress (129), "Install
// Now?" with its postponement list (130) and the installing notice (133). Each reports its button
// through `choice`; the state machine never touches a widget.
#include "ui/Dialog.h"
#include "updater/core/Host.h"
#include "updater/core/Protocol.h"
#include "updater/core/Version.h"

#include <functional>
#include <string>
#include <vector>

namespace zxp::updater {

// The download dialog's texts for a progress record: the percent (1011) and the status (1002).
void DownloadProgressTexts(const DownloadProgress& progress, std::string& percent, std::string& status);

class CheckingDialog : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1010,
        Text = 1029,
        Hide = 1028,
    };
    CheckingDialog();
    void OnCommand(int id, ui::Notification code) override;
    void OnCancel() override {} // Escape does nothing
    UpdaterLog* log = nullptr;  // where the user's hiding of the window is noted (none: nowhere)
};

class OfferDialog : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1010,
        RemindLater = 1018,
        Download = 1017,
        Headline = 1019,
        Notes = 1015,
        OfferText = 1023,
        SkipVersion = 1016,
        NotesLabel = 1020,
    };
    OfferDialog(const UpdaterVersion& offered, const UpdaterVersion& installed, std::string notes);
    std::function<void(int)> choice; // 1 skip, 2 remind later, 3 download
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnCancel() override {}

private:
    UpdaterVersion m_offered, m_installed;
    std::string m_notes;
};

class DownloadDialog : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1010,
        Headline = 1021,
        Bar = 1001,
        Status = 1002,
        Hide = 1006,
        Percent = 1011,
    };
    DownloadDialog(const UpdaterVersion& offered, DownloadControl& control);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override { show(); }
    void OnCancel() override;
    void OnDownloadProgress(const DownloadProgress& progress);
    // Answers the cancel question (tests): true cancels.
    std::function<bool()> confirmCancel;
    bool cancelled() const { return m_cancelled; }
    UpdaterLog* log = nullptr; // where the user's hide and cancel are noted (none: nowhere)

private:
    UpdaterVersion m_offered;
    DownloadControl& m_control;
    bool m_cancelled = false;
};

class InstallNowDialog : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1010,
        Postpone = 1013,
        RemindLabel = 1025,
        Minutes = 1014,
        Headline = 1021,
        Explanation = 1027,
        Skip = 1024,
    };
    InstallNowDialog(const UpdaterVersion& version, std::vector<std::uint32_t> postpone, bool showSkip);
    std::function<void(int kind, std::uint32_t minutes)> choice; // 1 postpone, 2 skip, 3 install now
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnCancel() override {}

private:
    UpdaterVersion m_version;
    std::vector<std::uint32_t> m_postpone;
    bool m_showSkip;
};

class InstallingDialog : public ui::Dialog
{
public:
    enum : int
    {
        Icon = 1010,
        Headline = 1021,
        Restart = 1026,
    };
    explicit InstallingDialog(const UpdaterVersion& version);
    bool OnInitDialog() override;
    void OnCancel() override {}

private:
    UpdaterVersion m_version;
};

} // namespace zxp::updater
