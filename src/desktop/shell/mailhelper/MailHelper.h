#pragma once
// The mail helper `msgapihlp` and how senders reach it. The helper owns one window endpoint that
// senders find by its class and title; a request names encrypted copies in one of the caller's
// mail folders, which the helper hands to the desktop's mail program (xdg-email) as attachments.
//
// The mail program returns before the mail client has read the attachments, so mailed files are
// not removed at once: with the removal switch on, a mail folder goes when it is older than a day
// (swept when the helper starts and every hour), and at once only when mailing was refused.
#include "desktop/shell/mailhelper/MailHandover.h"
#include "platform/WinTypes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zxp::mail {

inline constexpr char16_t kHelperClass[] = u"MSGAPIHLP";
inline constexpr char16_t kHelperTitle[] = u"ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW";
inline constexpr std::chrono::hours kKeepMailed{24};
inline constexpr std::chrono::hours kSweepEvery{1};

// A single-file request: the path in UTF-16 with its NUL.
std::vector<std::uint8_t> encodeMailFile(std::u16string_view path);

// --- senders ---

// Starts the helper from the install folder, without waiting, when its window cannot be found.
void startMailHelperIfMissing();
// The helper's window; when it is missing the helper is started and looked for again after
// `settle`. nullptr when it still cannot be found.
win::HWND reachMailHelper(std::chrono::milliseconds settle = std::chrono::milliseconds(1000));
// Hands a request (kMailFile or kMailFileList) to the helper. False when it could not be reached or
// the request could not be delivered; the files then stay where they are.
bool sendMailRequest(std::uint32_t kind, std::span<const std::uint8_t> record,
                     std::chrono::milliseconds settle = std::chrono::milliseconds(1000));

// --- the helper ---

struct HelperCalls
{
    // The folder whose mail folders may be served and removed (mailRoot()).
    std::filesystem::path root;
    // Attaches the files to a new message: the mail program's exit code, -1 when it did not start.
    std::function<int(const std::vector<std::filesystem::path>& files)> mail;
    // EnSTmpFileRemoval of the machine (true) or of the user (false), when set.
    std::function<std::optional<std::uint32_t>(bool machine)> removalValue;
    std::function<std::chrono::system_clock::time_point()> now;
};

HelperCalls linkedHelperCalls();

enum class Served
{
    Dropped, // not a request the helper may serve; nothing touched
    Mailed,  // handed to the mail program
    Refused, // the mail program refused it or a file was missing; removed when the switch is on
};

class MailHelper
{
public:
    explicit MailHelper(HelperCalls calls);
    ~MailHelper(); // waits for the mailings under way
    MailHelper(const MailHelper&) = delete;
    MailHelper& operator=(const MailHelper&) = delete;

    // A WM_COPYDATA as received: a list is served on a thread of its own (the sender goes on once
    // it is copied), a single file before this returns. Other kinds are ignored.
    void receive(std::uint32_t kind, std::span<const std::uint8_t> bytes);

    Served serveList(const MailFileList& list);
    Served serveFile(std::u16string_view path);
    // Removes the mail folders last changed more than a day ago, when the switch is on. How many.
    int sweep();
    // Waits until every list request under way is served.
    void waitIdle();

private:
    Served mailAndRemove(const std::filesystem::path& folder, const std::vector<std::string>& names,
                         std::uint32_t removeDefault);
    bool removalOn(std::uint32_t requestDefault) const;

    HelperCalls m_calls;
    std::mutex m_mutex;
    std::list<std::thread> m_workers;
};

// The program: registers the window and serves requests until the window is closed (WM_CLOSE).
// 0 also when the window cannot be made, since nobody waits for the helper's answer.
int runMailHelperProgram();

} // namespace zxp::mail
