#pragma once
// The conversation with the update server: the check (newest version, its change history and its
// package's address) and the package's download. Every request goes where its URL says, scheme and
// port included, HTTPS with the server's certificate and host name verified; query values are
// percent-encoded; answers are capped at 64 KiB. A proxy that asks for credentials gets the
// configured ones once.
#include "platform/http/Http.h"
#include "updater/core/Host.h"
#include "updater/core/Settings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zxp::updater {

inline constexpr std::size_t kMaxAnswer = 64 * 1024;

struct CheckResult
{
    UpdaterVersion offered;
    std::string changeHistory;
    std::string downloadUrl;
};

// "ID-VERSION_ID" of the os-release file ("debian-12"); "linux" when it says nothing.
std::string GetOsDescription(const std::filesystem::path& osRelease = "/etc/os-release");

// True when the check and the requests it needed succeeded, with or without a newer version.
bool CheckForUpdate(const UpdaterSettings& settings, bool showErrors, CheckResult& result, UpdaterHost& host);

// POSTs to the URL and reads its answer: 0, UPD_E_SERVER (error, nothing or too much),
// UPD_E_CONNECTION or UPD_E_INTERNET. contextId names the request in the message shown.
std::uint32_t ReadRepositoryString(const UpdaterSettings& settings, const std::string& url, std::string& answer,
                                   bool showErrors, std::uint32_t contextId, UpdaterHost& host);

// One request with the updater's options (and the proxy's credentials after a 407): 0 when the
// server answered 200, else UPD_E_CONNECTION (UPD_E_INTERNET for a time-out), with the message
// shown when asked.
std::uint32_t OpenUpdateRequest(const UpdaterSettings& settings, const std::string& url, platform::http::Method method,
                                platform::http::Sink* sink, platform::http::Response& response, bool showErrors,
                                UpdaterHost& host);

struct DownloadProgress
{
    std::uint64_t startTime = 0; // FILETIME
    std::uint64_t received = 0;
    std::uint64_t total = 0; // 0: the server gave no length
    int percent = 0;
    bool estimateReady = false;
    int firstEstimateDelay = 2;
    int rateWindow = 2;
    std::uint64_t rateWindowBytes = 0;
    std::uint64_t rateWindowStart = 0;
    double rateKBps = 0;
    int remainingWindow = 1;
    std::uint64_t remainingWindowStart = 0;
    std::uint64_t remainingWindowBytes = 0;
    std::uint64_t seconds = 0, minutes = 0, hours = 0, days = 0;
};

// The progress record's estimate at a FILETIME `now`; `final` recomputes regardless of the windows.
void UpdateDownloadEstimate(DownloadProgress& progress, std::uint64_t received, std::uint64_t now, bool final = false);
void SplitRemainingTime(std::uint64_t remaining, DownloadProgress& progress);
// "1 minute and 30 seconds", "3 days and 5 hours", "Under a second"...
std::string FormatRemainingTime(std::uint64_t seconds, std::uint64_t minutes, std::uint64_t hours, std::uint64_t days);

struct DownloadControl
{
    std::atomic<std::uint32_t> cancel{0};
    std::atomic<std::uint32_t> pause{0};
};

// GETs the package into `path` (created afresh, never through a link). 0 only when the answer was
// 200 with a Content-Length equal to the bytes received; on any failure the file is deleted.
std::uint32_t DownloadFile(const UpdaterSettings& settings, const std::string& url, const std::filesystem::path& path,
                           const std::function<void(const DownloadProgress&)>& notify, DownloadControl& control,
                           bool showErrors, UpdaterHost& host);

} // namespace zxp::updater
