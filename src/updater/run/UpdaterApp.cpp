/*
 * Drives one updater run from the settings to its exit value. Run turns away starts that may not
 * go on, then chooses NormalRun, which checks, offers, downloads and decides on installing, or
 * InstallRun, which has the package run and watches for the end. The stages of a normal run talk
 * through m_offered and m_downloaded: emptying one makes the later stages that need it pass by. A
 * normal run does not install by itself; it gives up the single instance and starts a second copy
 * with -install, which has to take that instance first. Dialogs go through m_ui, effects on the
 * system mostly through m_env.
 */
#include "updater/run/UpdaterApp.h"

#include "platform/registry/RegistryKey.h"
#include "updater/core/Strings.h"
#include "updater/package/Validate.h"

#include <thread>

#include <unistd.h>

namespace zxp::updater {

namespace {

// The appearance of this key, or a newer write to it, is what counts as a finished installation.
constexpr std::u16string_view kNeedsReboot = u"Software\\Zentrox\\Client\\NeedsReboot_Install";
// Consulted for failure only: a fresh write with a non-zero LastResult means the installation
// failed.
constexpr std::u16string_view kOutcome = u"Software\\Zentrox\\Client\\UpdateInstall";

std::string fmt(const UpdaterVersion& v)
{
    return FormatVersion(&v);
}

} // namespace

std::string NoServerText()
{
    return UpdaterString(138) + "\n\nNo update server is set for this computer. Contact your network administrator.";
}

// Notes how the two registry keys stand before an installation, because an earlier one may have
// left them behind. It has to be taken before the package is started; otherwise the marks of a
// quick installation would pass for old ones and PollInstallComplete would wait for nothing.
CompletionMark ReadCompletionMark()
{
    CompletionMark mark;
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kNeedsReboot) == win::ERROR_SUCCESS) {
        mark.present = true;
        mark.lastWrite = key.lastWriteTime().value_or(0);
    }
    platform::RegistryKey outcome;
    // The later of the two times becomes the one threshold for both keys: with writes at 100 and
    // 140 the mark is 140, and only a write after 140 counts as new. A missing key counts as 0.
    if (outcome.open(win::HKEY_LOCAL_MACHINE, kOutcome) == win::ERROR_SUCCESS)
        mark.lastWrite = std::max(mark.lastWrite, outcome.lastWriteTime().value_or(0));
    return mark;
}

// Compares the keys with the mark. Done is tested first, so it wins over a failure noted at the
// same time. If the first key was absent at the mark, its mere existence is enough; otherwise its
// write time must be strictly later. A fresh outcome whose LastResult is 0 or missing still reads
// as Installing, since only the first key proves completion.
UpdaterUi::InstallState PollInstallComplete(const CompletionMark& mark)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kNeedsReboot) == win::ERROR_SUCCESS &&
        (!mark.present || key.lastWriteTime().value_or(0) > mark.lastWrite))
        return UpdaterUi::InstallState::Done;
    platform::RegistryKey outcome;
    if (outcome.open(win::HKEY_LOCAL_MACHINE, kOutcome) == win::ERROR_SUCCESS &&
        outcome.lastWriteTime().value_or(0) > mark.lastWrite && outcome.readDword(u"LastResult").value_or(0) != 0)
        return UpdaterUi::InstallState::Failed;
    return UpdaterUi::InstallState::Installing;
}

CUpdaterApp::CUpdaterApp(CUpdaterCmdLine commandLine, UpdaterUi& ui, UpdaterHost& host, UpdaterEnvironment environment)
    : m_cmd(std::move(commandLine)), m_ui(ui), m_host(host), m_env(std::move(environment))
{
    // A caller that sets no sleep of its own gets the real one; a replacement lets the waits in
    // InstallRun pass without real time.
    if (!m_env.sleep)
        m_env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // The lambda keeps a pointer to this object, so the host's message must not be called after
    // the app is gone.
    if (!m_host.message)
        m_host.message = [this](const std::string& text, MessageIcon icon) { m_ui.message(text, icon); };
}

