/*
 * Serves crypto-core requests for one connection. CryptCoreSession cuts a payload into record,
 * stream offset and inline data; process checks the record and the session state, then passes
 * operations to operate, which either opens a context or looks one up by handle and works on it. A
 * startup has to come before any operation, and an open before any use of its handle. Results
 * travel back as a status in the record plus output bytes, and a failed request carries no output.
 */
#include "clients/cryptcore/CryptCoreEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "clients/cryptcore/CryptCoreSettings.h"
#include "platform/SecureBuffer.h"
#include "platform/sys/Random.h"

namespace zxp::cryptcore {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kDigestSize = 20;
constexpr std::uint32_t kMaxValueLength = 64;

// Fixed when a context is opened and decides which operations it accepts: hash, transform and
// random each refuse a context of another kind as Malformed, while close takes any.
enum class Kind
{
    Keyed,
    Hash,
    Random
};

// counter + blocks, as one 128-bit big-endian number (wrapping, as the counter itself does).
void addToCounter(std::uint8_t counter[kBlockSize], std::uint64_t blocks)
{
    // At most 255 + 255 + 1 = 511, so the carry is never more than 1.
    unsigned carry = 0;
    for (int i = kBlockSize - 1; i >= 0; --i) {
        const unsigned sum = counter[i] + static_cast<unsigned>(blocks & 0xFF) + carry;
        counter[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
        blocks >>= 8;
    }
}

} // namespace

// The state behind one handle. A keyed context uses key and counter, a hash context uses md, and a
// random context needs nothing beyond its kind. The table owns it through a unique_ptr, so erasing
// the entry frees the digest state as well.
struct CryptCoreEngine::Context
{
    explicit Context(Kind k) : kind(k) {}
    ~Context()
    {
        if (md != nullptr)
            EVP_MD_CTX_free(md);
    }
    Kind kind;
    bool limited = false; // a workstation context under the one-record rule
    // Set by the first accepted transform of a limited context and never reset, so a second one is
    // denied.
    bool spent = false;
    SecureBuffer key;
    // The block for stream position 0. It stays as opened: transform works on a copy, so requests
    // may arrive in any order and repeat.
    std::uint8_t counter[kBlockSize] = {};
    EVP_MD_CTX* md = nullptr;

    // Encrypts or decrypts in place from any byte position, keeping no state between calls.
    // Position 35 is 35 / 16 = 2 whole blocks, added to the counter, and 35 % 16 = 3 bytes, run
    // through the cipher and thrown away, so that data begins at keystream byte 35.
    bool transform(std::uint64_t position, std::uint8_t* data, std::size_t length)
    {
        std::uint8_t start[kBlockSize];
        std::memcpy(start, counter, kBlockSize);
        addToCounter(start, position / kBlockSize);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), start) == 1;
        int n = 0;
        if (ok && position % kBlockSize != 0) {
            // The cipher context remembers its place inside a block, so this short update lines up
            // the next one. Encrypting zeros leaves raw keystream in skip, hence the wipe.
            std::uint8_t skip[kBlockSize] = {};
            ok = EVP_EncryptUpdate(ctx, skip, &n, skip, static_cast<int>(position % kBlockSize)) == 1;
            secureWipe(skip, sizeof(skip));
        }
        // Zero bytes are a valid request and succeed without calling the cipher.
        if (ok && length > 0)
            ok = EVP_EncryptUpdate(ctx, data, &n, data, static_cast<int>(length)) == 1;
        EVP_CIPHER_CTX_free(ctx);
        secureWipe(start, sizeof(start));
        return ok;
    }
};

CryptCoreEngine::CryptCoreEngine(CryptCoreCaller caller) : m_caller(caller) {}

void CryptCoreEngine::refuse(const char* what) const
{
    std::fprintf(stderr, "zxpcryptcored: refused uid %u (pid %d) %s\n", static_cast<unsigned>(m_caller.uid),
                 static_cast<int>(m_caller.pid), what);
}
// Defined here because destroying the table needs the complete Context, which the header only
// declares.
CryptCoreEngine::~CryptCoreEngine() = default;

