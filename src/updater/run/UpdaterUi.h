#pragma once
// What the updater's state machine asks of its windows. Each call blocks the machine's thread
// until the window has an answer; the windows live on the GUI thread (or are fakes in tests). A
// window that the session's end or a quit request takes away answers Quit.
#include "updater/core/Host.h"
#include "updater/core/Protocol.h"
#include "updater/core/Version.h"

#include <functional>
#include <string>
#include <vector>

namespace zxp::updater {

class UpdaterUi
{
public:
    virtual ~UpdaterUi() = default;

    virtual void message(const std::string& text, MessageIcon icon) = 0;

    enum class CheckOutcome
    {
        Succeeded,
        Failed,
        Quit,
    };
    // The checking window exists while `work` runs on a thread of its own; shown when asked.
    virtual CheckOutcome check(bool show, const std::function<bool()>& work) = 0;

    enum class OfferChoice
    {
        Skip = 1,
        RemindLater = 2,
        Download = 3,
        Quit = 4,
    };
    virtual OfferChoice offer(const UpdaterVersion& offered, const UpdaterVersion& installed,
                              const std::string& changeHistory) = 0;

    enum class DownloadOutcome
    {
        Done,
        Failed, // the download's own failure (its message is shown by the work)
        Cancelled,
        Quit,
    };
    using DownloadWork =
        std::function<std::uint32_t(const std::function<void(const DownloadProgress&)>& notify, DownloadControl&)>;
    virtual DownloadOutcome download(const UpdaterVersion& offered, bool show, const DownloadWork& work) = 0;

    struct InstallChoice
    {
        enum Kind
        {
            Postpone = 1,
            Skip = 2,
            InstallNow = 3,
            Quit = 4,
        } kind = Quit;
        std::uint32_t minutes = 0;
    };
    // `postpone` lists the minutes that may be offered (empty: Install Now is the only way out).
    virtual InstallChoice installNow(const UpdaterVersion& version, const std::vector<std::uint32_t>& postpone,
                                     bool showSkip) = 0;

    enum class InstallState
    {
        Started = 1,
        Installing = 2,
        Done = 3,
        Failed = 4,
    };
    // The installing window stays up (blocking the session's end) while `work` runs.
    virtual void installing(const UpdaterVersion& version, const std::function<void()>& work) = 0;
    // After a completed installation: whether the user agrees to restart now.
    virtual bool askRestart() = 0;
};

} // namespace zxp::updater
