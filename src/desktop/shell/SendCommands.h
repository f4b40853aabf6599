#pragma once
// The host's verbs for the send-to and archiver entries:
//
//   add        add the selection to a new archive (the archive application asks for its name)
//   add-named  add it to the archive named after the first item, beside it
//   add-to     add it to another archive of the first item's folder, chosen from a list
//   send       "Encrypt and Send": mail it as one encrypted archive or as encrypted files
//
// Each verb first decides the menu the selection would get and refuses, with a line saying why,
// what that menu would not have offered or would have greyed.
#include "desktop/shell/SendTo.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::shell {

struct SendToCalls
{
    // The facts the menu is decided from, for these paths.
    std::function<SendToFacts(const std::vector<fs::path>& paths)> facts;
    // Starts the archive application with these arguments without waiting: 0 when started.
    std::function<int(const std::vector<std::string>& args)> startArchiver;
    // The archive of `folder` to add to, out of these names; nullopt when the user cancels.
    std::function<std::optional<std::string>(const fs::path& folder, const std::vector<std::string>& archives)>
        chooseArchive;
    // The option dialog: the mode and whether it is to be remembered; nullopt when cancelled.
    std::function<std::optional<std::pair<std::uint32_t, bool>>()> askSendMode;
    // Stores the mode as the user's EnSSetting.
    std::function<void(std::uint32_t mode)> rememberSendMode;
    // The folder that receives the mail folders (mailRoot()).
    fs::path mailRoot;
    // Starts the mail helper when it is not running, so that it is ready when the files are.
    std::function<void()> startMailHelper;
    // Hands a MailFileListRequest record to the mail helper; false when it could not be reached.
    std::function<bool(std::span<const std::uint8_t> record)> sendMailList;
    // Tells the user in a message box.
    std::function<void(const std::u16string& text)> showError;
};

SendToCalls linkedSendToCalls();

// The host's exit code (Host.h).
int runArchiveAdd(const std::string& verb, const std::vector<fs::path>& paths, const SendToCalls& calls);
int runSend(const std::vector<fs::path>& paths, const SendToCalls& calls);

} // namespace zxp::shell