// Checks the file at the download path and returns 0 when it passes; callers then read the version
// found from m_downloaded. Without an offer a null version is passed on, which NormalRun brings
// about on purpose and which is the normal case in an install run, where m_offered is not filled.
int CUpdaterApp::Validate(bool showMessages)
{
    const UpdaterVersion* offered = m_offered.present() ? &m_offered : nullptr;
    return ValidateDownload(m_env.downloadPath, m_settings, offered, showMessages, m_host, m_downloaded,
                            m_env.makerRoot);
}

// Tests the refusals in a fixed order: terminal session, updater not allowed, no server. The first
// two hold for an install run as well and write a postponement before ending; the third concerns
// only a manual check. A box appears only for a manual start, so an automatic one ends with
// nothing but its log line.
CUpdaterApp::Exit CUpdaterApp::Run()
{
    ReadUpdaterSettings(m_settings);
    m_host.log.enable(m_settings.log);
    const Postponement postponement(m_settings, m_env.clock);
    if (m_env.terminalServices()) {
        if (m_cmd.manual)
            m_ui.message(UpdaterString(178), MessageIcon::Error);
        postponement.WritePostpone(true);
        m_host.log.line("Exit - TS");
        return Exit::TerminalServices;
    }
    // Someone at an unmanaged computer may check by hand even with the updater turned off. With
    // allowed false, a manual start goes on if managed is false and ends here if it is true; a
    // -startup run ends here in both cases.
    if (!m_settings.allowed && !(m_cmd.manual && !m_settings.managed)) {
        if (m_cmd.manual)
            m_ui.message(UpdaterString(179), MessageIcon::Error);
        postponement.WritePostpone(true);
        m_host.log.line("Exit - Updater Is Not Enabled");
        return Exit::NotEnabled;
    }
    // A check asked for by hand with no server named would only meet a failed connection: the
    // user is told what is missing. An automatic start has nobody to tell and fails its check.
    if (m_cmd.manual && !m_cmd.install && !m_settings.urlSet) {
        m_ui.message(NoServerText(), MessageIcon::Error);
        m_host.log.line("Exit - No Update Server");
        return Exit::NoServer;
    }
    return m_cmd.install ? InstallRun() : NormalRun();
}

