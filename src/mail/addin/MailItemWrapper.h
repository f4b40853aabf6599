#pragma once
// One mail item the add-in follows: its events, automatic and manual decryption, and putting the
// armoured body back so the store never receives plaintext unless the user chose "Save Decrypted".
#include "mail/addin/AddinIds.h"
#include "mail/host/om/ObjectModel.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace zxp::mail::addin {

class CCOMConnect;

// Results of DecryptItem besides 0 and a failing status.
inline constexpr std::int32_t kDecryptShownAsPlain = -1;
inline constexpr std::uint32_t kDecryptBusy = 170;
inline constexpr std::uint32_t kNotMailItem = 87;
inline constexpr std::uint32_t kBodyUnreadable = 13;

// Whether the body holds an armoured block; its passphrase flag.
bool IsBodyEncrypted(om::_MailItem* item, bool* passphrase = nullptr);
// The message editor format (0x59090003); 0 when the item has none.
std::int32_t GetMessageEditorFormat(om::_MailItem* item);
void SetMessageEditorFormatPlain(om::_MailItem* item);
// Two references to the same item: the same object, or equal EntryIDs that are both non-empty (an
// unsaved item has none and equals no other).
bool sameItem(om::_MailItem* a, om::_MailItem* b);

class MailItemWrapper
{
public:
    enum Event : std::size_t
    {
        EvRead,
        EvWrite,
        EvOpen,
        EvClose,
        EvUnload,
        kEventCount,
    };

    MailItemWrapper(CCOMConnect* connection, om::_MailItem* item, bool suppressReading);
    ~MailItemWrapper();
    MailItemWrapper(const MailItemWrapper&) = delete;
    MailItemWrapper& operator=(const MailItemWrapper&) = delete;

    om::_MailItem* item() const { return m_item; }
    // 0, kDecryptShownAsPlain, kDecryptBusy, kNotMailItem, kBodyUnreadable or the failing status.
    std::int64_t DecryptItem(bool automatic, bool silent);
    bool QueryEncryption(bool* passphrase, bool refresh);
    bool IsPlainTextConverted();
    void RestoreEncryptedItem();

    bool handled() const { return m_handled; }
    bool autoDecrypted() const { return m_autoDecrypted; }
    bool isOpen() const { return m_isOpen; }
    bool writeBlocked() const { return m_writeBlocked; }
    std::uint32_t cookie(Event e) const { return m_cookies[e]; }
    // The encrypt-on-send policy default is applied to an item once; the user's toggle then holds.
    bool takePolicyDefault() { return !std::exchange(m_policyDefaultApplied, true); }

    void OnRead();
    void OnWrite(bool& cancel);
    void OnOpen();
    void OnClose();
    void OnUnload();

private:
    class Sink;
    void advise(Event e);
    void unadvise(Event e);

    CCOMConnect* m_connection;
    om::_MailItem* m_item; // AddRef'd
    std::array<std::uint32_t, kEventCount> m_cookies{};
    std::array<std::unique_ptr<Sink>, kEventCount> m_sinks;
    bool m_handled = false;
    bool m_writeBlocked = false;
    bool m_encryptionKnown = false;
    bool m_bodyEncrypted = false;
    bool m_passphrase = false;
    bool m_autoDecrypted = false;
    bool m_manuallyDecrypted = false;
    bool m_isOpen = false;
    bool m_closing = false;
    bool m_policyDefaultApplied = false;
    std::u16string m_savedEncryptedBody;
    // The attachments as received, kept while an expanded bundle stands in for them.
    std::filesystem::path m_savedAttachments;
};

} // namespace zxp::mail::addin
