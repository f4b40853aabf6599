#pragma once
// A folder's listing with what each message's header says (date, sender, subject), for `zxpmail
// list` and the like.
#include "mail/host/MaildirStore.h"
#include "mail/host/MimeMessage.h"

#include <optional>
#include <string_view>
#include <vector>

namespace zxp::mail {

// The summaries of `refs` (messages of `folder`, as MaildirStore::list gives them), in their order:
// nullopt for a message that could not be read. `refs` follow renames. The time of a large listing
// goes into opening and reading each file and the files are independent, so a large one is read on a
// few threads.
std::vector<std::optional<MessageSummary>> summarizeMessages(const MaildirStore& store, std::string_view folder,
                                                             std::vector<MessageRef>& refs);

} // namespace zxp::mail