// Runs the stages in order, each working on what the one before left in m_offered and
// m_downloaded. Past the gate, a dialog closed with Quit does not return at once: the run still
// reaches the bookkeeping at the end, so the next period is written and the log is closed.
CUpdaterApp::Exit CUpdaterApp::NormalRun()
{
    const Postponement postponement(m_settings, m_env.clock);
    m_host.log.line("-------------------------------------------------------------------------------");
    m_host.log.line("Updater Started : %s %s (%08X)", LogTime().c_str(), LogDate().c_str(),
                    static_cast<unsigned>(::getpid()));
    if (m_cmd.startup)
        m_host.log.line("First run at FE startup");
    m_host.log.line("Installed Version %s", fmt(m_settings.installed).c_str());
    m_host.log.line("Max Allowed Version %s", fmt(m_settings.maxVersion).c_str());
    m_host.log.line("Enterprise Client %s", m_settings.managed ? "TRUE" : "FALSE");
    m_host.log.line("Run By User %s", m_cmd.manual ? "TRUE" : "FALSE");

    // Gate.
    if (m_cmd.manual) {
        m_host.log.line("INFO - Ignoring any stored skip or postpone request due to manual start");
        // Passing null forgets the skipped version, so a manual check can offer it again.
        postponement.WriteSkipVersion(nullptr);
    } else if (!(m_settings.forceInstallAtStartup && m_cmd.startup) && postponement.IsPostponed()) {
        // Nothing is written on this way out, so the stored period runs on unchanged. A -startup
        // run under forced installation does not come here, even within the period.
        m_host.log.line("Postponing, still within period");
        m_host.log.line("INFO - Postponed");
        m_host.log.line("EXIT - Application Exit\n");
        return Exit::Postponed;
    }

    // Check.
    m_host.log.line("WAIT - Checking for update Dialog");
    const auto checked = m_ui.check(m_cmd.manual, [this] {
        // The check's own thread runs: the machine hears of the start and waits on.
        m_host.log.line("WAKE - Checking for update Dialog - Check has started");
        m_host.log.line("WAIT - Checking for update Dialog");
        return CheckForUpdate(m_settings, m_cmd.manual, m_check, m_host);
    });
    const bool checkOk = checked == UpdaterUi::CheckOutcome::Succeeded;
    if (checkOk) {
        m_host.log.line("WAKE - Checking for update Dialog - Check has completed successfully");
        // The offer is taken over only from a completed check; m_check may be partly filled after
        // any other outcome.
        m_offered = m_check.offered;
    } else {
        m_host.log.line(checked == UpdaterUi::CheckOutcome::Quit
                            ? "WAKE - Notification Window - Quit (Checking for update Dialog)"
                            : "WAKE - Checking for update Dialog - Check failed");
        m_offered = {};
        m_downloaded = {};
    }

    // A package already downloaded and still valid is kept (an invalid one goes).
    m_host.log.line("INFO - Checking for pre-existing valid local download to validate.");
    {
        // The offer is set aside while the old file is checked, so that Validate judges the
        // package by itself. How it compares with the offer is settled further down, after which
        // the two versions can differ without this check having failed.
        const UpdaterVersion offered = m_offered;
        m_offered = {};
        if (std::filesystem::exists(m_env.downloadPath))
            (void)Validate(false);
        else
            m_downloaded = {};
        m_offered = offered;
    }

    // Receives the errors of the file removals below; a file that cannot be removed does not stop
    // the run.
    std::error_code ec;
    // These flags steer the bookkeeping: discarded clears the postponement and takes precedence,
    // postponedByUser writes the user's own delay, and with neither set a run that did not
    // relaunch writes the ordinary period.
    bool discarded = false;
    bool postponedByUser = false;
    std::uint32_t period = m_settings.periodMinutes;

    // Offer.
    if (m_offered.present() && !m_settings.managed) {
        // The offered package is already on disk, so there is nothing to ask about downloading.
        // Managed workstations do not enter this stage at all: their offer goes straight on to be
        // reconciled and downloaded.
        if (m_offered == m_downloaded) {
            m_host.log.line("INFO - Offer Update Dialog Skipped as Offered == Downloaded");
            if (postponement.IsSkippedVersion(&m_offered)) {
                m_host.log.line("INFO - Offer Update Dialog Skipped as Offered == Previously Skipped");
                // Both versions are emptied, which keeps the install question from coming up for a
                // skipped version; the file itself stays on disk.
                m_offered = {};
                m_downloaded = {};
            }
        } else {
            // A package of another version goes before the user is asked, so it is gone even if
            // the new offer is then refused.
            if (m_downloaded.present()) {
                m_downloaded = {};
                std::filesystem::remove(m_env.downloadPath, ec);
            }
            if (postponement.IsSkippedVersion(&m_offered)) {
                m_host.log.line("INFO - Offer Update Dialog Skipped Due to Previous Skip");
                m_offered = {};
            } else {
                m_host.log.line("WAIT - Offer Update Dialog");
                // Only Download leaves m_offered filled; the other answers empty both versions and
                // no later stage has work. Skip stores the version, Remind Me Later clears a
                // stored skip, and Quit leaves the stored value alone.
                switch (m_ui.offer(m_offered, m_settings.installed, m_check.changeHistory)) {
                case UpdaterUi::OfferChoice::Skip:
                    m_host.log.line("WAKE - Offer Update Dialog - Skip");
                    postponement.WriteSkipVersion(&m_offered);
                    m_offered = {};
                    m_downloaded = {};
                    break;
                case UpdaterUi::OfferChoice::RemindLater:
                    m_host.log.line("WAKE - Offer Update Dialog - Remind Me Later");
                    m_offered = {};
                    m_downloaded = {};
                    postponement.WriteSkipVersion(nullptr);
                    break;
                case UpdaterUi::OfferChoice::Download:
                    m_host.log.line("WAKE - Offer Update Dialog - Download");
                    postponement.WriteSkipVersion(nullptr);
                    break;
                case UpdaterUi::OfferChoice::Quit:
                    m_host.log.line("WAKE - Notification Window - Quit");
                    m_offered = {};
                    m_downloaded = {};
                    break;
                }
            }
        }
    } else if (!m_offered.present()) {
        m_host.log.line("INFO - Offer Update Dialog Skipped Due To No Updates Available");
        // The box saying that there is nothing new needs a check that succeeded, since a failed
        // one proves nothing, and no usable package on disk, since that one may still lead to the
        // install question.
        if (m_cmd.manual && checkOk && !m_downloaded.present())
            m_ui.message(UpdaterString(136), MessageIcon::Information);
    }

    // Reconcile.
    bool ready = false;
    // Compares the package on disk with the offer. Version 5 against an offer of 4 is kept.
    // Version 5 against 5 meets the offer, so m_offered is emptied to pass over the download and
    // ready is set. Version 4 against 5 is deleted, and the offer stands to be downloaded.
    if (m_downloaded.present()) {
        if (!IsVersionNotNewer(m_downloaded, m_offered)) {
            m_host.log.line("INFO - Downloaded/Found version is newer than the one offered; it is kept.");
        } else if (m_downloaded == m_offered) {
            m_host.log.line("INFO - Downloaded/Found version matches whats being offered.");
            m_offered = {};
            ready = true;
        } else {
            m_host.log.line("INFO - Downloaded/Found version doesn't match whats being offered");
            m_host.log.line("INFO - Downloaded/Found deleted");
            m_downloaded = {};
            std::filesystem::remove(m_env.downloadPath, ec);
        }
    }

    // Download.
    if (m_offered.present()) {
        m_host.log.line("INFO - Offered Version %s", fmt(m_offered).c_str());
        m_host.log.line("WAIT - Downloading");
        // Only an automatic run on a managed workstation asks for a download that is not shown.
        const bool show = !m_settings.managed || m_cmd.manual;
        const auto outcome =
            m_ui.download(m_offered, show,
                          [this](const std::function<void(const DownloadProgress&)>& notify, DownloadControl& control) {
                              m_host.log.line("WAKE - Download Dialog -> Downloading");
                              m_host.log.line("WAIT - Downloading");
                              const std::uint64_t start = TickMs();
                              const std::uint32_t status =
                                  DownloadFile(m_settings, m_check.downloadUrl, m_env.downloadPath, notify, control,
                                               m_cmd.manual, m_host);
                              if (status != 0)
                                  m_host.log.line("INFO - Download Failed %08X", status);
                              else
                                  m_host.log.line("INFO - Download Complete (Took %s)", ElapsedText(start).c_str());
                              return status;
                          });
        // A failed download is as aborted as a cancelled one: its own failure was already reported,
        // so the validation of whatever is left of it says nothing more.
        const bool aborted = outcome != UpdaterUi::DownloadOutcome::Done;
        m_host.log.line(aborted ? "WAKE - Download Dialog -> Cancelled" : "WAKE - Download Dialog > Done");
        m_host.log.line("INFO - Validating Downloaded File");
        if (!m_settings.managed) {
            (void)Validate(!aborted);
        } else if (m_cmd.manual) {
            (void)Validate(true);
        } else if (m_downloaded.present()) {
            m_host.log.line("INFO - Local file validation delayed as ES Client in auto-download mode.");
        }
        if (m_downloaded.present()) {
            m_host.log.line("INFO - Downloaded Version %s", fmt(m_downloaded).c_str());
            // A package counts only if its version is exactly the one offered; any other is
            // deleted and cannot reach the install question.
            if (m_downloaded == m_offered) {
                m_host.log.line("INFO - Downloaded file validated");
            } else {
                m_downloaded = {};
                std::filesystem::remove(m_env.downloadPath, ec);
                m_host.log.line("INFO - Downloaded file failed validation (Version != Offered)");
            }
        } else {
            m_host.log.line("INFO - Download was aborted or failed validation.");
            // An automatic run on a managed workstation usually ends up here too, because it does
            // not validate its download. The cleared postponement then lets the next start go past
            // the gate, validate the file on disk and find it ready.
            discarded = true;
        }
    }

    // Install decision and relaunch.
    bool relaunch = false;
    if (m_downloaded.present()) {
        // The unasked installation needs ready, meaning a package that was on disk before this run
        // and matches the current offer. One downloaded just now does not qualify, so with this
        // policy the first start downloads and the second installs.
        if (ready && m_settings.forceInstallAtStartup && m_cmd.startup) {
            m_host.log.line("INFO - Force startup");
            relaunch = true;
        } else if (m_settings.forceInstallAtStartup && postponement.IsPostponed()) {
            // Still postponed: nothing now.
        } else {
            // Only delays that stay within the maximum are offered: if 240 minutes would exceed it
            // and 60 would not, the user can choose 10 or 60. Once the maximum is reached the list
            // stays empty.
            std::vector<std::uint32_t> choices;
            const bool reached = postponement.IsMaxPostponeReached();
            if (!reached)
                for (const std::uint32_t minutes : {10u, 60u, 240u})
                    if (!postponement.WouldExceedMaxPostpone(minutes))
                        choices.push_back(minutes);
            m_host.log.line("WAIT - Install Now?");
            const auto choice = m_ui.installNow(m_downloaded, choices, !m_settings.managed && !reached);
            switch (choice.kind) {
            case UpdaterUi::InstallChoice::InstallNow:
                m_host.log.line("WAKE - Install Now? - Can Install");
                m_settings.maxPostponeOn = false;
                relaunch = true;
                break;
            case UpdaterUi::InstallChoice::Skip:
                m_host.log.line("WAKE - Install Now? - Skip");
                // Skip goes on into the Postpone case, so the version is remembered and the next
                // check is put off as well. Only a real postponement is logged there.
                postponement.WriteSkipVersion(&m_downloaded);
                [[fallthrough]];
            case UpdaterUi::InstallChoice::Postpone:
                // Zero minutes means that no delay was chosen, and the period from the settings
                // stays.
                if (choice.minutes != 0)
                    period = choice.minutes;
                if (choice.kind == UpdaterUi::InstallChoice::Postpone)
                    m_host.log.line("WAKE - Install Now? - Postpone (%u mins)", period);
                postponedByUser = true;
                break;
            case UpdaterUi::InstallChoice::Quit:
                m_host.log.line("WAKE - Install Now? - Quit");
                break;
            }
        }
    }
    if (relaunch) {
        m_host.log.line("INFO - Revalidate before relaunching self with -install");
        const bool forced = m_settings.forceInstallAtStartup && m_cmd.startup;
        // The file is checked once more because the install question may have stood open for a
        // long time since the last check. A failure clears the postponement, so the next start is
        // not held back by it.
        if (Validate(m_settings.managed && !forced) != 0) {
            postponement.ClearPostpone();
            m_host.log.line("EXIT - Application Exit\n");
            return Exit::Finished;
        }
        const std::vector<std::string> arguments = {"-install", m_env.downloadPath.string()};
        // The order matters: this process ends right after a successful relaunch, so the
        // postponement is written first, and the instance is released before the new copy starts,
        // because that copy waits for it.
        postponement.WritePostpone(false);
        if (m_env.releaseInstance)
            m_env.releaseInstance();
        if (m_env.relaunch && m_env.relaunch(arguments)) {
            m_host.log.line("INFO - Relaunched (open -install \"%s\")", m_env.downloadPath.c_str());
            m_host.log.line("EXIT - Application Exit\n");
            return Exit::Relaunched;
        }
        const std::string text = FormatText(UpdaterString(173), {std::to_string(errno), "0"});
        m_host.log.line("**** - Relaunch failed (%s)", text.c_str());
        m_ui.message(text, MessageIcon::Error);
        // relaunch stays true here, so it is this flag that makes the bookkeeping act, clearing
        // the postponement written just before the attempt.
        discarded = true;
    }

    // Bookkeeping.
    if (discarded)
        postponement.ClearPostpone();
    else if (postponedByUser)
        postponement.WritePostpone(true, period);
    else if (!relaunch)
        postponement.WritePostpone(false, period);
    m_host.log.line("EXIT - Application Exit\n");
    return Exit::Finished;
}

