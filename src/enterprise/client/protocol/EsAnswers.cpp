// The server's update answers and the client's status replies.
#include "base/ByteOrder.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsRequests.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "file-api/Base64.h"

#include <cstring>

#include <openssl/sha.h>

namespace zxp::enterprise {

namespace {

// Writes the lowest byte first on any host, so 0x00010000 becomes 00 00 01 00. It goes byte by
// byte and needs no alignment, which matters for record offsets such as 149 and 153.
void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The answer's updateData element when the answer is usable for the given types.
CXmlElement* updateData(xml::CXmlDocument& doc, const std::string& answer, bool listAnswer)
{
    // The element returned points into doc, so the caller has to keep doc alive for as long as it
    // uses the element.
    doc.LoadText(answer);
    if (doc.Status() != xml::CXmlDocument::Parsed || doc.Root() == nullptr)
        return nullptr;
    CXmlElement* data = doc.Root()->FindChild("updateData", false);
    if (data == nullptr)
        return nullptr;
    const CXmlAttribute* type = data->FindAttribute("type", false);
    // A missing type reads as 0 and is refused. Type 1 is accepted in both modes, type 2 only for
    // a list answer.
    const std::int32_t t = type != nullptr ? type->GetInt() : 0;
    return (t == 1 || (listAnswer && t == 2)) ? data : nullptr;
}

// A missing attribute and an empty one both give empty text; only present tells them apart, and
// ProcessSingleUpdate reports them with different codes.
std::string attributeText(const CXmlElement* e, std::string_view name, bool& present)
{
    const CXmlAttribute* a = const_cast<CXmlElement*>(e)->FindAttribute(name, false);
    present = a != nullptr;
    return a != nullptr ? a->GetValue() : std::string{};
}

// The payload element's checksum (0 when missing) and its text (empty when it has none).
bool checksumMatches(CXmlElement* payload, std::string& text)
{
    const CXmlAttribute* checksum = payload->FindAttribute("checksum", false);
    // The attribute is read as a signed number and its bits are kept, so -1 is compared as
    // 0xFFFFFFFF.
    const auto expected = static_cast<std::uint32_t>(checksum != nullptr ? checksum->GetInt() : 0);
    // The sum covers the text as received, before any base64 decoding. The text is handed out on a
    // mismatch too, and ProcessSingleUpdate passes it on to the callback even then.
    text = payload->Texts().empty() ? std::string{} : payload->Texts().front().GetText();
    return CheckProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), expected);
}

bool decode(const std::string& text, SecureBuffer& bytes)
{
    std::size_t length = 0;
    if (maf::Base64DecodeAlloc(text, bytes, length) != maf::kBase64Ok)
        return false;
    // The buffer is set to the decoded length because the callers judge the payload by its size().
    bytes.resize(length);
    return true;
}

} // namespace

