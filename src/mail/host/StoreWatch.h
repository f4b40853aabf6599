#pragma once
// What other programs (and the host itself) do to the watched folders, as store notifications:
// a message added, changed (rewritten, or renamed for its flags), removed, or moved to another
// watched folder. A file that leaves one folder while one with the same unique name appears in
// another within two seconds is a move with its old and new entry ids; one that does not come back
// in that time was deleted. Runs on the host's thread: poll it, or wait on fd() in an event loop.
#include "mail/host/MaildirStore.h"
#include "platform/file/FolderWatch.h"

#include <chrono>
#include <map>
#include <set>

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

class StoreWatch
{
public:
    explicit StoreWatch(const MaildirStore& store, std::chrono::milliseconds moveWindow = std::chrono::seconds(2));

    // Watches the folder's cur/ and new/; what is there now counts as known.
    HRESULT watchFolder(std::string_view folder);
    int fd() const { return m_watch.fd(); }
    // The notifications of what happened up to now (waiting at most `wait` for the first event);
    // departures older than the move window come out as removals.
    std::vector<StoreNotification> poll(std::chrono::milliseconds wait);
    // Departures that are not yet a move or a removal (poll again once the move window passed).
    bool pending() const { return !m_departed.empty(); }

private:
    struct Departure
    {
        std::string folder;
        std::chrono::steady_clock::time_point when;
    };
    void arrive(const std::string& folder, const std::string& unique, std::vector<StoreNotification>& out);

    const MaildirStore& m_store;
    std::chrono::milliseconds m_window;
    FolderWatch m_watch;
    std::map<int, std::string> m_folderOf;                 // watch id → folder
    std::set<std::pair<std::string, std::string>> m_known; // (folder, unique)
    std::map<std::string, Departure> m_departed;           // unique → where it left
};

} // namespace zxp::mail