void CryptCoreEngine::process(std::uint32_t code, CryptCoreRequest& record, std::uint64_t streamOffset,
                              std::span<const std::uint8_t> data, std::vector<std::uint8_t>& output)
{
    output.clear();
    const auto& tag = cryptCoreSettings().requestTag;
    std::uint32_t status = codes::Ok;
    // Tag and size are checked before the code, so even a startup or shutdown with a bad record is
    // refused and changes nothing.
    if (!std::equal(tag.begin(), tag.end(), record.begin()) || readU32(record, off::size) != kRequestSize) {
        status = codes::cryptcore::Malformed;
    } else if (code == CC_CODE_STARTUP) {
        // Whatever the sender puts at @16 (its kind, or a FIPS request) is accepted: only approved
        // algorithms are offered anyway.
        m_started = true;
    } else if (code == CC_CODE_SHUTDOWN) {
        // Frees every context of this connection. The next handle and the count of limited
        // workstation opens are kept, so a handle from before the shutdown finds nothing after a
        // new startup, and restarting does not renew the allowance.
        m_contexts.clear();
        m_started = false;
    } else if (code != CC_CODE_OPERATION) {
        status = codes::cryptcore::Unsupported;
    } else if (!m_started) {
        status = codes::cryptcore::NoSession;
    } else {
        status = operate(record, streamOffset, data, output);
    }
    // A step can fail after output was sized or partly filled, as in a transform or a final hash;
    // those bytes must not go back to the sender.
    if (status != codes::Ok)
        output.clear();
    writeU32(record, off::status, status);
}

