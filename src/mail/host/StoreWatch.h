#pragma once
// What other programs (and the host itself) do to the watched folders, as store notifications:
// a message added, changed (rewritten, or renamed for its flags), removed, or moved to another
// watched folder. A file that leaves one folder while one with the same unique name appears in
// another within the move window is a move with its old and new entry ids. Clients that give a
// moved message a new name (or copy it and delete the original) are matched by Message-ID within
// the same window, in either order; a file that does not come back in that time was deleted.
// Runs on the host's thread: poll it, or wait on fd() in an event loop.
#include "mail/host/MaildirStore.h"
#include "platform/file/FolderWatch.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

namespace zxp::mail {

struct StoreNotification
{
    enum class Kind
    {
        Added,
        Changed,
        Removed,
        Moved,
    };
    Kind kind = Kind::Added;
    std::vector<std::uint8_t> entryId;    // for Moved: the new one
    std::vector<std::uint8_t> oldEntryId; // Moved only
};

// The Message-ID of a message file (unfolded, without surrounding blanks); empty when the file has
// none in its header, cannot be read or is no regular file. Reads the header only, at most 256 KiB.
std::string readMessageId(const std::filesystem::path& file);

class StoreWatch
{
public:
    explicit StoreWatch(const MaildirStore& store, std::chrono::milliseconds moveWindow = std::chrono::seconds(2));

    // Watches the folder's cur/ and new/; what is there now counts as known.
    HRESULT watchFolder(std::string_view folder);
    int fd() const { return m_watch.fd(); }
    // The notifications of what happened up to now (waiting at most `wait` for the first event);
    // departures older than the move window come out as removals, held arrivals as additions.
    std::vector<StoreNotification> poll(std::chrono::milliseconds wait);
    // Departures and arrivals that are not yet settled (poll again once the move window passed).
    bool pending() const { return !m_departed.empty() || !m_held.empty(); }

private:
    using Key = std::pair<std::string, std::string>; // (folder, unique)
    struct Pending
    {
        std::string folder;
        std::string messageId;
        std::chrono::steady_clock::time_point when;
    };
    void arrive(const std::string& folder, const std::string& unique, const std::filesystem::path& file,
                std::vector<StoreNotification>& out);
    void depart(const std::string& folder, const std::string& unique, std::vector<StoreNotification>& out);
    void know(const Key& key, std::string messageId);
    bool knownElsewhere(const std::string& folder, const std::string& messageId) const;

    const MaildirStore& m_store;
    std::chrono::milliseconds m_window;
    FolderWatch m_watch;
    std::map<int, std::pair<std::string, std::filesystem::path>> m_folderOf; // watch id → folder, its cur/ or new/
    std::map<Key, std::string> m_known;                                      // → its Message-ID
    std::multimap<std::string, Key> m_byMessageId; // the reverse of m_known, empty ids left out
    std::map<std::string, Pending> m_departed;     // unique → where it left
    std::map<std::string, Pending> m_held;         // unique → an arrival that may be a move
};

} // namespace zxp::mail
