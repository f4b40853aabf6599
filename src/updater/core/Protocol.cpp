/*
 * Talks to the update server and turns what comes back into UPD_E_ codes, messages and a file on
 * disk. CheckForUpdate sends up to three requests in order through ReadRepositoryString, and each
 * answer decides whether the next one is sent. DownloadFile streams the package through a FileSink
 * into a file it has just created. Both paths go through OpenUpdateRequest, which sets the
 * options, the proxy and the one retry with credentials. While data arrives, FileSink obeys the
 * shared DownloadControl flags and passes a progress record, with estimates from
 * UpdateDownloadEstimate, to the caller's callback.
 */
#include "updater/core/Protocol.h"

#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/sysinfo/SysFiles.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"
#include "updater/core/Strings.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::updater {

namespace http = platform::http;

namespace {

// Only a time-out becomes UPD_E_INTERNET; any other transport failure is UPD_E_CONNECTION.
// OpenUpdateRequest has dealt with success and cancellation before it asks.
std::uint32_t statusOfTransport(std::uint32_t code)
{
    return code == http::kTimeout ? UPD_E_INTERNET : UPD_E_CONNECTION;
}

} // namespace

std::string GetOsDescription(const std::filesystem::path& osRelease)
{
    const auto text = sysinfo::readSmallFile(osRelease, 64 * 1024, true);
    if (!text)
        return "linux";
    const std::string id = sysinfo::osReleaseValue(*text, "ID").value_or("linux");
    const auto version = sysinfo::osReleaseValue(*text, "VERSION_ID");
    // The two values are independent: a file with only VERSION_ID=12 gives "linux-12", one with
    // only ID=arch gives "arch".
    return version ? id + "-" + *version : id;
}

