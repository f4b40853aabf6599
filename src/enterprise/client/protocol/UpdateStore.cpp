/*
 * Keeps the client's update records in one XML document with a section each for user updates,
 * workstation updates, status replies and postponed updates. Opening loads the file or starts a
 * new store in its place; after that, lookups go through an index built per container on first
 * use, and methods that change a record save the document before they return. All of this is
 * guarded by m_lock, which methods take again while calling each other, so it must stay a lock
 * that its owner can re-enter. The elements handed out are pointers into the document, not copies.
 */
#include "enterprise/client/protocol/UpdateStore.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace zxp::enterprise {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootName = "zxploy_upd_db";
constexpr std::string_view kUserSection = "user_updates";
constexpr std::string_view kWorkstationSection = "workstation_updates";
constexpr std::string_view kStatusSection = "status_updates";
constexpr std::string_view kPendedSection = "pended_updates";

// Writes the value as a signed number: 0xFFFFFFFF becomes "-1". ReadNumber accepts this spelling
// and the unsigned one.
std::string signed32(std::uint32_t v)
{
    return std::to_string(static_cast<std::int32_t>(v));
}

// Lookups ignore ASCII case because both sides pass through here; the attribute in the document
// keeps its original spelling.
std::string key(std::string_view messageId)
{
    return platform::toLowerAscii(messageId);
}

std::string messageIdOf(const CXmlElement* e)
{
    for (std::size_t i = 0; i < e->AttributeCount(); ++i)
        if (const CXmlAttribute* a = e->Attribute(i); a && a->GetName() == "messageid")
            return a->GetValue();
    return {};
}

// Tells a missing id from an empty one, which messageIdOf cannot do as it returns an empty text
// for both.
bool hasMessageId(const CXmlElement* e)
{
    for (std::size_t i = 0; i < e->AttributeCount(); ++i)
        if (e->Attribute(i)->GetName() == "messageid")
            return true;
    return false;
}

// Relies on the true flag to make a missing attribute, since the result is used without a null
// test.
void setAttribute(CXmlElement* e, std::string_view name, const std::string& value)
{
    e->FindAttribute(name, true)->SetValue(value);
}

} // namespace

fs::path DefaultStorePath()
{
    return platform::placePath(platform::Place::MachineState) / "Zentrox+" / kStoreFileName;
}

CEnterpriseProxyDatabase::CEnterpriseProxyDatabase(const fs::path& path, CommitHook hook)
{
    // The hook has to be in place before Open, which may already save a new store.
    m_document.SetCommitHook(std::move(hook));
    Open(path);
}

CEnterpriseProxyDatabase::~CEnterpriseProxyDatabase()
{
    std::lock_guard guard(m_lock);
    m_index.clear();
    // The document writes itself once more as it goes.
}

