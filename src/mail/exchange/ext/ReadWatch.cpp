/*
 * Keeps a message's stored compressed RTF body while its decrypted form is in the store, and
 * writes it back when the watch ends. The entry id has to be set before the snapshot is kept and
 * before watching starts, since both the pending record and the advise call depend on it.
 * Notifications reach onNotify through the sink, which reopens a moved message or gives up a
 * deleted one. Records left on disk are read by RestorePendingMessages, which writes bodies back
 * with the same putBack as the destructor's restore.
 */
#include "mail/exchange/ext/ReadWatch.h"

#include "base/ByteOrder.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/host/MaildirName.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"

#include <array>
#include <system_error>

namespace zxp::exch {

namespace fs = std::filesystem;
using mail::S_OK;
using mail::succeeded;
using mail::mapi::MapiNotification;

namespace {

constexpr std::string_view kRecordMagic = "ZXPRESTORE1";
constexpr std::size_t kMaxRecord = 64u << 20;

// Layout: the 11 bytes of magic, then entry id and snapshot, each behind a four-byte little-endian
// length. An id of 20 bytes and a snapshot of 100 make 11 + 4 + 20 + 4 + 100 = 139 bytes.
// decodeRecord must change together with it.
std::vector<std::uint8_t> encodeRecord(const std::vector<std::uint8_t>& entryId, const std::vector<std::uint8_t>& snap)
{
    std::vector<std::uint8_t> out(kRecordMagic.begin(), kRecordMagic.end());
    for (const auto* part : {&entryId, &snap}) {
        std::uint8_t length[4];
        storeLe32(length, static_cast<std::uint32_t>(part->size()));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

bool decodeRecord(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& entryId,
                  std::vector<std::uint8_t>& snap)
{
    if (bytes.size() < kRecordMagic.size() || !std::equal(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin()))
        return false;
    std::size_t at = kRecordMagic.size();
    for (auto* part : {&entryId, &snap}) {
        // at never passes the size, so the subtraction can't wrap. Comparing a length with what
        // remains, instead of adding it to at first, keeps a huge length from overflowing.
        if (bytes.size() - at < 4)
            return false;
        const std::uint32_t length = loadLe32(bytes.data() + at);
        at += 4;
        if (bytes.size() - at < length)
            return false;
        part->assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    // Trailing bytes or an empty entry id make the record invalid; an empty snapshot is accepted.
    return at == bytes.size() && !entryId.empty();
}

// The snapshot written back into the message, its body representations made again from it, saved.
bool putBack(MapiMessage* message, const std::vector<std::uint8_t>& snapshot)
{
    mail::om::ComPtr<mail::mapi::IStream> stream;
    if (!succeeded(message->OpenProperty(mail::PR_RTF_COMPRESSED, mail::mapi::IID_IStream,
                                         mail::mapi::MAPI_CREATE | mail::mapi::MAPI_MODIFY, stream.put())))
        return false;
    if (!RewriteStream(stream.get(), std::string_view(reinterpret_cast<const char*>(snapshot.data()), snapshot.size())))
        return false;
    // The order matters: the sync derives the other body forms from the RTF just written, and the
    // save makes them permanent. If the sync fails, nothing is saved.
    return succeeded(message->Sync(mail::mapi::RTF_SYNC_RTF_CHANGED, nullptr)) &&
           succeeded(message->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE));
}

// The message an entry id named, or the one with its unique name in another folder now.
mail::om::ComPtr<MapiMessage> openFollowing(MapiSession* session, const std::vector<std::uint8_t>& entryId)
{
    mail::om::ComPtr<MapiMessage> message;
    if (session->OpenEntry(entryId, message.put()) == S_OK)
        return message;
    // The id no longer opens, so the unique name inside it is looked for in each folder in turn. A
    // folder where the name is found but the message doesn't open doesn't end the search.
    const auto parsed = mail::parseEntryId(entryId);
    if (!parsed)
        return {};
    const mail::MaildirStore& store = session->application()->store();
    for (const std::string& folder : store.folders()) {
        mail::MessageRef ref;
        if (store.find(folder, parsed->unique, ref) == S_OK && session->OpenEntry(ref.entryId(), message.put()) == S_OK)
            return message;
    }
    return {};
}

} // namespace

// Reference counted apart from the watch, because the session may hold it for longer. After detach
// its pointer is null and late notifications go nowhere.
class ReadWatch::Sink final : public mail::om::RefCounted<mail::mapi::IMAPIAdviseSink>
{
public:
    explicit Sink(ReadWatch* watch) : m_watch(watch) {}
    HRESULT QueryInterface(const mail::om::Guid& iid, void** out) override
    {
        return mail::om::queryUnknownOnly(this, iid, out);
    }
    std::uint32_t OnNotify(const std::vector<MapiNotification>& notifications) override
    {
        if (m_watch != nullptr && !notifications.empty())
            m_watch->onNotify(notifications.front());
        return 0;
    }
    void detach() { m_watch = nullptr; }

private:
    ReadWatch* m_watch;
};

// An empty path means the folder can't be used; callers then write or restore no records.
// Owner-only permissions are set again on every call, also for folders that already exist.
fs::path PendingRestoreFolder()
{
    std::error_code ec;
    const fs::path user = platform::ensurePlace(platform::Place::UserState, ec);
    if (ec)
        return {};
    const fs::path folder = user / "mail" / "pending";
    fs::create_directories(folder, ec);
    fs::permissions(user / "mail", fs::perms::owner_all, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
    return ec ? fs::path() : folder;
}

ReadWatch::ReadWatch(MapiSession* session, MapiMessage* message)
{
    // Both pointers must be non-null. The added references keep session and message alive until
    // the destructor has restored the body.
    session->AddRef();
    m_session = mail::om::ComPtr<MapiSession>(session);
    message->AddRef();
    m_message = mail::om::ComPtr<MapiMessage>(message);
}

ReadWatch::~ReadWatch()
{
    // Detached first, so that saving in restore can't call back into an object being destroyed.
    // The watch's own reference to the sink goes last, after Unadvise.
    if (m_sink != nullptr)
        m_sink->detach();
    restore();
    (void)watch(false);
    if (m_sink != nullptr)
        m_sink->Release();
}

HRESULT ReadWatch::keepSnapshot(std::vector<std::uint8_t> snapshot)
{
    // A second snapshot is refused, as it might be taken from the decrypted body and replace the
    // original.
    if (m_snapshot)
        return E_FAIL;
    m_snapshot = std::move(snapshot);
    // Writes nothing while the entry id is empty. S_OK says that the snapshot is held in memory,
    // not that a record reached the disk.
    writePending();
    return S_OK;
}

void ReadWatch::dropSnapshot()
{
    m_snapshot.reset();
    removePending();
}

HRESULT ReadWatch::setEntryId(std::vector<std::uint8_t> entryId)
{
    if (entryId.empty())
        return E_INVALIDARG;
    m_entryId = std::move(entryId);
    return S_OK;
}

HRESULT ReadWatch::watch(bool on)
{
    if (!on) {
        if (m_connection == 0)
            return E_FAIL;
        (void)m_session->Unadvise(m_connection);
        m_connection = 0;
        return S_OK;
    }
    if (!m_message || m_entryId.empty() || m_connection != 0)
        return E_FAIL;
    // Made once and used again when a move ends one connection and starts another.
    if (m_sink == nullptr)
        m_sink = new Sink(this);
    return m_session->Advise(m_entryId, mail::mapi::fnevObjectDeleted | mail::mapi::fnevObjectMoved, m_sink,
                             &m_connection);
}

void ReadWatch::onNotify(const MapiNotification& n)
{
    if ((n.eventType & (mail::mapi::fnevObjectDeleted | mail::mapi::fnevObjectMoved)) == 0)
        return;
    // The old object is let go in both cases: after a move it is opened again under the new id,
    // after a deletion restore finds no message and writes nothing.
    m_message = {};
    if ((n.eventType & mail::mapi::fnevObjectMoved) != 0) {
        (void)m_session->OpenEntry(n.entryId, m_message.put());
        // Watch the message where it is now, and let a restore after a crash find it there.
        m_entryId = n.entryId;
        (void)watch(false);
        (void)watch(true);
        if (m_snapshot)
            writePending();
        return;
    }
    // Deleted: nothing is written back, nothing is left to restore.
    (void)watch(false);
    m_snapshot.reset();
    removePending();
}

void ReadWatch::restore()
{
    if (m_message && m_snapshot) {
        // The record goes only after a successful write-back; otherwise it stays for
        // RestorePendingMessages to try at a later load.
        if (putBack(m_message.get(), *m_snapshot))
            removePending();
    }
    m_snapshot.reset();
}

void ReadWatch::writePending()
{
    const std::vector<std::uint8_t>& id = m_entryId;
    if (id.empty() || !m_snapshot)
        return;
    // The name is chosen once, 12 random bytes as 24 hex digits, so a rewrite after a move
    // replaces the same file.
    if (m_pending.empty()) {
        const fs::path folder = PendingRestoreFolder();
        std::array<std::uint8_t, 12> random{};
        if (folder.empty() || FillRandom(random) != 0)
            return;
        m_pending = folder / (mail::hexFromBin(std::vector<std::uint8_t>(random.begin(), random.end())) + ".restore");
    }
    AtomicFileWriter writer;
    const std::vector<std::uint8_t> record = encodeRecord(id, *m_snapshot);
    // Each step returns a true value on failure, which stops the chain and forgets the path.
    if (writer.open(m_pending) || writer.write(record) || writer.commit())
        m_pending.clear();
}

void ReadWatch::removePending()
{
    if (m_pending.empty())
        return;
    std::error_code ec;
    fs::remove(m_pending, ec);
    m_pending.clear();
}

std::size_t RestorePendingMessages(MapiSession* session)
{
    std::size_t restored = 0;
    const fs::path folder = PendingRestoreFolder();
    std::error_code ec;
    if (session == nullptr || folder.empty())
        return 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        // is_regular_file follows links, so symlinks need a test of their own to be passed over.
        if (entry.path().extension() != ".restore" || !entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        std::vector<std::uint8_t> bytes, entryId, snapshot;
        // A record that can't be read or decoded is removed, so it isn't tried again at each load.
        if (readWholeFile(entry.path(), kMaxRecord, bytes, false) || !decodeRecord(bytes, entryId, snapshot)) {
            fs::remove(entry.path(), ec);
            continue;
        }
        mail::om::ComPtr<MapiMessage> message = openFollowing(session, entryId);
        if (!message) {
            fs::remove(entry.path(), ec); // the message is gone: nothing to put back
            continue;
        }
        // On failure the record is kept for another try and not counted.
        if (putBack(message.get(), snapshot)) {
            fs::remove(entry.path(), ec);
            ++restored;
        }
    }
    return restored;
}

} // namespace zxp::exch