// Takes an answer with exactly one update. The callback is told that it begins, then the checks
// run as one chain in which the first failure sets the result, and a second callback gets that
// result, errors included. Only the two returns ahead of the first notice leave the callback
// uncalled.
std::uint32_t CZXPEnterpriseProxyManager::ProcessSingleUpdate(CEnterpriseProxyWorkItem& item)
{
    xml::CXmlDocument doc;
    CXmlElement* data = updateData(doc, item.answer, false);
    if (data == nullptr)
        return kEsBadAnswer;
    if (data->ChildCount() != 1)
        return kEsTwoInitialUpdates;
    if (item.callback != nullptr) {
        CEnterpriseProxyCallbackItem begins;
        begins.itemId = item.id;
        begins.context = item.context;
        begins.index = 1;
        begins.count = 1;
        begins.updateType = kNoticeSingleBegins;
        begins.item = &item;
        item.callback(begins);
    }
    CXmlElement* update = data->Child(0);
    bool hasId = false, hasTime = false;
    const std::string messageId = attributeText(update, "messageid", hasId);
    const std::string timestamp = attributeText(update, "timestamp", hasTime);
    std::uint32_t result = 0;
    SecureBuffer payload;
    bool decoded = false;
    std::string text;
    // The order matters, as each test relies on those before it: the child exists before its
    // checksum is read, and the payload has at least 1024 bytes before its mark, the digest at 40
    // and the flag at 216 are read. A timestamp that is not a number reads as 0 and counts as
    // empty.
    if (!hasId || !hasTime)
        result = kEsMissingAttribute;
    else if (messageId.empty() || std::strtoull(timestamp.c_str(), nullptr, 10) == 0)
        result = kEsEmptyAttribute;
    else if (update->ChildCount() == 0)
        result = kEsNoPayloadElement;
    else if (!checksumMatches(update->Child(0), text))
        result = kEsBadChecksum;
    else if (!decode(text, payload) || payload.size() < 1024 || loadLe32(payload.data()) != kInitialKeyFileMagic)
        // Too short for its header, or not base64 at all: refused like a payload without its mark.
        result = kEsBadMagic;
    else {
        // Set ahead of the digest check, so the callback gets the payload even when the digest is
        // wrong or the key-file is refused. After an earlier failure the notice carries no
        // payload.
        decoded = true;
        // The first 1024 bytes are the header and are left as they came; the rest is decrypted in
        // place. Of 1500 bytes, 476 are decrypted and then hashed. The digest covers the decrypted
        // bytes, so a wrong enrolment code ends in kEsBadDigest.
        DecryptInitialKeyFilePayload(item.enrolmentCode.c_str(), item.enrolmentIndex,
                                     std::span(payload.data() + 1024, payload.size() - 1024));
        std::uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(payload.data() + 1024, payload.size() - 1024, digest);
        if (std::memcmp(digest, payload.data() + 40, sizeof digest) != 0)
            result = kEsBadDigest;
        else if (payload[216] & 1)
            result = kEsKeyFileRefused;
        secureWipe(digest, sizeof digest);
    }
    if (item.callback != nullptr) {
        CEnterpriseProxyCallbackItem notice;
        notice.itemId = item.id;
        notice.context = item.context;
        notice.kind = 1;
        notice.index = 1;
        notice.count = 1;
        notice.result = result;
        if (decoded)
            notice.payload = payload.span();
        notice.messageId = messageId.substr(0, 36);
        notice.payloadText = text;
        notice.item = &item;
        const std::uint32_t answer = item.callback(notice);
        result = (answer != 0 && notice.result == 0) ? 0 : answer;
    }
    return result;
}

