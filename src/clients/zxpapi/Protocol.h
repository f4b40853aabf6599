#pragma once
// The agent's protocol: length-prefixed frames on a local stream socket in the session runtime
// folder. A request is (u16 operation, u16 0, fields); a reply is (u32 code, u32 extended code,
// fields); all numbers little-endian. A connection that asked for events receives, after its
// reply, nothing but event frames (u32 serial, u32 event code). Frames may carry digests and
// plaintext, so every buffer is wiped when dropped.
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/TransferSeal.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zxp::zxpapi::protocol {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxChunk = 1u << 20; // bytes of one encryption request
inline constexpr std::size_t kMaxFrame = kMaxChunk + 256;
inline constexpr std::uint32_t kTokenTypeKeyFile = 4;

inline constexpr std::string_view kSocketName = "zxptokend.sock";
inline constexpr std::string_view kLockName = "zxptokend.lock";
inline constexpr std::string_view kAgentProgram = "zxptokend";

enum class Op : std::uint16_t
{
    Hello = 1,     // u32 version → u32 version
    Subscribe = 2, // → then event frames
    Shutdown = 3,
    FindFirst = 10,      // → u32 serial
    FindNext = 11,       // u32 serial → u32 serial
    TokenInfo = 12,      // u32 serial → TokenInfo
    TokenDetails = 13,   // u32 serial → TokenDetails (logged in)
    Slots = 14,          // u32 serial → SlotTable (logged in)
    Login = 20,          // u32 serial, 20 digest
    Logout = 21,         // u32 serial
    ChangePassword = 22, // u32 serial, 20 old, 20 new
    RenameToken = 23,    // u32 serial, name
    SetUp = 24,          // u32 serial, 20 digest: a blank key-file gets its first password
    CheckPassword = 25,  // u32 serial, 20 digest: the password proved, no login, no event
    Configure = 26,      // u32 serial, 20 digest, name: SetUp with a name, then Login
    Enable = 30,
    Disable = 31,            // u16 length, UTF-8 path (empty: the attached default)
    CreateBlank = 32,        // a blank key-file where none is, then attached
    CreateKey = 40,          // u32 serial, u8 slot, u32 algorithm, u8 makeDefault, name → name, u32 keyId, u16 subId
    DeleteKey = 41,          // u32 serial, u32 keyId, u16 subId
    RenameKey = 42,          // u32 serial, u8 slot, name
    SetDefaultKey = 43,      // u32 serial, u8 slot
    MakeKeyPair = 44,        // u32 serial: the RSA pair, unless there is one
    TransferPublicKey = 45,  // u32 serial → 32 X25519 public key (the pair made on first use)
    SealForTransfer = 46,    // u32 serial, u8 slot, u32 target serial, 32 public key → SealedTransfer
    ImportTransfer = 47,     // u32 serial, SealedTransfer, name, u32 group code → u8 slot, u8 added
    Encrypt = 50,            // u32 serial, u32 keyId, u16 subId, 20 iv, u64 offset, u32 length, data → data
    AcquireKeyContext = 51,  // u32 serial, u16 slot (0xFFFF: passphrase), 20 digest → u64 context
    ReleaseKeyContext = 52,  // u32 serial, u64 context
    EncryptWithContext = 53, // u32 serial, u64 context, 20 iv, u64 offset, u32 length, data → data
    UpdateKeyFile = 60,      // virtual token record, key-file data (see VirtualTokenRecord.h)
    UnwrapBlock = 63,        // u32 serial, 128 block → 128 block: PKCS #1 v1.5 under the key-file's pair
    KeyFileChanged = 64,     // u32 serial: the key-file's holders are told to read it again
};

// Fixed part of an Encrypt request after the op word, and of its reply.
inline constexpr std::size_t kEncryptFixed = 2 + 2 + 4 + 4 + 2 + 20 + 8 + 4;
inline constexpr std::size_t kReplyFixed = 8;

// The serial a root peer names in its Encrypt: whichever key-file the agent holds. Root knows the
// account whose agent it reached, not that account's key-file.
inline constexpr std::uint32_t kAttachedToken = 0;

// Bytes on their way to or from the socket. Wiped when dropped or cleared.
class Message
{
public:
    Message() = default;
    ~Message() { wipe(); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    std::vector<std::uint8_t>& bytes() { return m_bytes; }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    void wipe();

    Message& u8(std::uint8_t v);
    Message& u16(std::uint16_t v);
    Message& u32(std::uint32_t v);
    Message& u64(std::uint64_t v);
    Message& raw(const void* p, std::size_t n);
    Message& name(const keyfile::Name& n);
    Message& op(Op o) { return u16(static_cast<std::uint16_t>(o)).u16(0); }
    Message& status(Status s) { return u32(s.code).u32(s.extended); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Bounds-checked reads; a read past the end marks the reader failed and yields zeros.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> data) : m_data(data) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    const std::uint8_t* raw(std::size_t n); // nullptr when short
    keyfile::Name name();
    Status status()
    {
        Status s;
        s.code = u32();
        s.extended = u32();
        return s;
    }

    bool ok() const { return m_ok; }
    bool atEnd() const { return m_ok && m_pos == m_data.size(); }
    std::size_t remaining() const { return m_data.size() - m_pos; }

private:
    std::span<const std::uint8_t> m_data;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// Frame I/O on a blocking socket. SIGPIPE is never raised.
bool writeFrame(int fd, std::span<const std::uint8_t> payload);
// A frame made of a head and a tail that stays where it is (bulk data is never copied).
bool writeFrame(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
bool readExact(int fd, void* buf, std::size_t n);
enum class ReadResult
{
    Ok,
    Closed,
    Failed,
};
ReadResult readFrame(int fd, Message& out, std::size_t maxSize = kMaxFrame);

// The head of an Encrypt request for `length` bytes that follow it.
void putEncryptHead(Message& m, std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId,
                    const std::uint8_t* iv, std::uint64_t offset, std::size_t length);

// One transform request (`head` followed by `len` bytes of `in`) and its reply, the data read into
// `out` (which may be `in`). Done: `status` is the agent's answer and the connection may be used
// again; Lost: the connection failed before an answer; Garbled: the answer was out of step.
enum class Exchange
{
    Done,
    Lost,
    Garbled,
};
Exchange exchangeTransform(int fd, std::span<const std::uint8_t> head, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t len, Status& status);

// The peer's credentials as the kernel saw them at connect time.
std::optional<std::uint32_t> peerUid(int fd);
// Only a process of the same user may talk to the agent, and the agent must be the user's own.
bool samePeerUser(int fd);

std::filesystem::path socketPath();
// A connection to the running agent that has answered Hello, or -1 with errno's reason in `error`
// (EACCES when the agent is not the user's own). Never starts an agent.
int connectAgentSocket(int& error);
// The same for the agent listening at `socket`, which must run as `agentUid`. A non-zero `timeout`
// bounds every send and receive on the connection, Hello's included.
int connectAgentAt(const std::filesystem::path& socket, std::uint32_t agentUid, std::chrono::milliseconds timeout,
                   int& error);
std::filesystem::path lockPath();

// What TokenInfo answers; none of it needs the password.
struct TokenInfo
{
    std::uint32_t setup = code::Ok; // Ok, or NotSetUp
    bool loggedIn = false;
    std::uint32_t unlocked = code::Ok; // Ok, LockedByFailures or TimeLocked
    keyfile::Name name{};
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
};
void put(Message& m, const TokenInfo& t);
TokenInfo getTokenInfo(Reader& r);

struct TokenDetails
{
    std::array<std::uint32_t, 3> policy{};
    std::uint32_t passwordStrength = 0, passwordOptions = 0, passwordAgeLimitDays = 0;
    std::uint64_t lastPasswordChange = 0;
    std::uint32_t permissions = 0;
};
void put(Message& m, const TokenDetails& d);
TokenDetails getTokenDetails(Reader& r);

struct SlotInfo
{
    bool used = false;
    std::uint8_t algorithm = 0;
    std::uint16_t keySubId = 0;
    std::uint32_t keyId = 0, keyLength = 0, terminator = 0, groupCode = 0, extraWord = 0;
    keyfile::Name name{};
};
struct SlotTable
{
    std::uint8_t defaultSlot = 0;
    std::vector<SlotInfo> slots; // slot n is slots[n - 1]

    unsigned find(std::uint32_t keyId, std::uint16_t keySubId) const;
    const SlotInfo* slot(unsigned n) const { return n >= 1 && n <= slots.size() ? &slots[n - 1] : nullptr; }
};
void put(Message& m, const SlotTable& t);
std::optional<SlotTable> getSlotTable(Reader& r);

// A sealed key on the wire: u32 target serial, u32 algorithm, u32 key length, u32 key id, u16 sub-id,
// 32 ephemeral public key, 12 nonce, 32 ciphertext, 16 tag.
void put(Message& m, const transfer::KeyDescription& d, const transfer::SealedKey& k);
bool getSealed(Reader& r, transfer::KeyDescription& d, transfer::SealedKey& k);

} // namespace zxp::zxpapi::protocol
