#pragma once
// What LOCK and UNLOCK requests carry and what a granted LOCK answers, apart from the lock table
// and the connection: the lockinfo body, the namespace prefixes a body declares, the reply body and
// the token of an Lock-Token field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/reader/server/Xml.h"

namespace zxp::roam {

inline constexpr std::string_view kDavNamespace = "DAV:";
inline constexpr std::string_view kMicrosoftNamespace = "urn:schemas-microsoft-com:";

// The prefixes the element's xmlns attributes bind to the DAV and Microsoft namespaces; a
// namespace not declared keeps the prefix passed in. A default namespace gives the empty prefix.
void GetNamespacePrefixes(const XmlNode& element, std::string& davPrefix, std::string& microsoftPrefix);
// "D" + "owner" → "D:owner"; with the empty (default namespace) prefix the bare local name.
std::string QualifiedName(std::string_view prefix, std::string_view local);

struct LockRequest
{
    std::string m_Owner;   // the owner's href, or the owner element's own text
    bool m_Shared = false; // exclusive unless the body asks for a shared lock
    std::string m_DavPrefix = "D";
};

// An empty body (a lock refresh) asks for an exclusive lock without owner. False for a body that
// does not load as XML, which the handler answers 400.
bool ReadLockRequest(std::string_view body, LockRequest& request);

// How an active lock shows its owner: a granted lock's reply wraps it in an href; a listing's lock
// discovery gives the owner's own text as that of the owner element.
enum class OwnerForm
{
    Href,
    Text
};

// One D:activelock (prefix p) under a lockdiscovery element, as granted locks and property
// listings show it; its timeout is "Second-" and the lock's seconds.
void AddActiveLock(XmlNode& lockDiscovery, std::string_view p, bool shared, std::string_view owner,
                   std::string_view token, std::uint32_t seconds, OwnerForm ownerForm = OwnerForm::Href);

// The 200 reply's body for a granted lock: lockdiscovery with the scope asked for, depth
// "infinity", the owner, timeout "Second-" and the seconds granted, and "opaquelocktoken:" + token.
std::string LockReplyBody(const LockRequest& request, std::string_view owner, std::string_view token,
                          std::uint32_t seconds);

// The 36 characters after "<opaquelocktoken:" in a Lock-Token field (fewer where it ends earlier);
// none without that text.
std::optional<std::string> UnlockToken(std::string_view lockTokenField);

} // namespace zxp::roam