// Works through a list of updates in order. An entry that fails a check is passed over and the
// rest still run, so the only error returned is for an answer that cannot be used at all.
std::uint32_t CZXPEnterpriseProxyManager::ProcessUpdate(CEnterpriseProxyWorkItem& item)
{
    xml::CXmlDocument doc;
    CXmlElement* data = updateData(doc, item.answer, true);
    if (data == nullptr)
        return kEsBadAnswer;
    // An answer without updates is the occasion to send again the replies that did not reach the
    // server earlier.
    if (data->ChildCount() == 0) {
        static const WorkstationGuid kNone{};
        ResendPendingStatusReplies(item.companyKey, item.Guid() != nullptr ? item.Guid() : &kNone);
        return 0;
    }
    const auto count = static_cast<std::uint32_t>(data->ChildCount());
    // The type attribute cannot be null here, since updateData reads a missing one as 0 and
    // refuses the answer.
    LogPrintf(u"ProcessUpdate : %x : UpdateCount = %d\n",
              static_cast<unsigned>(data->FindAttribute("type", false)->GetInt()), count);
    if (item.callback != nullptr) {
        CEnterpriseProxyCallbackItem begins;
        begins.itemId = item.id;
        begins.context = item.context;
        begins.index = count;
        begins.count = count;
        begins.updateType = kNoticeListBegins;
        begins.item = &item;
        item.callback(begins);
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        CXmlElement* update = data->Child(index);
        bool hasId = false, hasTime = false;
        const std::string messageId = attributeText(update, "messageid", hasId);
        // strtoull gives 0 for text that does not start with a number, so such a timestamp is
        // passed over like a missing one.
        const std::uint64_t timestamp = std::strtoull(attributeText(update, "timestamp", hasTime).c_str(), nullptr, 10);
        if (!hasId || !hasTime || messageId.empty() || timestamp == 0)
            continue;
        // 0 means that the store already has this id. The check may itself have sent a pending
        // reply again, and the callback must not be given the same update twice.
        if (CheckUpdateProcessed((item.flags & CEnterpriseProxyWorkItem::kGuidValid) != 0, messageId, item) == 0)
            continue;
        if (update->ChildCount() == 0)
            continue;
        std::string text;
        if (!checksumMatches(update->Child(0), text)) {
            LogPrintf(u"Update %S skipped: its checksum does not match\n", messageId.c_str());
            continue;
        }
        SecureBuffer payload;
        if (!decode(text, payload)) {
            LogPrintf(u"Update %S skipped: its payload is not base64\n", messageId.c_str());
            continue;
        }
        // The update type is read at 189: anything shorter cannot be a command.
        if (payload.size() < 193 || loadLe32(payload.data()) != kUpdateMagic) {
            LogPrintf(u"Update %S skipped: its payload is not an update\n", messageId.c_str());
            continue;
        }
        // Without a callback the update is not recorded either, so it still counts as unprocessed
        // the next time it arrives.
        if (item.callback == nullptr)
            continue;
        item.SetMessageId(messageId);
        CEnterpriseProxyCallbackItem notice;
        notice.itemId = item.id;
        notice.context = item.context;
        notice.kind = item.kind;
        // Reads bytes 189 to 192, the last four of the smallest payload accepted above.
        notice.updateType = loadLe32(payload.data() + 189);
        notice.payload = payload.span();
        // The index counts from 0 here, while the notice of a single update uses 1.
        notice.index = index;
        notice.count = count;
        notice.messageId = item.messageId;
        notice.payloadText = text;
        notice.item = &item;
        const std::uint32_t status = item.callback(notice);
        // The callback sets handled through the notice. With 1 the update is recorded together
        // with the status returned, which is what CheckUpdateProcessed finds next time, and the
        // stop codes below are not looked at. Kind 2 is filed under the user, any other kind under
        // the workstation.
        if (notice.handled == 1) {
            if (item.kind == 2)
                m_store->AddUserUpdate(item.userId, messageId, static_cast<std::int64_t>(timestamp), status);
            else
                m_store->AddWorkstationUpdate(item.workstationNumber, item.Guid(), messageId,
                                              static_cast<std::int64_t>(timestamp), status);
            continue;
        }
        // The three stop codes end the loop in the same way and differ only in the log line. The
        // update at hand is not recorded, and those after it are not looked at. Any other status
        // goes on to the next update.
        if (status == kEsStopWithReply) {
            LogPrintf(u"Callback indicates stop process (with reply)\n");
            break;
        }
        if (status == kEsStopWithoutReply) {
            LogPrintf(u"Callback indicates stop process (without reply)\n");
            break;
        }
        if (status == kEsSafeStartStop) {
            LogPrintf(u"Callback indicates safe start set up, stop processing\n");
            break;
        }
    }
    return 0;
}

