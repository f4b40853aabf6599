/*
 * Splits a sendmail command line, rebuilds it for the real program and pipes the message in. The
 * output of parseSendmailArgs goes to sendThrough, which has transportArguments build the final
 * list, refuses a send without recipients or content, and only then starts the process. No state
 * is kept between calls.
 */
#include "mail/host/Transport.h"

#include "mail/host/MimeMessage.h"
#include "platform/process/PipeRun.h"

#include <algorithm>
#include <chrono>

namespace zxp::mail {
namespace {

// sendmail options whose value may come as the next argument.
bool takesValue(std::string_view option)
{
    static constexpr std::string_view kWithValue[] = {"-f", "-F", "-B", "-N", "-R", "-V", "-X", "-C",
                                                      "-O", "-L", "-p", "-q", "-h", "-r", "-o"};
    return std::find(std::begin(kWithValue), std::end(kWithValue), option) != std::end(kWithValue);
}

} // namespace

SendmailArgs parseSendmailArgs(std::span<const std::string> args)
{
    SendmailArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            out.recipients.insert(out.recipients.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // An empty argument or a lone "-" counts as a recipient too, and whatever follows the
        // first recipient is taken as one, even if it starts with '-'.
        if (a.size() < 2 || a[0] != '-') {
            out.recipients.insert(out.recipients.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (a == "-t") {
            out.readRecipientsFromHeaders = true;
            continue;
        }
        out.options.push_back(a);
        if (takesValue(a) && i + 1 < args.size())
            out.options.push_back(args[++i]);
    }
    return out;
}

std::vector<std::string> transportArguments(const SendmailArgs& args, const MimeMessage& message)
{
    std::vector<std::string> out = args.options;
    // Added at the front, so that no option is parted from its value.
    if (std::find(out.begin(), out.end(), "-i") == out.end() && std::find(out.begin(), out.end(), "-oi") == out.end())
        out.insert(out.begin(), "-i");
    out.push_back("--");
    if (!args.recipients.empty()) {
        out.insert(out.end(), args.recipients.begin(), args.recipients.end());
    } else if (args.readRecipientsFromHeaders) {
        const auto all = message.recipients();
        out.insert(out.end(), all.begin(), all.end());
    }
    return out;
}

HRESULT sendThrough(const std::filesystem::path& sendmail, const SendmailArgs& args, const MimeMessage& message,
                    SendOutcome& outcome)
{
    // Reset first, so that the early returns leave exitCode at -1 and no text of an earlier call.
    outcome = {};
    const std::vector<std::string> argv = transportArguments(args, message);
    // Without recipients the "--" stays last.
    if (argv.back() == "--")
        return MAPI_E_INVALID_PARAMETER;
    const MessageBytes wire = message.transportBytes();
    if (wire.empty())
        return MAPI_E_CORRUPT_DATA;
    platform::PipeRunOptions options;
    options.keepEnvironment = {"HOME", "USER", "LOGNAME", "PATH", "XDG_CONFIG_HOME"};
    options.timeout = std::chrono::minutes(10);
    platform::PipeRunResult result;
    const auto status = platform::runWithInput(sendmail, argv, wire.span(), options, result);
    if (status != win::ERROR_SUCCESS)
        return MAPI_E_NOT_FOUND;
    outcome.exitCode = result.exitCode;
    outcome.standardError = std::move(result.standardError);
    return result.exitCode == 0 ? S_OK : MAPI_E_CALL_FAILED;
}

} // namespace zxp::mail
