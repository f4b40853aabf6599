// What binds a request that changes entries: the If header's conditions and the locks others hold.
#include <strings.h>

#include "formats/reader/LockTable.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/IfHeader.h"

namespace zxp::roam {

namespace {

// Tells whether one condition of an If list is met by the locks covering its resource. A value
// that is no lock token matches nothing.
bool conditionHolds(const IfCondition& condition, const std::vector<LockRecord>& locks)
{
    bool holds = false;
    // No entity tags are served, so none matches.
    if (!condition.entityTag) {
        if (const auto token = OpaqueLockToken(condition.value)) {
            for (const LockRecord& lock : locks)
                holds = holds || ::strcasecmp(lock.token.c_str(), token->c_str()) == 0;
        }
    }
    // Negation flips the result, so a negated entity tag holds, as the plain one does not.
    return holds != condition.negated;
}

} // namespace

std::vector<LockRecord> CMyHttpClient::LocksOf(const std::string& path, bool members) const
{
    return m_context.m_Locks != nullptr ? m_context.m_Locks->LocksCovering(path, members) : std::vector<LockRecord>{};
}

// Works in two steps: one list with all its conditions met is enough to pass the If header, then
// every lock covering a changed path must have its token submitted. Without an If header lists
// stays empty, so any such lock gives 423.
int CMyHttpClient::ChangeRefusal(const std::vector<ChangedPath>& paths) const
{
    std::vector<IfList> lists;
    if (!m_Request.m_If.empty()) {
        auto parsed = ParseIfHeader(m_Request.m_If);
        if (!parsed)
            return 400;
        lists = std::move(*parsed);
        bool holds = false;
        for (const IfList& list : lists) {
            // A list that names no resource applies to the first path, the request's own.
            std::string resource = paths.empty() ? std::string{} : paths.front().path;
            // A resource that cannot be mapped makes only its own list fail; another may still
            // hold.
            if (!list.resource.empty() && !m_context.m_Store->MapUrlToPath(list.resource, resource))
                continue;
            const std::vector<LockRecord> locks = LocksOf(resource, false);
            bool all = true;
            for (const IfCondition& condition : list.conditions)
                all = all && conditionHolds(condition, locks);
            holds = holds || all;
        }
        if (!holds)
            return 412;
    }
    for (const ChangedPath& changed : paths) {
        for (const LockRecord& lock : LocksOf(changed.path, changed.members)) {
            if (!SubmitsToken(lists, lock.token))
                return 423;
        }
    }
    return 0;
}

} // namespace zxp::roam