// Answers kEsNotProcessed when the store has no record of the id for this kind of item, and 0
// otherwise, even if the reply is missing or could not be sent again. A kind other than 1, 2 or 3
// finds nothing and so counts as not processed.
std::uint32_t CZXPEnterpriseProxyManager::CheckUpdateProcessed(bool guidFlag, std::string_view messageId,
                                                               CEnterpriseProxyWorkItem& item)
{
    CXmlElement* found = nullptr;
    if (item.kind == 2)
        found = m_store->FindUserUpdate(item.userId, messageId);
    else if (item.kind == 3)
        found = m_store->FindWorkstationUpdate(item.workstationNumber, guidFlag ? &item.guid : nullptr, messageId);
    else if (item.kind == 1)
        found = m_store->FindStatusReply(messageId);
    if (found == nullptr)
        return kEsNotProcessed;
    std::string text;
    // The reply points into the store's tree, so its values are read under the lock. The lock is
    // released before the resend, which would otherwise hold up the store for the length of a
    // network request.
    std::unique_lock storeLock(m_store->Lock());
    CXmlElement* reply = m_store->FindStatusReply(messageId, &text);
    if (reply == nullptr) {
        LogPrintf(u"Could not find corresponding status reply for update message id [%S]\n",
                  std::string(messageId).c_str());
        // The update itself is on record, so it stays processed even though there is no reply to
        // send.
        return 0;
    }
    const bool sent = CEnterpriseProxyDatabase::ReadNumber(reply->FindAttribute("reply_sent", false)) != 0;
    const CXmlAttribute* stamp = reply->FindAttribute("timestamp", false);
    const std::int64_t timestamp = stamp != nullptr ? stamp->GetInt64() : 0;
    storeLock.unlock();
    // A reply that was already sent, or one stored without text, goes straight on to the
    // completion below. A failed resend returns ahead of it, so the update is not marked complete
    // and the reply stays unsent for a later try.
    if (!sent && !text.empty()) {
        LogPrintf(u"Re-send status for message id [%S]\n", std::string(messageId).c_str());
        if (ResendStatusReply(item.companyKey, item.userId, item.workstationNumber, messageId, text,
                              guidFlag ? &item.guid : nullptr, timestamp) != 0) {
            LogPrintf(u"Still failed to send status for message id [%S]\n", std::string(messageId).c_str());
            return 0;
        }
        m_store->MarkReplySent(messageId);
    }
    LogPrintf(u"MarkedUpdateAsDone : %S - %S - %08X\n", MaskedCompanyKey(item.companyKey).c_str(),
              std::string(messageId).c_str(), 0u);
    MarkUpdateAsComplete(item.companyKey, messageId);
    return 0;
}

// Works in two passes: the unsent entries are copied under the store's lock, then sent without it.
// Sending inside the first loop would hold the lock through every request and mark entries while
// the tree is being walked.
std::uint32_t CZXPEnterpriseProxyManager::ResendPendingStatusReplies(std::string_view companyKey,
                                                                     const WorkstationGuid* guid)
{
    struct Pending
    {
        std::string id, text;
        std::uint32_t uid;
        std::int64_t timestamp;
    };
    std::vector<Pending> pending;
    {
        std::lock_guard storeLock(m_store->Lock());
        CXmlElement* section = m_store->Root()->FindChild("status_updates", false);
        // A store without the section leaves the list empty, and the function still answers 0.
        for (std::size_t i = 0; section != nullptr && i < section->ChildCount(); ++i) {
            CXmlElement* entry = section->Child(i);
            const CXmlAttribute* id = entry->FindAttribute("messageid", false);
            if (id == nullptr || id->GetValue().empty())
                continue;
            const CXmlAttribute* sent = entry->FindAttribute("reply_sent", false);
            if (sent == nullptr) {
                LogPrintf(u"Status reply entry that doesnt have new status variables. Delete?\n");
                continue;
            }
            if (CEnterpriseProxyDatabase::ReadNumber(sent) != 0)
                continue;
            const CXmlAttribute* stamp = entry->FindAttribute("timestamp", false);
            pending.push_back(
                {id->GetValue(), entry->Texts().empty() ? std::string{} : entry->Texts().front().GetText(),
                 static_cast<std::uint32_t>(CEnterpriseProxyDatabase::ReadNumber(entry->FindAttribute("uid", false))),
                 stamp != nullptr ? stamp->GetInt64() : 0});
        }
    }
    for (const Pending& p : pending) {
        LogPrintf(u"Re-send status for message id [%S]\n", p.id.c_str());
        if (p.text.empty())
            continue;
        // The user id and timestamp are those stored with the entry. The workstation number is
        // passed as 0, which leaves the GUID to name the workstation.
        const std::uint32_t result = ResendStatusReply(companyKey, p.uid, 0, p.id, p.text, guid, p.timestamp);
        if (result != 0) {
            LogPrintf(u"Still failed to send status for message id [%S] [%08lX]\n", p.id.c_str(),
                      static_cast<unsigned long>(result));
            // One failure does not end the run: the entry stays marked as unsent and is picked up
            // again by the next call.
            continue;
        }
        LogPrintf(u"Sent status for message id [%S]\n", p.id.c_str());
        m_store->MarkReplySent(p.id);
    }
    return 0;
}

