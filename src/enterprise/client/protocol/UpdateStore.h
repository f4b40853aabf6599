#pragma once
// The update store: the client's persistent memory of its conversation with the server. One XML
// file records which user and workstation updates were processed (with the status produced),
// which status replies were sent or are still to be sent, and which managed operations the user
// postponed and how often. Nothing is ever pruned.
//
// Every operation holds the store's re-entrant lock from its lookup through its change and save,
// so two threads storing a reply for one id make one record. Every change rewrites the whole file
// through an atomic replacement; a file that does not read back whole is set aside as ".bad" and
// a fresh store is written at once, so a crash mid-save never silences the store.
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/client/xml/XmlDocument.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zxp::enterprise {

using xml::CXmlAttribute;
using xml::CXmlElement;

inline constexpr std::string_view kStoreFileName = "zxploy_upd_db.xml";

// <machine state>/Zentrox+/zxploy_upd_db.xml
std::filesystem::path DefaultStorePath();

class CEnterpriseProxyDatabase
{
public:
    explicit CEnterpriseProxyDatabase(const std::filesystem::path& path, CommitHook hook = {});
    virtual ~CEnterpriseProxyDatabase();
    CEnterpriseProxyDatabase(const CEnterpriseProxyDatabase&) = delete;
    CEnterpriseProxyDatabase& operator=(const CEnterpriseProxyDatabase&) = delete;

    void Open(const std::filesystem::path& path);
    // Callers already holding the lock pass false. False when the file could not be written (the
    // store then keeps working in memory and tries again at the next change).
    bool Save(bool takeLock = true);
    std::uint32_t UpdateLastPurge();

    // Records are borrowed pointers into the document: valid while the store lives and the record
    // is not removed.
    CXmlElement* AddUserUpdate(std::uint32_t userId, std::string_view messageId, std::int64_t time,
                               std::uint32_t status, std::span<const std::uint8_t> value = {});
    CXmlElement* AddWorkstationUpdate(std::uint32_t workstationId, const WorkstationGuid* guid,
                                      std::string_view messageId, std::int64_t time, std::uint32_t status,
                                      std::string_view value = {});
    // userId 0 looks under every user.
    CXmlElement* FindUserUpdate(std::uint32_t userId, std::string_view messageId, std::string* text = nullptr);
    CXmlElement* FindWorkstationUpdate(std::uint32_t workstationId, const WorkstationGuid* guid,
                                       std::string_view messageId, std::string* text = nullptr);
    CXmlElement* SetStatusReply(std::string_view messageId, std::uint32_t command, std::uint8_t fnl, std::int64_t time,
                                std::uint32_t status, std::string_view data, std::uint8_t replySent,
                                std::uint32_t userId);
    CXmlElement* FindStatusReply(std::string_view messageId, std::string* text = nullptr);
    bool MarkReplySent(std::string_view messageId);
    bool MarkDone(std::string_view messageId);
    // Operation 1 adds one, 2 subtracts one, 3 sets `value`, 4 sets -1; others change nothing.
    CXmlElement* PendUpdate(std::string_view messageId, std::int64_t time, std::uint32_t status, std::uint8_t operation,
                            std::uint32_t value);
    CXmlElement* FindPendedUpdate(std::string_view messageId, std::int32_t* value = nullptr);
    bool RemovePendedUpdate(std::string_view messageId);

    CXmlElement* Root() const { return m_root; }
    std::recursive_mutex& Lock() { return m_lock; }
    std::string Serialise();

    // A numeric attribute as the 32-bit value it was written from, whether it was written signed
    // ("%ld": -1) or unsigned ("%u": 4294967295); 0 when missing or not a number.
    static std::int32_t ReadNumber(const CXmlAttribute* attribute);

private:
    using Index = std::unordered_map<std::string, std::vector<CXmlElement*>>;

    CXmlElement* Section(std::string_view name);
    CXmlElement* Find(CXmlElement* container, std::string_view messageId);
    Index& IndexOf(CXmlElement* container);
    void Indexed(CXmlElement* container, CXmlElement* record);
    CXmlElement* Append(CXmlElement* container, std::string_view tag, std::string_view messageId);
    static std::string WorkstationName(std::uint32_t workstationId, const WorkstationGuid* guid);
    static void TextOf(const CXmlElement* record, std::string* text);

    std::recursive_mutex m_lock;
    xml::CXmlDocument m_document;
    CXmlElement* m_root = nullptr;
    std::int64_t m_purgeFrequency = -1;
    std::int64_t m_lastPurge = -1;
    std::unordered_map<const CXmlElement*, Index> m_index;
};

} // namespace zxp::enterprise
