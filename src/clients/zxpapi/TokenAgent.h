#pragma once
// The agent's state: the attached key-file token, its login, the opened body and the key
// schedules. All of it lives in the agent process; clients get results, never key material.
// Every operation may be called from any thread.
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Lockout.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/TransferSeal.h"
#include "clients/zxpapi/Transforms.h"
#include "platform/file/AtomicFile.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace zxp::zxpapi {

// Receives token events in the order the state changed. Called with the agent's lock held: it
// must only queue.
class EventSink
{
public:
    virtual ~EventSink() = default;
    virtual void tokenEvent(std::uint32_t serial, std::uint32_t event) = 0;
};

class TokenAgent
{
public:
    struct Options
    {
        LockoutPolicy lockout;
        std::optional<std::filesystem::path> lockoutFolder; // persisted counts; the agent sets it as root
        Lockout::Clock clock;                               // tests only
        Lockout::BootId bootId;                             // tests only
        std::function<std::filesystem::path()> keyFilePath; // default: the token store location
    };

    TokenAgent(Options options, EventSink& events);
    ~TokenAgent();
    TokenAgent(const TokenAgent&) = delete;
    TokenAgent& operator=(const TokenAgent&) = delete;

    Status enable();
    // Writes a blank key-file at the key-file location and attaches it; never over a file that is
    // there already (Refused, AlreadyExists).
    Status createBlank();
    Status disable(const std::optional<std::filesystem::path>& path);

    Status findFirst(std::uint32_t& serial);
    Status findNext(std::uint32_t& serial);
    Status tokenInfo(std::uint32_t serial, protocol::TokenInfo& info);
    Status tokenDetails(std::uint32_t serial, protocol::TokenDetails& details);
    Status slots(std::uint32_t serial, protocol::SlotTable& table);

    Status login(std::uint32_t serial, DigestView digest);
    // Proves the password without logging in and without events: a tool asks before it replaces
    // the key-file. A wrong digest counts towards the lock-out as a failed login does.
    Status checkPassword(std::uint32_t serial, DigestView digest);
    Status logout(std::uint32_t serial);
    Status changePassword(std::uint32_t serial, DigestView oldDigest, DigestView newDigest);
    // Gives the attached blank key-file its first password and an empty body. A configured key-file
    // is never written over (Refused, AlreadyExists). Not a login.
    // `name`, when given and not empty, becomes the key-file's name in the same write.
    Status setUp(std::uint32_t serial, DigestView digest, const std::optional<keyfile::Name>& name = std::nullopt);
    // Makes the key-file's RSA pair unless it has one (logged in).
    Status generateKeyPair(std::uint32_t serial);
    Status renameToken(std::uint32_t serial, const keyfile::Name& name);

