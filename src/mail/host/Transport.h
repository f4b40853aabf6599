#pragma once
// Handing a message to the user's sendmail program. What leaves is the message without its property
// headers and without Bcc; every recipient is given on the command line after "--" (never -t, which
// would read the recipients from the headers and so silently lose the Bcc ones) and -i keeps a lone
// "." from ending the message. The program gets only HOME, USER, LOGNAME, PATH and XDG_CONFIG_HOME of
// the environment, enough to find the user's msmtp or sendmail configuration.
#include "mail/host/MapiCodes.h"

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zxp::mail {

class MimeMessage;

struct SendOutcome
{
    int exitCode = -1;         // the sendmail program's
    std::string standardError; // what it said
};

// sendmail's command line split into its options and its recipients.
struct SendmailArgs
{
    std::vector<std::string> options;       // as given, in order, without -t
    std::vector<std::string> recipients;    // after "--" or the first argument that is no option
    bool readRecipientsFromHeaders = false; // -t was given
};
SendmailArgs parseSendmailArgs(std::span<const std::string> args);

// The arguments the transport runs sendmail with: the options (with -i added unless -i or -oi is
// there), "--", then the recipients (those given, else, for -t, every To, Cc and Bcc address).
std::vector<std::string> transportArguments(const SendmailArgs& args, const MimeMessage& message);

// Runs `sendmail` with those arguments and the message's transport form on its standard input.
// S_OK when it exited 0; MAPI_E_CALL_FAILED with its exit code and standard error otherwise;
// MAPI_E_NOT_FOUND when it cannot be started; MAPI_E_INVALID_PARAMETER with no recipient at all.
HRESULT sendThrough(const std::filesystem::path& sendmail, const SendmailArgs& args, const MimeMessage& message,
                    SendOutcome& outcome);

} // namespace zxp::mail
