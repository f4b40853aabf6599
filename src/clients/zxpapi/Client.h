#pragma once
// The library's side of the agent: connections (pooled, one request at a time each), starting the
// agent on demand, the event listener thread and the per-process passphrase key cache.
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/zxpapi.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zxp::zxpapi {

struct Reply
{
    protocol::Message message;
    Status status;
    protocol::Reader body() const
    {
        return protocol::Reader(std::span(message.bytes()).subspan(protocol::kReplyFixed));
    }
};

class Client
{
public:
    static Client& instance();

    // Connects once, starting the agent when none serves this session.
    Status ensureAgent();
    Status call(const protocol::Message& request, Reply& reply);
    // in and out may be the same buffer; len ≤ protocol::kMaxChunk.
    Status encrypt(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, const std::uint8_t* iv,
                   std::uint64_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
    Status encryptWithContext(std::uint32_t serial, std::uint64_t context, const std::uint8_t* iv, std::uint64_t offset,
                              const std::uint8_t* in, std::uint8_t* out, std::size_t len);
    // Closes the idle connections (the last Zxp_Uninitialise).
    void closeIdle();

    // A connected, greeted socket, or -1 with the failure.
    static int connectAgent(bool mayStart, Status& failure);

    void forgetAfterFork();

private:
    // Sends a transform request whose data follows `head` and reads the transformed data into `out`.
    Status transform(const protocol::Message& head, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
    int acquire(Status& failure, bool& pooled);
    void release(int fd, bool reusable);
    static int tryConnect(int& error);
    static Status startAgent();

    std::mutex m_mutex;
    std::vector<int> m_idle;
};

// Listeners of this process: one subscriber connection and one library thread that calls the
// callbacks and posts the window messages, in the order the agent raised the events.
class Listeners
{
public:
    static Listeners& instance();

    Status addCallback(ZxpTokenEventCallback callback, void* context);
    Status removeCallback(ZxpTokenEventCallback callback, void* context);
    Status addWindow(void* window, std::uint32_t message);
    Status removeWindow(void* window);
    void setPoster(WindowPoster poster);

    void forgetAfterFork();
    std::mutex& mutex() { return m_mutex; }

private:
    struct Registration
    {
        ZxpTokenEventCallback callback = nullptr;
        void* context = nullptr;
        void* window = nullptr;
        std::uint32_t message = 0;
        bool removed = false;
        bool running = false;
    };

    Status add(std::shared_ptr<Registration> r);
    void removeWhere(std::unique_lock<std::mutex>& lock, const std::function<bool(const Registration&)>& match);
    void run();
    void deliver(std::uint32_t serial, std::uint32_t event);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Registration>> m_registrations;
    WindowPoster m_poster = nullptr;
    int m_fd = -1;
    bool m_threadStarted = false;
    std::thread::id m_thread;
};

// Passphrase keys of this process, by (digest, IV): deriving one costs 100 000 PBKDF2 rounds, and
// callers transform a file in 64 KiB runs with the same pair. Wiped at the last Zxp_Uninitialise.
class PassphraseKeys
{
public:
    static PassphraseKeys& instance();
    std::shared_ptr<const KeyStream> get(DigestView digest, IvView iv);
    void clear();
    std::mutex& mutex() { return m_mutex; }
    void forgetAfterFork();

private:
    struct Entry;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::uint64_t m_uses = 0;
};

} // namespace zxp::zxpapi