std::uint32_t OpenUpdateRequest(const UpdaterSettings& settings, const std::string& url, http::Method method,
                                http::Sink* sink, http::Response& response, bool showErrors, UpdaterHost& host)
{
    enterprise::ClientProxySettings proxy;
    enterprise::LoadClientProxySettings(proxy);

    http::Options options;
    options.method = method;
    options.userAgent = "Zentrox+ Update Client";
    options.headers = {"Pragma: no-cache"};
    // No body is set for a POST, since the parameters are already in the URL's query. Its content
    // type goes through the option, while a GET carries the same type as an ordinary header.
    if (method == http::Method::Post) {
        options.http10 = true;
        options.contentType = "application/x-www-form-urlencoded";
    } else {
        options.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    options.caFile = settings.caFile;
    options.maxAnswer = kMaxAnswer;
    options.connectTimeoutSeconds = 30;
    // A download is bounded by its cancel flag (the dialog's Cancel, the session's end), not by a
    // clock: a paused one may wait as long as the user likes.
    options.totalTimeoutSeconds = sink != nullptr ? 0 : 120;
    options.receiveBuffer = 64 * 1024;
    // The configured proxy is used only when it is switched on and not left to the system;
    // otherwise options.proxy keeps its default.
    if ((proxy.flags & enterprise::ClientProxySettings::kProxyInUse) &&
        !(proxy.flags & enterprise::ClientProxySettings::kUseSystem))
        options.proxy = platform::toUtf8Lossy(proxy.address) + ":" + std::to_string(proxy.port);

    std::uint32_t code = http::perform(url, options, response, sink);
    // The retry needs a 407 and at least a user or a password to send. A second 407 is not retried
    // and ends below as UPD_E_CONNECTION.
    if (code == http::kOk && response.status == 407 && (!proxy.user.empty() || !proxy.password.empty())) {
        host.log.line("INFO - Proxy asked for credentials, sending them once");
        options.proxyUser = platform::toUtf8Lossy(proxy.user);
        // Only a pointer is handed over, so proxy must live until the second perform() returns.
        options.proxyPassword = &proxy.password;
        code = http::perform(url, options, response, sink);
    }
    if (code == http::kOk && response.status == 200)
        return 0;
    // A cancelled transfer returns before the message code below, so it shows no error.
    if (code == http::kCancelled)
        return UPD_E_SERVER;
    // An answer other than 200 counts as a connection failure too, even though the transport
    // itself succeeded.
    const std::uint32_t status = code == http::kOk ? UPD_E_CONNECTION : statusOfTransport(code);
    if (code != http::kOk)
        host.log.line("**** - Request failed, transport error %u", code);
    // A time-out shows nothing here, because ReadRepositoryString and DownloadFile have their own
    // message for UPD_E_INTERNET.
    if (showErrors && status == UPD_E_CONNECTION) {
        // A status from 100 to 505 is shown with the reason the server sent, such as 404 with "Not
        // Found"; string 167 takes its place when there is none or the status is out of range.
        std::string text = response.status >= 100 && response.status <= 505 && !response.statusText.empty()
                               ? response.statusText
                               : UpdaterString(167);
        host.show(FormatText(UpdaterString(140), {std::to_string(response.status), text}), MessageIcon::Error);
    }
    return status;
}

std::uint32_t ReadRepositoryString(const UpdaterSettings& settings, const std::string& url, std::string& answer,
                                   bool showErrors, std::uint32_t contextId, UpdaterHost& host)
{
    // Cleared first, so that a failed request does not leave an earlier text in answer.
    answer.clear();
    http::Response response;
    std::uint32_t status = OpenUpdateRequest(settings, url, http::Method::Post, nullptr, response, showErrors, host);
    if (status == 0) {
        // The answer is text up to the first NUL of each piece the server's pages were read in.
        const std::string& body = response.body;
        // Each 10-byte piece is cut at its own NUL and the next piece starts afresh, so text can
        // resume after a NUL: "abc", a NUL and "defghijk" split into a piece that gives "abc" and
        // a piece "jk", and the answer is "abcjk".
        for (std::size_t at = 0; at < body.size(); at += 10) {
            const std::string_view piece = std::string_view(body).substr(at, 10);
            answer.append(piece.substr(0, piece.find('\0')));
        }
        // A 200 answer can still report a failure in its text. The search is case-sensitive and
        // covers the whole answer, so ERROR anywhere in it, a change history included, fails the
        // request.
        if (answer.empty() || answer.find("ERROR") != std::string::npos)
            status = UPD_E_SERVER;
    } else if (status == UPD_E_CONNECTION && response.status == 200) {
        status = UPD_E_SERVER; // an answer over the cap
    }
    // UPD_E_CONNECTION is left out because OpenUpdateRequest has already shown a message for it.
    if (showErrors && (status == UPD_E_SERVER || status == UPD_E_INTERNET)) {
        std::string text = UpdaterString(138);
        if (status == UPD_E_SERVER)
            text += "\n\n" + UpdaterString(166) + " " + UpdaterString(contextId) + ":\n\n\"" + answer + "\"";
        else
            text += " " + UpdaterString(141);
        host.log.line("::ReadRepositoryString failed 0x%08X.\n\"%s\"", status, text.c_str());
        host.show(text, MessageIcon::Warning);
    }
    return status;
}

bool CheckForUpdate(const UpdaterSettings& settings, bool showErrors, CheckResult& result, UpdaterHost& host)
{
    host.log.line("::CheckForUpdate()");
    const std::uint64_t start = TickMs();
    // Starts from an empty result, so an early return leaves no version or address from a previous
    // check.
    result = CheckResult{};
    const std::string civ = FormatVersion(&settings.installed, true);
    const std::string common = "&platform=linux64&os=" + http::queryValue(GetOsDescription());
    // The parameter is sent only where the central key opens. Without that key it is missing
    // altogether, which is not the same as mgd=0.
    const std::string mgd = settings.centralKeyOpens ? (settings.managed ? "&mgd=1" : "&mgd=0") : "";
    const std::string cid = http::queryValue(settings.managed ? settings.companyUid : std::string());
    // Clears the top bit, so the number fits a signed 32-bit integer: 0x80000005 is sent as 5.
    const std::string sn = std::to_string(settings.lastSerial & 0x7FFFFFFFu);
    const std::string wkstid = http::queryValue(settings.workstationId);
    const std::string langid = http::queryValue(settings.installLanguage);
    const std::string max = settings.maxVersion.present() ? FormatVersion(&settings.maxVersion, true) : "";

    std::string url = settings.baseUrl + "au_check.php?civ=" + civ + "&sn=" + sn + "&wkstid=" + wkstid + "&cid=" + cid +
                      "&langid=" + langid + "&max=" + max + common + mgd;
    host.log.line("::ReadRepositoryString( %s ) RequestURL (Check)", url.c_str());
    std::string answer;
    if (ReadRepositoryString(settings, url, answer, showErrors, 182, host) != 0)
        return false;
    host.log.line("::ReadRepositoryString() \"%s\" Returned in %s", answer.c_str(), ElapsedText(start).c_str());
    result.offered = ParseVersion(answer);
    // An answer that yields no version means nothing is offered. The check itself succeeded, so
    // this returns true and callers must look at offered to tell the cases apart.
    if (!result.offered.present()) {
        host.log.line("::CheckForUpdate() (Done - Took %s)", ElapsedText(start).c_str());
        return true;
    }
    const std::string ver = FormatVersion(&result.offered, true);
    bool ok = true;
    url = settings.baseUrl + "au_changelog.php?civ=" + civ + common + "&langid=" + langid + "&ver=" + ver;
    host.log.line("::ReadRepositoryString( %s ) RequestURL (ChangeHistory)", url.c_str());
    // The address is requested only once the change history has arrived. If the history fails,
    // downloadUrl stays empty; if only the address fails, the history is kept. In both cases
    // offered stays filled in although the function returns false.
    if (ReadRepositoryString(settings, url, result.changeHistory, showErrors, 183, host) != 0) {
        // A refused answer is still in the string here, so the server's error text has to be
        // cleared or it would pass for a change history.
        result.changeHistory.clear();
        ok = false;
    } else {
        host.log.line("::ReadRepositoryString() returned \"%s\" Returned in %s", result.changeHistory.c_str(),
                      ElapsedText(start).c_str());
        url = settings.baseUrl + "au_download.php?ver=" + ver + "&sn=" + sn + "&wkstid=" + wkstid + "&cid=" + cid +
              "&langid=" + langid + common;
        host.log.line("::ReadRepositoryString( %s )", url.c_str());
        if (ReadRepositoryString(settings, url, result.downloadUrl, showErrors, 184, host) != 0) {
            result.downloadUrl.clear();
            ok = false;
        } else {
            host.log.line("::ReadRepositoryString() returned \"%s\" Returned in %s\n", result.downloadUrl.c_str(),
                          ElapsedText(start).c_str());
        }
    }
    host.log.line("::CheckForUpdate() (Done - Took %s)", ElapsedText(start).c_str());
    return ok;
}

// Splits a count of seconds into parts that add up to it: 90061 gives 1 day, 1 hour, 1 minute and
// 1 second. Days have no upper limit.
void SplitRemainingTime(std::uint64_t remaining, DownloadProgress& p)
{
    p.seconds = remaining % 60;
    p.minutes = (remaining / 60) % 60;
    p.hours = (remaining / 3600) % 24;
    p.days = remaining / 86400;
}

// Keeps two independent windows, one for the rate and one for the remaining time. Each figure is
// computed from the bytes that arrived since its window began, then the window restarts at `now`;
// in between, the last figure stands. The received count is stored even when no figure changes. A
// `now` earlier than a start, as after the system clock is set back, gives a span of 0 instead of
// wrapping round.
void UpdateDownloadEstimate(DownloadProgress& p, std::uint64_t received, std::uint64_t now, bool final)
{
    p.received = received;
    const std::uint64_t second = win::kFileTimeTicksPerSecond;
    const std::uint64_t elapsed = now > p.startTime ? now - p.startTime : 0;
    // With the default delay of 2, no figure is computed until more than 2 seconds have passed
    // since startTime.
    if (!final && elapsed <= static_cast<std::uint64_t>(p.firstEstimateDelay) * second)
        return;
    // Rate over its window (the whole download while there is no window).
    const std::uint64_t rateFrom = p.rateWindowStart != 0 ? p.rateWindowStart : p.startTime;
    const std::uint64_t rateSpan = now > rateFrom ? now - rateFrom : 0;
    // On the first pass after the delay estimateReady is still false, which forces a first figure
    // whatever the window's length.
    if (final || p.rateWindow == 0 || rateSpan > static_cast<std::uint64_t>(p.rateWindow) * second ||
        !p.estimateReady) {
        const std::uint64_t bytes =
            p.rateWindow == 0 || p.rateWindowStart == 0 ? received : received - p.rateWindowBytes;
        const std::uint64_t whole = rateSpan / second;
        // With the default window, 1 MiB received 2.5 s after the start counts as 2 whole seconds
        // and gives 512. At 5 s with 3 MiB in, the window holds 2 MiB over 2 whole seconds and
        // gives 1024. A span under one whole second gives 0 rather than a division by zero.
        p.rateKBps = whole == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(whole) / 1024.0;
        p.rateWindowStart = now;
        p.rateWindowBytes = received;
    }
    const std::uint64_t remainFrom = p.remainingWindowStart != 0 ? p.remainingWindowStart : p.startTime;
    const std::uint64_t remainSpan = now > remainFrom ? now - remainFrom : 0;
    if (final || p.remainingWindow == 0 || remainSpan > static_cast<std::uint64_t>(p.remainingWindow) * second ||
        !p.estimateReady) {
        const std::uint64_t bytes =
            p.remainingWindow == 0 || p.remainingWindowStart == 0 ? received : received - p.remainingWindowBytes;
        const std::uint64_t whole = remainSpan / second;
        std::uint64_t remaining = 0;
        // Bytes left, times the seconds spent, divided by the bytes gained in them: 6 MiB to go
        // after 4 MiB in 2 s gives 3 s. The conditions keep the subtraction from wrapping and the
        // division from meeting a zero.
        if (p.total > received && whole != 0 && bytes != 0)
            remaining = (p.total - received) * whole / bytes;
        SplitRemainingTime(remaining, p);
        p.remainingWindowStart = now;
        p.remainingWindowBytes = received;
    }
    p.estimateReady = !final;
}

// Shows at most two neighbouring units: days hide minutes and seconds, and hours hide seconds. One
// day, 0 hours and 5 minutes therefore gives the day alone. The parts should be as
// SplitRemainingTime leaves them, since an hour count above 23 or a minute or second count above
// 59 is left out.
std::string FormatRemainingTime(std::uint64_t seconds, std::uint64_t minutes, std::uint64_t hours, std::uint64_t days)
{
    if (seconds == 0 && minutes == 0 && hours == 0 && days == 0)
        return UpdaterString(152);
    const std::string joint = " " + UpdaterString(145) + " ";
    std::string text;
    if (days > 0)
        text = days == 1 ? UpdaterString(143) : std::to_string(days) + " " + UpdaterString(144);
    if (hours >= 1 && hours <= 23) {
        if (!text.empty())
            text += joint;
        text += hours == 1 ? UpdaterString(146) : std::to_string(hours) + " " + UpdaterString(147);
    }
    if (minutes >= 1 && minutes <= 59 && days == 0) {
        if (!text.empty())
            text += joint;
        text += minutes == 1 ? UpdaterString(148) : std::to_string(minutes) + " " + UpdaterString(149);
    }
    if (seconds >= 1 && seconds <= 59 && days == 0 && hours == 0) {
        if (!text.empty())
            text += joint;
        text += seconds == 1 ? UpdaterString(150) : std::to_string(seconds) + " " + UpdaterString(151);
    }
    return text;
}

namespace {

// Takes the package's bytes from the transport, writes them to the descriptor and keeps the
// progress record. It owns nothing: DownloadFile closes the descriptor, and the control flags and
// the callback are held by reference and must outlive the sink. Afterwards cancelled() and
// writeError() tell why the sink stopped a transfer.
class FileSink : public http::Sink
{
public:
    FileSink(int fd, DownloadControl& control, const std::function<void(const DownloadProgress&)>& notify)
        : m_fd(fd), m_control(control), m_notify(notify)
    {
        m_progress.startTime = SystemFileTime();
        m_lastTick = TickMs();
    }

    bool data(std::span<const std::uint8_t> bytes) override
    {
        // A pause holds the transfer inside this call, so nothing is written while it lasts. The
        // loop watches cancel as well, so cancelling ends a pause within about 250 ms.
        while (m_control.pause.load() != 0 && m_control.cancel.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (m_control.cancel.load() != 0) {
            m_cancelled = true;
            return false;
        }
        std::size_t done = 0;
        // write() may accept only part of the bytes, so the loop continues from where it stopped;
        // a call interrupted by a signal is repeated.
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_writeError = errno == 0 ? EIO : errno;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        m_progress.received += bytes.size();
        // Once more bytes arrive than were announced, the length is dropped and counts as unknown,
        // which keeps percent from passing 100.
        if (m_progress.total != 0 && m_progress.received > m_progress.total)
            m_progress.total = 0;
        if (m_progress.total != 0) {
            // Whole percents only: 1999 of 200000 bytes is still 0. A change is reported at once,
            // without waiting for the timer below.
            const int percent = static_cast<int>(m_progress.received * 100 / m_progress.total);
            if (percent != m_progress.percent) {
                m_progress.percent = percent;
                report();
                return true;
            }
        }
        // While the percent stands still or the length is unknown, a report goes out only when
        // more than 500 ms have passed since the last one.
        if (TickMs() - m_lastTick > 500)
            report();
        return true;
    }

    bool progress(std::uint64_t, std::uint64_t total) override
    {
        // The announced length arrives with the headers, before or with the first data.
        if (!m_totalSeen && total != 0) {
            // The length is taken once, so one that data() has dropped does not come back.
            m_totalSeen = true;
            m_progress.total = m_progress.received > total ? 0 : total;
            notify();
        }
        if (m_control.cancel.load() != 0) {
            m_cancelled = true;
            return false;
        }
        return true;
    }

    void start() { notify(); }
    // The length matched the Content-Length: the whole package is here.
    void finish()
    {
        // With the total equal to the received count, the estimate below gives a remaining time of
        // 0.
        m_progress.total = m_progress.received;
        m_progress.percent = 100;
        // The final call skips the first-estimate delay, so a download of under 2 seconds is given
        // its figures too.
        UpdateDownloadEstimate(m_progress, m_progress.received, SystemFileTime(), true);
        notify();
    }
    bool cancelled() const { return m_cancelled; }
    int writeError() const { return m_writeError; }
    std::uint64_t received() const { return m_progress.received; }

private:
    void report()
    {
        m_lastTick = TickMs();
        UpdateDownloadEstimate(m_progress, m_progress.received, SystemFileTime());
        notify();
    }
    void notify()
    {
        if (m_notify)
            m_notify(m_progress);
    }

    int m_fd;
    DownloadControl& m_control;
    const std::function<void(const DownloadProgress&)>& m_notify;
    DownloadProgress m_progress;
    std::uint64_t m_lastTick = 0;
    bool m_totalSeen = false;
    bool m_cancelled = false;
    int m_writeError = 0;
};

} // namespace

std::uint32_t DownloadFile(const UpdaterSettings& settings, const std::string& url, const std::filesystem::path& path,
                           const std::function<void(const DownloadProgress&)>& notify, DownloadControl& control,
                           bool showErrors, UpdaterHost& host)
{
    std::error_code ec;
    // O_EXCL refuses a name that exists, so an old file has to go first. The result of the removal
    // is not looked at: if the name is still there, open() fails and that is reported. Mode 0600
    // limits the new file to its owner.
    std::filesystem::remove(path, ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, before the calls below can change errno.
        const int error = errno;
        if (showErrors)
            host.show(FormatText(UpdaterString(180), {std::to_string(error)}), MessageIcon::Warning);
        return UPD_E_CREATEFILE;
    }
    FileSink sink(fd, control, notify);
    // The callback hears once before the request starts, with nothing received yet.
    sink.start();
    http::Response response;
    std::uint32_t status = OpenUpdateRequest(settings, url, http::Method::Get, &sink, response, showErrors, host);
    // The sink's own reasons go first, because the request's status does not tell a failed write
    // from other failures. After that, a 200 is accepted only if the announced length equals the
    // bytes written: 1000 announced and 990 received is UPD_E_CONNECTION, and so is an answer
    // without a length.
    if (sink.writeError() != 0) {
        status = UPD_E_WRITEFILE;
    } else if (sink.cancelled()) {
        status = UPD_E_SERVER;
    } else if (status == 0 &&
               (response.contentLength < 0 || static_cast<std::uint64_t>(response.contentLength) != sink.received())) {
        status = UPD_E_CONNECTION;
    }
    const int writeError = sink.writeError() != 0 ? sink.writeError() : errno;
    ::close(fd);
    if (status == 0) {
        sink.finish();
    } else {
        std::filesystem::remove(path, ec);
    }
    // A download cancelled through the sink ends without a message.
    if (showErrors && status != 0 && !sink.cancelled()) {
        switch (status) {
        case UPD_E_WRITEFILE:
            host.show(FormatText(UpdaterString(181), {std::to_string(writeError)}), MessageIcon::Warning);
            break;
        case UPD_E_CONNECTION:
            // Covers a package that came incomplete although the answer was 200. For any other
            // status OpenUpdateRequest has already shown its message.
            if (response.status == 200)
                host.show(UpdaterString(139) + " " + UpdaterString(164), MessageIcon::Warning);
            break;
        case UPD_E_INTERNET:
            host.show(UpdaterString(139) + " " + UpdaterString(141), MessageIcon::Warning);
            break;
        default:
            break;
        }
    }
    return status;
}

} // namespace zxp::updater