// Installs one package: takes the instance, validates, has the package run and waits for its marks
// in the registry. A path from the command line replaces the download path, so the validation, the
// run and the final removal all work on the same file.
CUpdaterApp::Exit CUpdaterApp::InstallRun()
{
    if (!m_cmd.packagePath.empty())
        m_env.downloadPath = m_cmd.packagePath;
    m_host.log.line("-------------------------------------------------------------------------------");
    m_host.log.line("Updater Started : %s %s (%08X)", LogTime().c_str(), LogDate().c_str(),
                    static_cast<unsigned>(::getpid()));
    m_host.log.line("Install session");
    m_host.log.line("Enterprise Client %s", m_settings.managed ? "TRUE" : "FALSE");
    bool taken = false;
    // The copy that started this one may still be ending: 120 tries with 250 ms between them allow
    // it about 30 seconds.
    for (int attempt = 0; attempt < 120 && !taken; ++attempt) {
        taken = m_env.takeInstance();
        if (!taken)
            m_env.sleep(std::chrono::milliseconds(250));
    }
    if (!taken) {
        m_host.log.line("**** - ERROR: Timed out waiting for single instance mutex (%08X)",
                        static_cast<unsigned>(::getpid()));
        return Exit::InstallFailed;
    }
    // Whatever path was given, only a package that passes every check goes on, and the service
    // checks its own copy again.
    if (Validate(false) != 0) {
        m_host.log.line("**** - ERROR: Failed to validate installation");
        m_host.log.line("EXIT - Application Exit (-install)\n");
        return Exit::InstallFailed;
    }
    m_host.log.line("INFO - Installing Version %s", fmt(m_downloaded).c_str());
    // Starts as Failed so that the early return below, when the package could not be started, is
    // reported as a failure. The work writes it by reference and it is read after installing
    // returns, so that call must not return before the work has ended.
    UpdaterUi::InstallState state = UpdaterUi::InstallState::Failed;
    m_ui.installing(m_downloaded, [&] {
        const std::uint64_t start = TickMs();
        m_host.log.line("WAKE - Installing - Started");
        m_host.log.line("INFO - Installing - Closing the suite's windows");
        m_env.closeSuiteWindows();
        // Taken directly before the package is started, so that whatever the installation writes
        // is newer than the mark.
        const CompletionMark mark = ReadCompletionMark();
        m_host.log.line("INFO - Calling Service to run the package");
        // Zero means the package was started, not that it is installed; that is found out by
        // polling. With no way to run a package set, the step fails with an error code instead of
        // calling an empty function.
        const std::uint32_t result = m_env.runPackage ? m_env.runPackage(m_env.downloadPath) : UPD_E_SERVER;
        if (result != 0) {
            const std::string text = FormatText(UpdaterString(175), {[result] {
                                                    char t[16];
                                                    std::snprintf(t, sizeof t, "%08X", result);
                                                    return std::string(t);
                                                }()});
            m_host.log.line("**** - %s", text.c_str());
            m_ui.message(text, MessageIcon::Error);
            m_host.log.line("WAKE - Installing - Failed");
            return;
        }
        m_host.log.line("INFO - Package Launched by Service Successfully");
        m_host.log.line("WAKE - Installing - Installing");
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(m_env.installLimit);
        // The interval must not be zero. A limit of 10 seconds polled every 2 gives 5, and the
        // loop's <= makes that six polls, at 0, 2, 4, 6, 8 and 10 seconds.
        const auto pollsAllowed = limit / m_env.pollInterval;
        for (long long polls = 0; polls <= pollsAllowed; ++polls) {
            state = PollInstallComplete(mark);
            if (state != UpdaterUi::InstallState::Installing)
                break;
            m_env.sleep(m_env.pollInterval);
        }
        if (state == UpdaterUi::InstallState::Done) {
            m_host.log.line("INFO - Installing - Detected Install Complete");
            m_host.log.line("WAKE - Installing - Done (Took %s)", ElapsedText(start).c_str());
        } else {
            // An installation still running at the limit is reported as failed, though nothing
            // here stops it.
            state = UpdaterUi::InstallState::Failed;
            m_host.log.line("WAKE - Installing - Failed");
        }
    });
    if (state == UpdaterUi::InstallState::Done) {
        std::error_code ec;
        // The package is removed only after success; after a failure it stays on disk.
        std::filesystem::remove(m_env.downloadPath, ec);
        // A managed workstation's restart is the installed package's own business.
        if (!m_settings.managed && m_ui.askRestart())
            m_env.reboot();
    }
    m_host.log.line("EXIT - Application Exit (-install)\n");
    return state == UpdaterUi::InstallState::Done ? Exit::Installed : Exit::InstallFailed;
}

} // namespace zxp::updater
