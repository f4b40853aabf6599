#pragma once
// The read watch: while a read window shows a message decrypted in the store, it keeps the body
// snapshot as stored and writes it back when it goes, following the message through moves (its
// advise sink) and letting go when the message is deleted. Before any plaintext is written it
// leaves a pending-restore record (the entry id and the snapshot, 0600, under
// <user state>/mail/pending/), removed when it restores or drops the snapshot, so that a host that
// died in between has its messages put back when the extension loads next.
#include "mail/host/mapi/MapiMessage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zxp::exch {

using mail::HRESULT;
using mail::mapi::MapiMessage;
using mail::mapi::MapiSession;

class ReadWatch
{
public:
    ReadWatch(MapiSession* session, MapiMessage* message);
    // Restores a snapshot still kept, stops watching.
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Keeps the snapshot (once) and writes the pending-restore record.
    HRESULT keepSnapshot(std::vector<std::uint8_t> snapshot);
    // Forgets the saved snapshot: the decrypted text stays in the store.
    void dropSnapshot();
    HRESULT setEntryId(std::vector<std::uint8_t> entryId);
    // Starts (E_FAIL when already watching or nothing to watch) or stops watching.
    HRESULT watch(bool on);
    bool watching() const { return m_connection != 0; }
    MapiMessage* message() const { return m_message.get(); }

private:
    class Sink;
    friend class Sink;
    void onNotify(const mail::mapi::MapiNotification& n);
    void restore();
    void writePending();
    void removePending();

    mail::om::ComPtr<MapiSession> m_session;
    mail::om::ComPtr<MapiMessage> m_message; // none once the message was deleted
    std::optional<std::vector<std::uint8_t>> m_snapshot;
    std::vector<std::uint8_t> m_entryId;
    std::uint32_t m_connection = 0;
    Sink* m_sink = nullptr;
    std::filesystem::path m_pending;
};

// The folder of pending-restore records.
std::filesystem::path PendingRestoreFolder();
// Puts back every message a pending record names (found again after a move by its unique name;
// a record whose message is gone is dropped); the number restored.
std::size_t RestorePendingMessages(MapiSession* session);

} // namespace zxp::exch
