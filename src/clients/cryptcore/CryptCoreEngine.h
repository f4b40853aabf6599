#pragma once
// What the crypto-core device does with a request, for one open handle of the device: a session
// that starts and ends, and a table of contexts (keyed stream ciphers, SHA-1, random sources)
// that only this handle can name.
//
// A keyed context is AES-256 in counter mode whose initial counter block is the first 16 bytes
// of value B (or of the IV, for a password context, whose key is PBKDF2-HMAC-SHA1 of the digest
// and salt, 1500 rounds); the whole block counts up big-endian once per 16 bytes. A transform is
// therefore its own inverse, and bytes p… of a stream never depend on where a request started.
// These results must be the same on every machine: discs, drives and roaming values rely on them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "clients/cryptcore/CryptCoreRequest.h"
#include "devices/devicelink/DeviceServer.h"

namespace zxp::cryptcore {

// What one connection may do with the workstation-key pair. Whatever the pair transforms is
// wrapped for every account of every host that shares it, and a counter-mode transform is its own
// inverse: a context open to anyone would wrap and unwrap anything for anyone. Root (the service,
// the machine's tools) may use it freely; any other account only as its auto-login does, to unwrap
// its own key record: one transform of one record from the start of the stream per context, and few
// contexts per connection. Refusals go to the log.
enum class WorkstationUse
{
    Unlimited,
    OneRecordPerContext,
};

inline constexpr std::size_t kWorkstationRecordSize = 32;
inline constexpr std::size_t kMaxLimitedWorkstationContexts = 4;

struct CryptCoreCaller
{
    pid_t pid = 0;
    uid_t uid = 0;
    WorkstationUse workstation = WorkstationUse::Unlimited;
};

class CryptCoreEngine
{
public:
    explicit CryptCoreEngine(CryptCoreCaller caller = {});
    ~CryptCoreEngine();
    CryptCoreEngine(const CryptCoreEngine&) = delete;
    CryptCoreEngine& operator=(const CryptCoreEngine&) = delete;

    // Serves one request and writes its status into the record. `data` holds, in field order, the
    // bytes that the record's pointer fields stand for; `output` receives what the device writes
    // back through them (transformed data, a digest, random bytes).
    void process(std::uint32_t code, CryptCoreRequest& record, std::uint64_t streamOffset,
                 std::span<const std::uint8_t> data, std::vector<std::uint8_t>& output);

    static constexpr std::size_t kMaxContexts = 1024;
    static constexpr std::uint32_t kPasswordRounds = 1500;

private:
    struct Context;
    std::uint32_t open(CryptCoreRequest& record, std::span<const std::uint8_t> data);
    std::uint32_t operate(CryptCoreRequest& record, std::uint64_t streamOffset, std::span<const std::uint8_t> data,
                          std::vector<std::uint8_t>& output);

    void refuse(const char* what) const;

    CryptCoreCaller m_caller;
    std::size_t m_limitedWorkstationOpens = 0;
    bool m_started = false;
    std::uint64_t m_nextHandle = 1;
    std::map<std::uint64_t, std::unique_ptr<Context>> m_contexts;
};

// The device session that carries the engine over the device link. Request payload: the 84-byte
// record, a u64 stream offset that the client adds when it splits a long transform, then the
// inline data; answer: the record, then the output. Only a root peer uses the workstation pair
// without limits.
std::unique_ptr<devicelink::DeviceSession> makeCryptCoreSession(const devicelink::PeerCredentials& peer);

inline constexpr const char* kCryptCoreDeviceName = "ZXPCryptCore";

} // namespace zxp::cryptcore
