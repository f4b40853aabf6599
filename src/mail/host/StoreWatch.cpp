/*
 * Turns raw file events from watched Maildir folders into notifications that a message was added,
 * changed, moved or removed. watchFolder comes first and records what a folder already holds; poll
 * then feeds each event to arrive or depart. A move shows up as two separate events in either
 * order, so a departure waits in m_departed and a suspicious arrival in m_held until the other
 * half turns up or the window runs out. The halves are paired by unique name or by Message-ID, for
 * which m_known and its index m_byMessageId must stay in step; know keeps them so.
 */
#include "mail/host/StoreWatch.h"

#include "mail/host/MaildirName.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail {

namespace {

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isMessageIdName(std::string_view name)
{
    // Lower case, because only the other side is folded in the comparison below.
    constexpr std::string_view wanted = "message-id";
    name = trimmed(name);
    // The lengths are compared first, since std::equal reads as many characters from wanted as
    // name has. Folding by hand keeps the locale out of it.
    return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// The header block: up to and without the first empty line (or all that was read).
std::string readHeader(const std::filesystem::path& file)
{
    // Non-blocking, so that a FIFO someone left in the folder cannot stop the host's thread.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string head;
    struct stat st
    {};
    // Asked of the open descriptor, so the answer is about the very file that is read; anything
    // but a regular file gives an empty header.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char chunk[8192];
        // Tested before each read, so the result can exceed the limit by up to one chunk.
        while (head.size() < kMaxHeaderBytes) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // Steps back a little, because the empty line may straddle two chunks: "\n\r" at the
            // end of one and "\n" at the start of the next.
            const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
            head.append(chunk, static_cast<std::size_t>(got));
            // npos is the largest value, so the minimum is the earlier match, or the only one.
            const std::size_t end = std::min(head.find("\n\n", from), head.find("\n\r\n", from));
            if (end != std::string::npos) {
                // Keeps the newline that ends the last header line.
                head.resize(end + 1);
                break;
            }
        }
    }
    ::close(fd);
    return head;
}

} // namespace

// Returns the first Message-ID, unfolded and trimmed, or an empty string when there is none or the
// file cannot be read. "Message-ID:" followed by a line " <x1>" gives "<x1>".
std::string readMessageId(const std::filesystem::path& file)
{
    const std::string head = readHeader(file);
    std::string value;
    bool inside = false;
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        const std::string_view line(head.data() + at, end - at);
        at = end + 1;
        // A line that starts with a blank continues the field before it, so it counts only while
        // inside the Message-ID.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (inside)
                value.append(" ").append(trimmed(line));
            continue;
        }
        if (inside)
            break;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && isMessageIdName(line.substr(0, colon))) {
            inside = true;
            value = std::string(trimmed(line.substr(colon + 1)));
        }
    }
    return std::string(trimmed(value));
}

// The window is how long a departure or a held arrival waits for its other half before it is
// reported alone.
StoreWatch::StoreWatch(const MaildirStore& store, std::chrono::milliseconds moveWindow)
    : m_store(store), m_window(moveWindow)
{}

HRESULT StoreWatch::watchFolder(std::string_view folder)
{
    if (!m_watch.valid())
        return MAPI_E_NO_SUPPORT;
    const auto path = m_store.folderPath(folder);
    if (!path)
        return MAPI_E_INVALID_PARAMETER;
    // The watches are set before the listing, so a message that arrives in between is not missed;
    // it may be listed and also show up as an event.
    for (const char* sub : {"cur", "new"}) {
        const int id = m_watch.add(*path / sub);
        if (id < 0)
            return MAPI_E_NOT_FOUND;
        m_folderOf[id] = {std::string(folder), *path / sub};
    }
    std::vector<MessageRef> refs;
    (void)m_store.list(folder, refs);
    // Messages already there are recorded without a notification; their arrival later counts as a
    // change.
    for (const MessageRef& ref : refs) {
        const auto file = m_store.pathOf(ref);
        know({ref.folder, ref.unique}, file ? readMessageId(*file) : std::string());
    }
    return S_OK;
}

// Records a message or updates its Message-ID, and adjusts the index to match. An empty id leaves
// the message known but out of the index.
void StoreWatch::know(const Key& key, std::string messageId)
{
    const auto [it, added] = m_known.try_emplace(key);
    if (!added && it->second == messageId)
        return;
    if (!added && !it->second.empty()) {
        // Copies of one message share a Message-ID, so only the entry with this key may go.
        const auto [first, last] = m_byMessageId.equal_range(it->second);
        for (auto r = first; r != last; ++r)
            if (r->second == key) {
                m_byMessageId.erase(r);
                break;
            }
    }
    if (!messageId.empty())
        m_byMessageId.emplace(messageId, key);
    it->second = std::move(messageId);
}

bool StoreWatch::knownElsewhere(const std::string& folder, const std::string& messageId) const
{
    const auto [first, last] = m_byMessageId.equal_range(messageId);
    return std::any_of(first, last, [&](const auto& entry) { return entry.second.first != folder; });
}