    Status createKey(std::uint32_t serial, unsigned slot, std::uint32_t algorithm, bool makeDefault,
                     keyfile::Name& name, std::uint32_t& keyId, std::uint16_t& keySubId);
    Status deleteKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId);
    Status renameKey(std::uint32_t serial, unsigned slot, const keyfile::Name& name);
    Status setDefaultKey(std::uint32_t serial, unsigned slot);

    // Key transfers. The key-file's X25519 public key, its pair made on first use (logged in).
    Status transferPublicKey(std::uint32_t serial, transfer::PublicKey& out);
    // Seals the key of `slot` for the key-file `targetSerial` whose public key is `recipient`;
    // `description` comes back filled with what the seal binds.
    Status sealForTransfer(std::uint32_t serial, unsigned slot, std::uint32_t targetSerial,
                           const transfer::PublicKey& recipient, transfer::KeyDescription& description,
                           transfer::SealedKey& out);
    // Unwraps a transferred key into a free slot. Refused when it is addressed to another key-file,
    // when it does not unwrap, and when the key-file holds that key id and sub-id with other
    // material; the same key again is a success that changes nothing (`added` false).
    Status importTransferred(std::uint32_t serial, const transfer::KeyDescription& description,
                             const keyfile::Name& name, std::uint32_t groupCode, const transfer::SealedKey& sealed,
                             unsigned& slot, bool& added);

    // Transforms `data` in place with the key's keystream.
    Status encrypt(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, IvView iv, std::uint64_t offset,
                   std::uint8_t* data, std::size_t len);

    // Key contexts: a handle (random, never 0) for one key of the logged-in token, by zero-based
    // slot, or for a passphrase digest (slot kPassphraseSlot). They live here and end at release,
    // logout or detach; a client never holds key material.
    static constexpr unsigned kPassphraseSlot = 0xFFFF;
    Status acquireKeyContext(std::uint32_t serial, unsigned slot, const std::optional<Digest>& passphrase,
                             std::uint64_t& context);
    Status releaseKeyContext(std::uint32_t serial, std::uint64_t context);
    // Transforms `data` in place under the context's key, the vector and the byte offset.
    Status encryptWithContext(std::uint32_t serial, std::uint64_t context, IvView iv, std::uint64_t offset,
                              std::uint8_t* data, std::size_t len);

    // The virtual token device's requests. Installs `data`, a key-file sealed under `first` (the
    // digest the enrolment supplies), as the user's key-file sealed under `second`, the previous
    // one kept as a dated backup; a key-file of lock type I is bound to this machine. Detaches and
    // attaches the token.
    Status installKeyFile(DigestView first, DigestView second, std::span<const std::uint8_t> data);
    // Replaces the keys and policy of the attached, logged-in key-file with `data`, a clear body,
    // under its current password (TokenChanged).
    Status replaceContents(std::span<const std::uint8_t> data);
    // A 128-byte block encrypted for the logged-in key-file's RSA pair (PKCS #1 v1.5), opened in
    // place: the plaintext left-aligned, the rest zero. Nothing is changed when it does not open.
    Status unwrapBlock(std::uint32_t serial, std::span<std::uint8_t, 128> block);
    // The key-file's contents were replaced from outside: TokenChanged for its holders.
    Status announceChange(std::uint32_t serial);

    // Forgets every key and the login, without events (the agent is going away).
    void wipeAll();

private:
    struct Token
    {
        std::filesystem::path path;
        keyfile::Image image;
        std::optional<FileIdentity> identity;
        std::unique_ptr<keyfile::SealKey> sealKey; // while logged in
        std::unique_ptr<keyfile::Body> body;       // while logged in
        std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<const KeyStream>> streams;
        struct KeyContext
        {
            std::shared_ptr<const KeyStream> stream; // a token key: one schedule for every vector
            std::optional<Digest> passphrase;        // a passphrase: a key per vector
            Digest lastIv{};
            std::shared_ptr<const KeyStream> lastStream; // the passphrase key of lastIv
        };
        std::map<std::uint64_t, KeyContext> contexts;

        bool loggedIn() const { return body != nullptr; }
        void forgetKeys();
    };

    Status requireToken(std::uint32_t serial) const;
    Status requireLogin(std::uint32_t serial) const;
    void detach();
    Status loginFailed(std::uint32_t serial);
    // The lock-out and set-up checks before a password is tried; fills `image` with what to try.
    Status beforePasswordTry(std::uint32_t serial, keyfile::Image& image);
    // Tries the digest on the key-file under the lock-out rules; on success `held` holds m_mutex and the
    // opened key and body are the caller's.
    Status tryPassword(std::uint32_t serial, DigestView digest, std::unique_ptr<keyfile::SealKey>& key,
                       std::unique_ptr<keyfile::Body>& body, std::unique_lock<std::mutex>& held);
    Status commit(keyfile::Header header, std::unique_ptr<keyfile::Body> body, std::unique_ptr<keyfile::SealKey> key);
    Status commit(std::unique_ptr<keyfile::Body> body);
    std::unique_ptr<keyfile::Body> copyBody() const;

    Options m_options;
    EventSink& m_events;
    std::mutex m_slow; // one password derivation at a time, so failures are counted in order
    mutable std::mutex m_mutex;
    std::optional<Token> m_token;
    Status m_lastEnable; // why no token is attached, for the logins that ask for one
    Lockout m_lockout;
};

// 100-ns intervals since 1601, as the password's last-change time is kept.
std::uint64_t fileTimeNow();

// This machine's binding value for key-files locked to one workstation (never 0).
std::uint32_t machineBinding();
// Refuses (extended NoKeyFile) a key-file bound to another machine.
Status checkMachineBinding(const keyfile::Header& header);

} // namespace zxp::zxpapi