// Builds a context completely before entering it in the table. Each early return drops the
// unfinished context through its unique_ptr, uses up no handle and leaves the record's handle
// field alone.
std::uint32_t CryptCoreEngine::open(CryptCoreRequest& record, std::span<const std::uint8_t> data)
{
    if (m_contexts.size() >= kMaxContexts)
        return codes::cryptcore::NoRoom;
    std::unique_ptr<Context> context;
    switch (readU32(record, off::kind)) {
    case CC_KIND_KEYED: {
        const std::uint32_t s1 = readU32(record, off::selector1), s2 = readU32(record, off::selector2),
                            s3 = readU32(record, off::selector3);
        const std::uint32_t keyLength = readU32(record, off::keyLength);
        const std::uint32_t valueLength = readU32(record, off::valueLength);
        if (s1 == CC_SELECT_CIPHER && s2 == CC_SELECT_CIPHER && s3 == CC_SELECT_CIPHER) {
            // At least 16 value bytes are needed because that many become the counter; any further
            // ones are accepted but unused. The inline data must be exactly key then value: a
            // 32-byte key and a 32-byte value make 64 bytes, with the counter taken from bytes 32
            // to 47.
            if (keyLength != kKeySize || valueLength < kBlockSize || valueLength > kMaxValueLength ||
                data.size() != std::size_t{keyLength} + valueLength)
                return codes::cryptcore::Malformed;
            context = std::make_unique<Context>(Kind::Keyed);
            context->key = SecureBuffer(data.data(), kKeySize);
            std::memcpy(context->counter, data.data() + keyLength, kBlockSize);
        } else if (s1 == CC_SELECT_WORKSTATION && s2 == CC_SELECT_WORKSTATION && s3 == CC_SELECT_CIPHER) {
            // The pair comes from this side, so a request that brings key or value bytes of its
            // own is rejected rather than having them ignored.
            if (keyLength != 0 || valueLength != 0 || !data.empty())
                return codes::cryptcore::Malformed;
            const bool limited = m_caller.workstation == WorkstationUse::OneRecordPerContext;
            // Counts opens over the life of the connection, not contexts now open: closing one
            // gives nothing back, and the fifth limited open is denied.
            if (limited && m_limitedWorkstationOpens >= kMaxLimitedWorkstationContexts) {
                refuse("another workstation-pair context");
                return codes::cryptcore::Denied;
            }
            // Read at every open, so that a pair the administrator changes applies at once.
            auto pair = loadWorkstationKeyPair();
            if (!pair)
                return codes::cryptcore::CryptoFailed;
            context = std::make_unique<Context>(Kind::Keyed);
            context->limited = limited;
            // Counted only once the pair has loaded, so a failed load does not use up the
            // allowance.
            m_limitedWorkstationOpens += limited ? 1 : 0;
            context->key = std::move(pair->key);
            std::memcpy(context->counter, pair->value.data(), kBlockSize);
        } else if (s1 == CC_SELECT_PASSWORD && s2 == CC_SELECT_PASSWORD && s3 == CC_SELECT_CIPHER) {
            const std::uint32_t ivLength = readU32(record, off::ivLength);
            // The data is digest, salt, IV without gaps. With lengths 20, 16 and 16 it must be 52
            // bytes, the salt starting at 20 and the IV at 36. The lengths are bounded first,
            // which also keeps the casts to int below in range.
            if (keyLength == 0 || keyLength > kMaxValueLength || valueLength == 0 || valueLength > kMaxValueLength ||
                ivLength < kBlockSize || ivLength > kMaxValueLength ||
                data.size() != std::size_t{keyLength} + valueLength + ivLength)
                return codes::cryptcore::Malformed;
            context = std::make_unique<Context>(Kind::Keyed);
            context->key = SecureBuffer(kKeySize);
            if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(data.data()), static_cast<int>(keyLength),
                                  data.data() + keyLength, static_cast<int>(valueLength), kPasswordRounds, EVP_sha1(),
                                  static_cast<int>(kKeySize), context->key.data()) != 1)
                return codes::cryptcore::CryptoFailed;
            std::memcpy(context->counter, data.data() + keyLength + valueLength, kBlockSize);
        } else {
            return codes::cryptcore::Unsupported;
        }
        break;
    }
    case CC_KIND_HASH:
        if (readU32(record, off::selector1) != 1)
            return codes::cryptcore::Unsupported;
        context = std::make_unique<Context>(Kind::Hash);
        context->md = EVP_MD_CTX_new();
        if (context->md == nullptr || EVP_DigestInit_ex(context->md, EVP_sha1(), nullptr) != 1)
            return codes::cryptcore::CryptoFailed;
        break;
    case CC_KIND_RANDOM:
        context = std::make_unique<Context>(Kind::Random);
        break;
    default:
        return codes::cryptcore::Unsupported;
    }
    // Handles start at 1 and go up by one per successful open, so a closed context's number is not
    // given to a later one.
    const std::uint64_t handle = m_nextHandle++;
    m_contexts.emplace(handle, std::move(context));
    writeU64(record, off::handle, handle);
    return codes::Ok;
}