void StoreWatch::arrive(const std::string& folder, const std::string& unique, const std::filesystem::path& file,
                        std::vector<StoreNotification>& out)
{
    using Kind = StoreNotification::Kind;
    // Already waiting for its original to leave; a further event for it changes nothing.
    if (m_held.count(unique) != 0)
        return;
    const auto departed = m_departed.find(unique);
    if (departed != m_departed.end()) {
        const std::string from = departed->second.folder;
        m_departed.erase(departed);
        know({folder, unique}, readMessageId(file));
        // The message left and came back to the same folder, so to the reader it has merely
        // changed.
        if (from == folder)
            out.push_back({Kind::Changed, entryIdBytes(folder, unique), {}});
        else
            out.push_back({Kind::Moved, entryIdBytes(folder, unique), entryIdBytes(from, unique)});
        return;
    }
    // This is where a flag rename ends up: when "123" becomes "123:2,S", depart finds the message
    // still there and does nothing, and the new name arrives as known.
    if (m_known.count({folder, unique}) != 0) {
        out.push_back({Kind::Changed, entryIdBytes(folder, unique), {}});
        return;
    }
    std::string messageId = readMessageId(file);
    if (!messageId.empty()) {
        // Another client moved it under a new name: the old one has left another folder already…
        const auto gone = std::find_if(m_departed.begin(), m_departed.end(), [&](const auto& d) {
            return d.second.folder != folder && d.second.messageId == messageId;
        });
        if (gone != m_departed.end()) {
            out.push_back({Kind::Moved, entryIdBytes(folder, unique), entryIdBytes(gone->second.folder, gone->first)});
            m_departed.erase(gone);
            know({folder, unique}, std::move(messageId));
            return;
        }
        // … or is about to (a copy first, the original deleted after it): wait for that.
        if (knownElsewhere(folder, messageId)) {
            // Nothing is reported yet: depart makes this a move if the original goes, otherwise
            // poll reports it as added when the window ends.
            m_held[unique] = {folder, std::move(messageId), std::chrono::steady_clock::now()};
            return;
        }
    }
    know({folder, unique}, std::move(messageId));
    out.push_back({Kind::Added, entryIdBytes(folder, unique), {}});
}

void StoreWatch::depart(const std::string& folder, const std::string& unique, std::vector<StoreNotification>& out)
{
    // Gone from here unless another name of it is still in the folder (a flag rename shows as
    // MovedOut of the old name and MovedIn of the new).
    MessageRef still;
    if (m_store.find(folder, unique, still) == S_OK)
        return;
    if (const auto held = m_held.find(unique); held != m_held.end() && held->second.folder == folder) {
        m_held.erase(held); // came and went before anyone was told
        return;
    }
    std::string messageId;
    if (const auto known = m_known.find({folder, unique}); known != m_known.end()) {
        messageId = known->second;
        // Clearing the id takes the message out of the index. This has to come before the erase,
        // or know would enter the key afresh.
        know(known->first, {});
        m_known.erase(known);
    }
    if (!messageId.empty()) {
        // The other order of a move: the copy arrived first and was held, and now its original
        // leaves. The same folder is excluded, as that would be no move.
        const auto copy = std::find_if(m_held.begin(), m_held.end(), [&](const auto& h) {
            return h.second.folder != folder && h.second.messageId == messageId;
        });
        if (copy != m_held.end()) {
            out.push_back({StoreNotification::Kind::Moved, entryIdBytes(copy->second.folder, copy->first),
                           entryIdBytes(folder, unique)});
            know({copy->second.folder, copy->first}, std::move(copy->second.messageId));
            m_held.erase(copy);
            return;
        }
    }
    // Not reported as removed yet, since the arrival that makes it a move may still come.
    m_departed[unique] = {folder, std::move(messageId), std::chrono::steady_clock::now()};
}

// Has to be called again even when no files change, because waiting departures and arrivals are
// settled only here.
std::vector<StoreNotification> StoreWatch::poll(std::chrono::milliseconds wait)
{
    std::vector<StoreNotification> out;
    bool overflowed = false;
    for (const FolderEvent& e : m_watch.read(wait, &overflowed)) {
        const auto watched = m_folderOf.find(e.watch);
        const auto name = parseMaildirName(e.name);
        // Events from an unknown watch and names that do not parse as Maildir names are passed
        // over.
        if (watched == m_folderOf.end() || !name)
            continue;
        const std::string& folder = watched->second.first;
        const std::filesystem::path file = watched->second.second / e.name;
        switch (e.kind) {
        case FolderChange::Created:
        case FolderChange::MovedIn:
            arrive(folder, name->unique, file, out);
            break;
        case FolderChange::Written:
            if (m_known.count({folder, name->unique}) != 0) {
                // A file made in place is complete only now: its Message-ID may have come with it.
                know({folder, name->unique}, readMessageId(file));
                out.push_back({StoreNotification::Kind::Changed, entryIdBytes(folder, name->unique), {}});
            }
            break;
        case FolderChange::MovedOut:
        case FolderChange::Removed:
            depart(folder, name->unique, out);
            break;
        }
    }
    // The time is taken after the events are handled, so a partner that came with this read is
    // matched before its other half can expire.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_departed.begin(); it != m_departed.end();) {
        // With a window of 2000 ms, a departure noted at 0 is reported by the first poll that gets
        // here at 2000 or later.
        if (now - it->second.when >= m_window) {
            out.push_back({StoreNotification::Kind::Removed, entryIdBytes(it->second.folder, it->first), {}});
            it = m_departed.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (now - it->second.when >= m_window) {
            out.push_back({StoreNotification::Kind::Added, entryIdBytes(it->second.folder, it->first), {}});
            // Only now does the held copy become known; until then it was kept out of the
            // Message-ID index.
            know({it->second.folder, it->first}, std::move(it->second.messageId));
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
    (void)overflowed;
    return out;
}

} // namespace zxp::mail
