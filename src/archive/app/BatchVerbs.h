#pragma once
// The verbs the file manager and mail run without showing a window: add to an archive the user
// picks, add to a named archive (made when missing), build an archive and hand it to the mail
// helper, and extract everything. Each drives the archive operations and answers whether its work
// was done; what went wrong has been said through the controller's prompts.
#include "archive/app/CommandLine.h"
#include "archive/operations/ArchiveController.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::archive::app {

// The longest path the mail helper's single-file request carries.
inline constexpr std::size_t kMailPathLimit = 259;

// Opens or creates the archive (`archive` missing: the save dialog asks), and adds the files;
// `deleteFirst` removes an existing archive file first. True when every file was added.
bool startAdd(ops::ArchiveController& controller, const std::optional<std::filesystem::path>& archive,
              const std::vector<std::filesystem::path>& files, bool deleteFirst);

// Every live member of `archive` with its folder path below `destination`; key transfers and
// deleted members are passed over. True when everything was written.
bool startExtract(ops::ArchiveController& controller, const std::filesystem::path& archive,
                  const std::filesystem::path& destination);

// Hands a built archive to the mail helper: true when the request reached it.
using MailSender = std::function<bool(const std::filesystem::path& archive)>;
// The helper found on the message bus, or started and looked for again a second later; after the
// request it is given two seconds before the program ends.
bool sendArchiveToMailHelper(const std::filesystem::path& archive);

// Runs a batch decision (BatchAdd, BatchMulti, BatchMail, BatchExtract) of `line`; true when its
// work was done.
bool runBatch(ops::ArchiveController& controller, Action action, const CommandLine& line,
              const MailSender& mail = sendArchiveToMailHelper);

} // namespace zxp::archive::app
