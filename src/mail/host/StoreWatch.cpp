#include "mail/host/StoreWatch.h"

#include "mail/host/MaildirName.h"

namespace zxp::mail {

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
    for (const char* sub : {"cur", "new"}) {
        const int id = m_watch.add(*path / sub);
        if (id < 0)
            return MAPI_E_NOT_FOUND;
        m_folderOf[id] = std::string(folder);
    }
    std::vector<MessageRef> refs;
    (void)m_store.list(folder, refs);
    for (const MessageRef& ref : refs)
        m_known.insert({ref.folder, ref.unique});
    return S_OK;
}

void StoreWatch::arrive(const std::string& folder, const std::string& unique, std::vector<StoreNotification>& out)
{
    const auto departed = m_departed.find(unique);
    if (departed != m_departed.end()) {
        const std::string from = departed->second.folder;
        m_departed.erase(departed);
        m_known.insert({folder, unique});
        if (from == folder)
            out.push_back({StoreNotification::Kind::Changed, entryIdBytes(folder, unique), {}});
        else
            out.push_back({StoreNotification::Kind::Moved, entryIdBytes(folder, unique), entryIdBytes(from, unique)});
        return;
    }
    const bool known = !m_known.insert({folder, unique}).second;
    out.push_back(
        {known ? StoreNotification::Kind::Changed : StoreNotification::Kind::Added, entryIdBytes(folder, unique), {}});
}

std::vector<StoreNotification> StoreWatch::poll(std::chrono::milliseconds wait)
{
    std::vector<StoreNotification> out;
    bool overflowed = false;
    for (const FolderEvent& e : m_watch.read(wait, &overflowed)) {
        const auto folder = m_folderOf.find(e.watch);
        const auto name = parseMaildirName(e.name);
        if (folder == m_folderOf.end() || !name)
            continue;
        switch (e.kind) {
        case FolderChange::Created:
        case FolderChange::MovedIn:
            arrive(folder->second, name->unique, out);
            break;
        case FolderChange::Written:
            if (m_known.count({folder->second, name->unique}) != 0)
                out.push_back({StoreNotification::Kind::Changed, entryIdBytes(folder->second, name->unique), {}});
            break;
        case FolderChange::MovedOut:
        case FolderChange::Removed: {
            // Gone from here unless another name of it is still in the folder (a flag rename
            // shows as MovedOut of the old name and MovedIn of the new).
            MessageRef still;
            if (m_store.find(folder->second, name->unique, still) == S_OK)
                break;
            m_known.erase({folder->second, name->unique});
            m_departed[name->unique] = {folder->second, std::chrono::steady_clock::now()};
            break;
        }
        }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_departed.begin(); it != m_departed.end();) {
        if (now - it->second.when >= m_window) {
            out.push_back({StoreNotification::Kind::Removed, entryIdBytes(it->second.folder, it->first), {}});
            it = m_departed.erase(it);
        } else {
            ++it;
        }
    }
    (void)overflowed;
    return out;
}

} // namespace zxp::mail
