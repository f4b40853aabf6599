#include "mail/host/MessageListing.h"

#include "platform/sys/SideBySide.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zxp::mail {
namespace {

// Below this a thread's start costs more than it saves.
constexpr std::size_t kMessagesPerThread = 1024;
constexpr std::size_t kMaxThreads = 4;
// Handed out in runs, so that the threads do not take turns on one counter for every message.
constexpr std::size_t kRun = 64;

} // namespace

std::vector<std::optional<MessageSummary>> summarizeMessages(const MaildirStore& store, std::string_view folder,
                                                             std::vector<MessageRef>& refs)
{
    std::vector<std::optional<MessageSummary>> out(refs.size());
    const HeaderReader reader(store, folder);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::vector<std::uint8_t> header;
        for (;;) {
            const std::size_t from = next.fetch_add(kRun, std::memory_order_relaxed);
            if (from >= refs.size())
                return;
            for (std::size_t i = from; i < std::min(from + kRun, refs.size()); ++i) {
                if (reader.load(refs[i], header) == S_OK)
                    out[i] = MimeMessage::summarize(header);
            }
        }
    };
    const std::size_t wanted = std::min<std::size_t>(
        {kMaxThreads, std::max(1u, std::thread::hardware_concurrency()), refs.size() / kMessagesPerThread + 1});
    platform::sideBySide(wanted, [&](std::size_t) { work(); });
    return out;
}

} // namespace zxp::mail