// Lays out the clear record: four numbers at 0 to 15, the length of the later part at 149, and the
// header from 153. Bytes 16 to 148 stay zero here; SendStatusReply hands the area from 16 on to
// EncryptStatusRecord.
std::vector<std::uint8_t> BuildStatusRecord(std::uint32_t replyStatus, std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> data)
{
    const std::size_t n = data.size();
    std::vector<std::uint8_t> record(n + kStatusRecordFixed);
    putLe32(record.data(), kStatusRecordMagic);
    putLe32(record.data() + 4, 0x00010000);
    // This is the size of the whole record, fixed part and data together, while the number at 149
    // counts only the header and the data.
    putLe32(record.data() + 8, static_cast<std::uint32_t>(record.size()));
    putLe32(record.data() + 12, replyStatus);
    putLe32(record.data() + 149, static_cast<std::uint32_t>(n + kReplyHeaderSize));
    std::memcpy(record.data() + 153, header.data(), std::min(header.size(), kReplyHeaderSize));
    // Bytes 233 to 236 belong to the header copied above and are overwritten with the data's
    // length, so the header has to go in first. For 100 bytes of data they read 64 00 00 00, and
    // the data fills 237 to 336. Without data the header stays whole.
    if (n != 0) {
        // The data's first byte takes the place of the header's last one.
        putLe32(record.data() + 233, static_cast<std::uint32_t>(n));
        std::memcpy(record.data() + 237, data.data(), n);
    }
    return record;
}