std::uint32_t CryptCoreEngine::operate(CryptCoreRequest& record, std::uint64_t streamOffset,
                                       std::span<const std::uint8_t> data, std::vector<std::uint8_t>& output)
{
    const std::uint32_t operation = readU32(record, off::operation);
    if (operation == CC_OP_OPEN)
        return open(record, data);
    // Unknown operations are turned away before the lookup, so they report Unsupported whatever
    // handle they name.
    if (operation != CC_OP_CLOSE && operation != CC_OP_HASH && operation != CC_OP_TRANSFORM &&
        operation != CC_OP_RANDOM)
        return codes::cryptcore::Unsupported;
    // An unknown or closed handle gives the same status that ccOperate returns for an undelivered
    // request; a sender cannot tell the two apart by it.
    auto it = m_contexts.find(readU64(record, off::handle));
    if (it == m_contexts.end())
        return codes::cryptcore::RequestFailed;
    Context& context = *it->second;
    switch (operation) {
    case CC_OP_CLOSE:
        // Ends the life of the object that context refers to, so nothing may touch it after this.
        m_contexts.erase(it);
        return codes::Ok;
    case CC_OP_HASH: {
        if (context.kind != Kind::Hash)
            return codes::cryptcore::Malformed;
        const std::uint32_t length = readU32(record, off::hashLength);
        // The length field has two meanings. While adding data it must equal the inline byte
        // count; on the final call it is the room in the sender's buffer, at least 20, and no data
        // may come along.
        if (record[off::hashFinal] == 0) {
            if (data.size() != length)
                return codes::cryptcore::Malformed;
            return EVP_DigestUpdate(context.md, data.data(), data.size()) == 1 ? codes::Ok
                                                                               : codes::cryptcore::CryptoFailed;
        }
        if (length < kDigestSize || !data.empty())
            return codes::cryptcore::Malformed;
        output.resize(kDigestSize);
        unsigned n = 0;
        // The context starts afresh, so a caller may hash again with the same handle.
        const bool ok = EVP_DigestFinal_ex(context.md, output.data(), &n) == 1 &&
                        EVP_DigestInit_ex(context.md, EVP_sha1(), nullptr) == 1;
        return ok ? codes::Ok : codes::cryptcore::CryptoFailed;
    }
    case CC_OP_TRANSFORM: {
        if (context.kind != Kind::Keyed || data.size() != readU32(record, off::dataLength))
            return codes::cryptcore::Malformed;
        // The record holds only a 32-bit position, so the sum is formed in 64 bits with the offset
        // of this piece of a split transform.
        const std::uint64_t position = readU32(record, off::position) + streamOffset;
        if (context.limited) {
            // Requires exactly 32 bytes at position 0, so a limited context cannot be used on a
            // split or longer stream.
            if (context.spent || position != 0 || data.size() != kWorkstationRecordSize) {
                refuse("a workstation-pair transform beyond one record");
                return codes::cryptcore::Denied;
            }
            // Spent before the cipher runs, so a failed transform also uses up the context.
            context.spent = true;
        }
        output.assign(data.begin(), data.end());
        return context.transform(position, output.data(), output.size()) ? codes::Ok : codes::cryptcore::CryptoFailed;
    }
    case CC_OP_RANDOM: {
        const std::uint32_t length = readU32(record, off::randomLength);
        // Record and random bytes have to fit together in one reply payload, which caps length at
        // the link's maximum less 84.
        if (context.kind != Kind::Random || !data.empty() || length > devicelink::kMaxPayload - kRequestSize)
            return codes::cryptcore::Malformed;
        output.resize(length);
        return platform::fillRandom({output.data(), output.size()}) ? codes::Ok : codes::cryptcore::CryptoFailed;
    }
    default:
        return codes::cryptcore::Unsupported;
    }
}

namespace {

// Holds one engine per connection, so handles, session state and the workstation allowance are not
// shared between connections.
class CryptCoreSession : public devicelink::DeviceSession
{
public:
    explicit CryptCoreSession(CryptCoreCaller caller) : m_engine(caller) {}
    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        // The smallest request is 84 + 8 = 92 bytes: a record and a stream offset with no inline
        // data. Anything shorter has no record to write a status into, so the link's own error is
        // used.
        if (payload.size() < kRequestSize + 8) {
            reply.error = 87; // ERROR_INVALID_PARAMETER: the buffer is not a request
            return;
        }
        CryptCoreRequest record;
        std::copy_n(payload.begin(), kRequestSize, record.begin());
        const std::uint64_t streamOffset = loadLe64(payload.data() + kRequestSize);
        std::vector<std::uint8_t> output;
        m_engine.process(code, record, streamOffset, payload.subspan(kRequestSize + 8), output);
        // Reserving the full size keeps the insert from reallocating.
        reply.data.reserve(kRequestSize + output.size());
        reply.data.assign(record.begin(), record.end());
        reply.data.insert(reply.data.end(), output.begin(), output.end());
        secureWipe(output.data(), output.size());
    }

private:
    CryptCoreEngine m_engine;
};

} // namespace

// Takes the caller's rights from the peer credentials, not from anything in a request; they stay
// fixed for the session.
std::unique_ptr<devicelink::DeviceSession> makeCryptCoreSession(const devicelink::PeerCredentials& peer)
{
    CryptCoreCaller caller{peer.pid, peer.uid, WorkstationUse::Unlimited};
    if (peer.uid != 0)
        caller.workstation = WorkstationUse::OneRecordPerContext;
    return std::make_unique<CryptCoreSession>(caller);
}

} // namespace zxp::cryptcore