// Goes through 64 bits and keeps the low 32, so "-1" and "4294967295" both read as -1. A missing
// attribute or a text without digits gives 0.
std::int32_t CEnterpriseProxyDatabase::ReadNumber(const CXmlAttribute* attribute)
{
    if (attribute == nullptr)
        return 0;
    const std::string text = attribute->GetValue();
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Expects to end with a named root, all four sections and a file name to save to, whatever the
// file held. The other methods use m_root without a null test and depend on this.
void CEnterpriseProxyDatabase::Open(const fs::path& path)
{
    std::lock_guard guard(m_lock);
    m_index.clear();
    m_root = nullptr;
    // Writing at destruction stays off until a usable document is in place, so a half-loaded one
    // is not written over the file.
    m_document.SetSaveOnDestroy(false);
    m_document.LoadFile(path);
    bool fresh = false;
    if (m_document.Status() != xml::CXmlDocument::Parsed || m_document.Root() == nullptr) {
        // A cut or foreign file would otherwise leave the store without a file to write to, and
        // every postponement count and reply still to send would be lost at the next restart.
        std::error_code ec;
        fs::path aside = path;
        aside += ".bad";
        // Looks at the link itself, so a dangling symbolic link is moved aside too, and a file
        // that does not exist is not renamed. The rename replaces an earlier ".bad" file, so the
        // latest one is kept, and with the error code a failure does not throw.
        if (fs::exists(fs::symlink_status(path, ec)))
            fs::rename(path, aside, ec);
        LogPrintf(u"Update store %S could not be read (status %u); set aside as %S, starting a new store\n",
                  path.c_str(), m_document.Status(), aside.c_str());
        // The empty text must still yield a root element, because m_root is used right below
        // without a test. The path is then set again, as Save refuses to work without a file name.
        m_document.LoadText({});
        m_document.SetFileName(path);
        fresh = true;
    }
    m_document.SetSaveOnDestroy(true);
    m_root = m_document.Root();
    const std::int64_t now = GetUnixTime();
    m_root->SetName(kRootName);
    m_root->FindAttribute("timestamp", true)->SetValue(std::to_string(static_cast<std::uint64_t>(now)));
    // -1 stands for "not set" in both attributes and is written into the document when they are
    // missing.
    m_purgeFrequency = m_root->FindAttribute("purge_freq", true, "-1")->GetInt64();
    m_lastPurge = m_root->FindAttribute("last_purge", true, "-1")->GetInt64();
    for (std::string_view section : {kUserSection, kWorkstationSection, kStatusSection, kPendedSection})
        m_root->FindChild(section, true);
    // With a last purge at 1000 and a frequency of 600, this is due from 1600 on; a frequency of
    // -1 turns it off. UpdateLastPurge takes the lock that is already held here.
    if (m_purgeFrequency != -1 && now >= m_lastPurge + m_purgeFrequency)
        UpdateLastPurge();
    // A new store gets its file at once; a loaded one is written with the next change or at
    // destruction.
    if (fresh)
        Save(false);
}

// Callers that already hold m_lock pass false. A failed write leaves the change in the document,
// so the next successful save includes it.
bool CEnterpriseProxyDatabase::Save(bool takeLock)
{
    std::unique_lock guard(m_lock, std::defer_lock);
    if (takeLock)
        guard.lock();
    if (!m_document.FileName())
        return false;
    if (m_document.Save())
        return true;
    LogPrintf(u"Cannot write the update store %S: changes are kept in memory until a later save succeeds\n",
              m_document.FileName()->c_str());
    return false;
}

std::string CEnterpriseProxyDatabase::Serialise()
{
    std::lock_guard guard(m_lock);
    return m_document.Serialise();
}

// Changes the document without saving it; the new time reaches the file with a later save.
std::uint32_t CEnterpriseProxyDatabase::UpdateLastPurge()
{
    std::lock_guard guard(m_lock);
    m_lastPurge = GetUnixTime();
    m_root->FindAttribute("last_purge", true)->SetValue(std::to_string(m_lastPurge));
    return 0;
}

// Makes the section if it is missing, so callers use the result without a null test.
CXmlElement* CEnterpriseProxyDatabase::Section(std::string_view name)
{
    return m_root->FindChild(name, true);
}

// The first request for a container walks its whole subtree once; later ones reuse the map.
// Elements sharing an id are kept in the order they were collected. The map holds raw pointers, so
// removing an element requires erasing the container's index.
CEnterpriseProxyDatabase::Index& CEnterpriseProxyDatabase::IndexOf(CXmlElement* container)
{
    auto [it, made] = m_index.try_emplace(container);
    if (made) {
        std::vector<CXmlElement*> all;
        container->GetDescendants(all);
        for (CXmlElement* e : all)
            if (hasMessageId(e))
                it->second[key(messageIdOf(e))].push_back(e);
    }
    return it->second;
}

// Does nothing when the container has no index yet: a later IndexOf finds the record in the
// document by itself. Building the index here would enter the record twice. The message id must
// already be set.
void CEnterpriseProxyDatabase::Indexed(CXmlElement* container, CXmlElement* record)
{
    // A record appended as the container's last child is last in document order below it.
    if (auto it = m_index.find(container); it != m_index.end())
        it->second[key(messageIdOf(record))].push_back(record);
}

// Returns the first of several records with the same id. A null container is allowed, so callers
// can pass on the result of a FindChild that found nothing.
CXmlElement* CEnterpriseProxyDatabase::Find(CXmlElement* container, std::string_view messageId)
{
    if (container == nullptr)
        return nullptr;
    Index& index = IndexOf(container);
    const auto it = index.find(key(messageId));
    return it == index.end() || it->second.empty() ? nullptr : it->second.front();
}

// Neither indexes nor saves. The caller adds the other attributes, then calls Indexed and Save
// while still holding the lock.
CXmlElement* CEnterpriseProxyDatabase::Append(CXmlElement* container, std::string_view tag, std::string_view messageId)
{
    CXmlElement* record = container->AddChild(tag);
    record->AddAttribute("messageid", messageId);
    return record;
}

// The GUID wins and the number is then ignored. A record stored under one form is not found under
// the other, so storing and looking up must use the same one. Number 0x1A gives
// "workstation_0000001A".
std::string CEnterpriseProxyDatabase::WorkstationName(std::uint32_t workstationId, const WorkstationGuid* guid)
{
    if (guid != nullptr)
        return "workstation_" + FormatWorkstationGuidNarrow(*guid, false);
    char name[32];
    std::snprintf(name, sizeof name, "workstation_%08X", workstationId);
    return name;
}

// Leaves the caller's text untouched when there is no record or the record has no text, so callers
// must set a starting value if they need to tell.
void CEnterpriseProxyDatabase::TextOf(const CXmlElement* record, std::string* text)
{
    if (text != nullptr && record != nullptr && !record->Texts().empty())
        *text = record->Texts().front().GetText();
}

// Does not look for an existing record: a second call with the same id appends another one, and
// FindUserUpdate goes on returning the first.
CXmlElement* CEnterpriseProxyDatabase::AddUserUpdate(std::uint32_t userId, std::string_view messageId,
                                                     std::int64_t time, std::uint32_t status,
                                                     std::span<const std::uint8_t> value)
{
    std::lock_guard guard(m_lock);
    char name[32];
    std::snprintf(name, sizeof name, "user_%08X", userId);
    CXmlElement* user = Section(kUserSection)->FindChild(name, true);
    CXmlElement* record = Append(user, "update", messageId);
    record->AddAttribute("timestamp", std::to_string(time));
    record->AddAttribute("status", signed32(status));
    if (!value.empty())
        record->AddText(value, 0);
    // Updates the index of this user's element alone. An index over the whole user section would
    // not learn of the record, which is why FindUserUpdate searches user by user.
    Indexed(user, record);
    Save(false);
    return record;
}

// Appends without a check for duplicates, as AddUserUpdate does, but below the element named by
// WorkstationName.
CXmlElement* CEnterpriseProxyDatabase::AddWorkstationUpdate(std::uint32_t workstationId, const WorkstationGuid* guid,
                                                            std::string_view messageId, std::int64_t time,
                                                            std::uint32_t status, std::string_view value)
{
    std::lock_guard guard(m_lock);
    CXmlElement* workstation = Section(kWorkstationSection)->FindChild(WorkstationName(workstationId, guid), true);
    CXmlElement* record = Append(workstation, "update", messageId);
    record->AddAttribute("timestamp", std::to_string(time));
    record->AddAttribute("status", signed32(status));
    if (!value.empty())
        record->AddText(value, 0);
    Indexed(workstation, record);
    Save(false);
    return record;
}

// User id 0 searches the records of all users and returns the first match; any other id searches
// that user's element alone. A lookup does not create an element for an unknown user.
CXmlElement* CEnterpriseProxyDatabase::FindUserUpdate(std::uint32_t userId, std::string_view messageId,
                                                      std::string* text)
{
    std::lock_guard guard(m_lock);
    CXmlElement* section = Section(kUserSection);
    CXmlElement* found = nullptr;
    if (userId != 0) {
        char name[32];
        std::snprintf(name, sizeof name, "user_%08X", userId);
        found = Find(section->FindChild(name, false), messageId);
    } else {
        // Document order below the section: each user's records, then the user element itself.
        const std::string wanted = key(messageId);
        for (std::size_t i = 0; found == nullptr && i < section->ChildCount(); ++i) {
            CXmlElement* user = section->Child(i);
            found = Find(user, messageId);
            if (found == nullptr && hasMessageId(user) && key(messageIdOf(user)) == wanted)
                found = user;
        }
    }
    TextOf(found, text);
    return found;
}

CXmlElement* CEnterpriseProxyDatabase::FindWorkstationUpdate(std::uint32_t workstationId, const WorkstationGuid* guid,
                                                             std::string_view messageId, std::string* text)
{
    std::lock_guard guard(m_lock);
    CXmlElement* found =
        Find(Section(kWorkstationSection)->FindChild(WorkstationName(workstationId, guid), false), messageId);
    TextOf(found, text);
    return found;
}

CXmlElement* CEnterpriseProxyDatabase::FindStatusReply(std::string_view messageId, std::string* text)
{
    std::lock_guard guard(m_lock);
    CXmlElement* found = Find(Section(kStatusSection), messageId);
    TextOf(found, text);
    return found;
}

// Updates the record in place if the id is known, otherwise appends one. An update does not store
// the command it was given: "cmd" keeps the value from the first call.
CXmlElement* CEnterpriseProxyDatabase::SetStatusReply(std::string_view messageId, std::uint32_t command,
                                                      std::uint8_t fnl, std::int64_t time, std::uint32_t status,
                                                      std::string_view data, std::uint8_t replySent,
                                                      std::uint32_t userId)
{
    std::lock_guard guard(m_lock);
    CXmlElement* record = FindStatusReply(messageId);
    if (record != nullptr) {
        // An overwrite keeps the unsigned spellings the file has always had.
        setAttribute(record, "timestamp", std::to_string(static_cast<std::uint64_t>(time)));
        // Status 0xC00B000A is written as -1073020918 in a new record and as 3221946378 here. Both
        // give the same 32 bits through ReadNumber.
        setAttribute(record, "status", std::to_string(status));
        setAttribute(record, "fnl", std::to_string(fnl));
        setAttribute(record, "reply_sent", std::to_string(replySent));
        setAttribute(record, "uid", std::to_string(userId));
        // Makes the attribute if it is missing but does not reset it, so a record already marked
        // done stays done.
        record->FindAttribute("marked_done", true);
        // The old text has to go first: TextOf returns the first text, so the new data would
        // otherwise stay hidden behind it. With empty data the record ends up without text.
        record->RemoveAllText();
    } else {
        CXmlElement* section = Section(kStatusSection);
        record = Append(section, "update", messageId);
        record->AddAttribute("timestamp", std::to_string(time));
        record->AddAttribute("status", signed32(status));
        record->AddAttribute("cmd", signed32(command));
        record->AddAttribute("fnl", std::to_string(fnl));
        record->AddAttribute("reply_sent", std::to_string(replySent));
        record->AddAttribute("marked_done", "0");
        record->AddAttribute("uid", signed32(userId));
        Indexed(section, record);
    }
    if (!data.empty())
        record->AddText(data, 0);
    Save(false);
    return record;
}

// Works on existing records only and makes none. True means the record was found and changed, even
// if writing the file failed.
bool CEnterpriseProxyDatabase::MarkReplySent(std::string_view messageId)
{
    std::lock_guard guard(m_lock);
    CXmlElement* record = FindStatusReply(messageId);
    if (record == nullptr)
        return false;
    record->FindAttribute("reply_sent", true)->SetValue("1");
    Save(false);
    return true;
}

// Sets a flag independent of "reply_sent", with the same return rule as MarkReplySent.
bool CEnterpriseProxyDatabase::MarkDone(std::string_view messageId)
{
    std::lock_guard guard(m_lock);
    CXmlElement* record = FindStatusReply(messageId);
    if (record == nullptr)
        return false;
    record->FindAttribute("marked_done", true)->SetValue("1");
    Save(false);
    return true;
}

// The caller's value is left as it was when the record or its "value" attribute is missing.
CXmlElement* CEnterpriseProxyDatabase::FindPendedUpdate(std::string_view messageId, std::int32_t* value)
{
    std::lock_guard guard(m_lock);
    CXmlElement* found = Find(Section(kPendedSection), messageId);
    if (found != nullptr && value != nullptr)
        if (const CXmlAttribute* attribute = found->FindAttribute("value", false))
            *value = ReadNumber(attribute);
    return found;
}

// A new record takes the given value first, and then the operation is applied to it as well:
// operation 1 with value 0 stores 1. An existing record keeps its timestamp, and the given value
// matters to it for operation 3 alone.
CXmlElement* CEnterpriseProxyDatabase::PendUpdate(std::string_view messageId, std::int64_t time,
                                                  std::uint32_t /*status: always the postponed one*/,
                                                  std::uint8_t operation, std::uint32_t value)
{
    std::lock_guard guard(m_lock);
    CXmlElement* record = FindPendedUpdate(messageId);
    if (record == nullptr) {
        CXmlElement* section = Section(kPendedSection);
        record = Append(section, "pended", messageId);
        record->AddAttribute("timestamp", std::to_string(time));
        record->AddAttribute("status", signed32(kEsPostponed));
        record->AddAttribute("value", signed32(value));
        Indexed(section, record);
    }
    if (CXmlAttribute* attribute = record->FindAttribute("value", false)) {
        // Counting is done unsigned, so it wraps without undefined behaviour: 0 less 1 is stored
        // as 4294967295, which ReadNumber returns as -1, and adding 1 to that gives 0 again.
        const auto current = static_cast<std::uint32_t>(ReadNumber(attribute));
        switch (operation) {
        case 1:
            attribute->SetValue(std::to_string(current + 1u));
            break;
        case 2:
            attribute->SetValue(std::to_string(current - 1u));
            break;
        case 3:
            attribute->SetValue(signed32(value));
            break;
        case 4:
            attribute->SetValue("-1");
            break;
        default:
            break;
        }
    }
    Save(false);
    return record;
}

// Removes the first record with this id; if another one shares it, the next lookup finds that one.
bool CEnterpriseProxyDatabase::RemovePendedUpdate(std::string_view messageId)
{
    std::lock_guard guard(m_lock);
    CXmlElement* record = FindPendedUpdate(messageId);
    if (record == nullptr)
        return false;
    // The index covers every level below the section, so the record's direct parent is asked for
    // instead of assuming it is the section.
    CXmlElement* parent = record->Parent();
    for (std::size_t i = 0; i < parent->ChildCount(); ++i)
        if (parent->Child(i) == record) {
            // The removed subtree may hold indexed elements of its own: the index is rebuilt.
            m_index.erase(Section(kPendedSection));
            // Ends the use of the record pointer, and the loop stops right after because the
            // positions of the remaining children have changed.
            parent->RemoveChild(i);
            break;
        }
    Save(false);
    return true;
}

} // namespace zxp::enterprise