// Builds, encrypts and stores the reply before it is sent, so a failed request leaves an entry
// that ResendPendingStatusReplies can find. Only after the request succeeds is the entry marked as
// sent, the callback called and, if asked for, the update marked complete.
std::uint32_t CZXPEnterpriseProxyManager::SendStatusReply(
    std::string_view companyKey, std::uint32_t userId, std::uint32_t workstationNumber, std::string_view messageId,
    std::uint32_t replyStatus, std::span<const std::uint8_t> header, std::span<const std::uint8_t> data,
    const WorkstationGuid* guid, EPMCallback callback, void* context, std::string* reply, bool markComplete)
{
    if (companyKey.size() > kMaxCompanyKey || messageId.size() > kMessageIdLength)
        return kEsTooLong;
    // With the full header present, the reads at 40 and 44 below stay inside it.
    if (header.size() < kReplyHeaderSize)
        return kEsFailed;
    std::vector<std::uint8_t> record = BuildStatusRecord(replyStatus, header, data);
    const std::int64_t now = GetUnixTime();
    // Taken from the caller's header, as the record's own copy is about to be encrypted. They are
    // stored beside the text as plain numbers.
    const std::uint32_t command = loadLe32(header.data() + 40);
    const std::uint32_t result = loadLe32(header.data() + 44);
    // An enrolment reply carries the workstation key, which only the service holds: the service
    // puts it in and encrypts the record.
    const bool enrolment = data.size() >= 4 && (loadLe32(data.data()) == kEnrolmentReplyMagic ||
                                                loadLe32(data.data()) == kEnrolmentShortMagic);
    // Everything from 153 on is encrypted in place, while the numbers before 16 and the length at
    // 149 lie outside that part. An enrolment reply takes the ordinary way too when no sealer is
    // set.
    std::uint32_t status = enrolment && m_enrolmentSealer
                               ? m_enrolmentSealer(record, messageId)
                               : EncryptStatusRecord(std::span(record.data() + 153, record.size() - 153), messageId,
                                                     std::span(record.data() + 16, 4 + kStatusKeyBlockArea));
    if (status != kEsOk)
        return status;
    SecureBuffer base64;
    std::size_t length = 0;
    if (maf::Base64EncodeAlloc(record, base64, length) != maf::kBase64Ok)
        return kEsFailed;
    const std::string text(reinterpret_cast<const char*>(base64.data()), length);

    LogPrintf(u"Storing Status before trying to send for msg id %S\n", std::string(messageId).c_str());
    // The 0 after the text marks the reply as not yet sent; RecordStatusReplySent writes the same
    // entry again with 1.
    m_store->SetStatusReply(messageId, command, 0, now, result, text, 0, userId);
    LogPrintf(u"Sending Status to server\n");
    status = SendRequest(kEndpointSendStatus,
                         StatusBody(companyKey, userId, guid, workstationNumber, messageId, text, now), nullptr);
    if (status != 0) {
        LogPrintf(u"Failed to send status for msg id %S : 0x%08X\n", std::string(messageId).c_str(), status);
        return status;
    }
    LogPrintf(u"Send Status completed successfully\n");
    if (reply != nullptr)
        *reply = text;
    // This item lives on the stack and is not queued. It only carries the values to
    // RecordStatusReplySent, so a callback must not keep the notice's item pointer after it
    // returns.
    CEnterpriseProxyWorkItem item;
    item.id = NewItemId();
    item.kind = 6;
    item.manager = this;
    item.callback = callback;
    item.context = context;
    item.statusText = text;
    item.replyResult = result;
    item.replyCommand = command;
    item.companyKey = companyKey;
    item.SetMessageId(messageId);
    item.userId = userId;
    item.workstationNumber = workstationNumber;
    // The GUID is used only when there is no workstation number; with both given, the number wins.
    if (guid != nullptr && workstationNumber == 0) {
        item.guid = *guid;
        item.flags |= CEnterpriseProxyWorkItem::kGuidValid;
    }
    if (markComplete)
        item.flags |= CEnterpriseProxyWorkItem::kMarkComplete;
    item.flags |= CEnterpriseProxyWorkItem::kRequestItem;
    RecordStatusReplySent(item);
    if (markComplete) {
        LogPrintf(u"MarkedUpdateAsDone : %S - %S - %08X\n", MaskedCompanyKey(companyKey).c_str(),
                  std::string(messageId).c_str(), result);
        MarkUpdateAsComplete(companyKey, messageId);
    }
    return 0;
}

// Turns the stored entry into a sent one with a fresh time, then tells the callback. The
// callback's return value is not used, since the reply is already out.
std::uint32_t CZXPEnterpriseProxyManager::RecordStatusReplySent(CEnterpriseProxyWorkItem& item)
{
    m_store->SetStatusReply(item.messageId, item.replyCommand,
                            (item.flags & CEnterpriseProxyWorkItem::kMarkComplete) ? 1 : 0, GetUnixTime(),
                            item.replyResult, item.statusText, 1, item.userId);
    if (item.callback != nullptr) {
        CEnterpriseProxyCallbackItem notice;
        notice.itemId = item.id;
        notice.context = item.context;
        notice.kind = 6;
        notice.index = 1;
        notice.count = 1;
        notice.result = item.replyResult;
        notice.messageId = item.messageId;
        notice.item = &item;
        item.callback(notice);
    }
    // Cleared only after the callback, which can still read the text through the notice's item.
    item.statusText.clear();
    return 0;
}

} // namespace zxp::enterprise
