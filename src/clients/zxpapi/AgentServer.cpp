/*
 * Serves one user's TokenAgent over a Unix stream socket and passes its token events on to
 * listeners. run accepts connections, sorts peers by uid and gives each admitted one a detached
 * thread in serve, which reads frames and has dispatch turn them into agent calls and replies. A
 * Subscribe request turns its connection into a one-way stream fed by EventHub. m_connections,
 * guarded by m_connMutex, records the live connections, and run returns only once it is empty.
 * listen must succeed before run, and run must have returned before the server is destroyed,
 * because the threads use its members.
 */
#include "clients/zxpapi/AgentServer.h"
#include "clients/zxpapi/VirtualTokenRecord.h"

#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::zxpapi {
namespace fs = std::filesystem;
using protocol::Message;
using protocol::Op;
using protocol::Reader;

namespace {

// Each connection has a thread, so this bounds the threads too: with 256 open, the next one is
// closed without an answer.
constexpr std::size_t kMaxConnections = 256;
// Counted per listener: with 4096 events waiting, the next is dropped and the listener is marked
// as overflowed.
constexpr std::size_t kMaxQueuedEvents = 4096;

// An eventfd takes eight-byte writes and adds them to a counter. A write refused because the
// counter is full loses nothing, as the descriptor is readable already.
void wake(int fd)
{
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// One read takes the whole counter and resets it, so three wakes before a drain cost the reader a
// single pass. On a zero counter the non-blocking read returns at once.
void drain(int fd)
{
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
}

} // namespace

// wakeFd is -1 if eventfd fails; subscribe tests for that before it lists the subscriber.
EventHub::Subscriber::Subscriber() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventHub::Subscriber::~Subscriber()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe()
{
    auto s = std::make_shared<Subscriber>();
    if (s->wakeFd < 0)
        return nullptr;
    std::lock_guard lock(m_mutex);
    // The hub and the streaming thread share ownership, so wakeFd stays open while either still
    // holds the subscriber.
    m_subscribers.push_back(s);
    return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_subscribers, s);
}

// Locks the hub first and then the subscriber. streamEvents holds the subscriber's lock only to
// empty the queue, not while it writes to its socket, so a slow client does not block the agent
// here.
void EventHub::tokenEvent(std::uint32_t serial, std::uint32_t event)
{
    std::lock_guard lock(m_mutex);
    for (const auto& s : m_subscribers) {
        {
            std::lock_guard sl(s->mutex);
            // A listener that stopped reading is cut off rather than allowed to hold the agent.
            if (s->queue.size() >= kMaxQueuedEvents)
                s->overflowed = true;
            else
                s->queue.emplace_back(serial, event);
        }
        // Sent on overflow as well, so that the streaming thread wakes up and sees the flag.
        wake(s->wakeFd);
    }
}

AgentServer::AgentServer(TokenAgent& agent, EventHub& hub)
    : m_agent(agent), m_hub(hub), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{}

// stop only signals and does not wait. The descriptors are closed right after it, so run must not
// still be polling them.
AgentServer::~AgentServer()
{
    stop();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// Binds the socket and records its identity for socketStillOurs. On an error, the destructor
// closes whatever descriptor was opened.
std::error_code AgentServer::listen(const fs::path& socketPath)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socketPath.string();
    // The path and its terminator must both fit, so a path exactly as long as sun_path is refused
    // too.
    if (p.size() >= sizeof addr.sun_path)
        return std::make_error_code(std::errc::filename_too_long);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return {errno, std::generic_category()};
    ::unlink(p.c_str());
    // The mask turns the default 0777 into 0600, so the socket has owner-only permissions from the
    // moment it exists. The umask belongs to the whole process, so it is put back straight after
    // the bind.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(m_listenFd, 64) != 0)
        return {errno, std::generic_category()};
    // Device and inode identify this very socket file; the path alone could later name one made by
    // another agent.
    struct stat st
    {};
    if (::stat(p.c_str(), &st) != 0)
        return {errno, std::generic_category()};
    m_socketPath = socketPath;
    m_socketDev = st.st_dev;
    m_socketIno = st.st_ino;
    return {};
}

// False when the path is gone or now leads to a different file, such as the socket of a newer
// agent.
bool AgentServer::socketStillOurs() const
{
    struct stat st
    {};
    return ::stat(m_socketPath.c_str(), &st) == 0 && st.st_dev == m_socketDev && st.st_ino == m_socketIno;
}

// Can be called from any thread; dispatch calls it on a connection's thread. The wake descriptor
// is not drained and the flag is not cleared here or in run, so a stopped server stays stopped.
void AgentServer::stop()
{
    m_stopping = true;
    if (m_wakeFd >= 0)
        wake(m_wakeFd);
}

// Runs until stop, a signal, a poll error or the loss of the socket file, then winds down all
// connections before it returns. A negative signalFd means that there is none to watch.
void AgentServer::run(int signalFd)
{
    // Starting at the current time makes the first pass check the socket at once.
    auto nextCheck = std::chrono::steady_clock::now();
    while (!m_stopping) {
        // When the session's runtime folder goes, so does the agent.
        if (const auto now = std::chrono::steady_clock::now(); now >= nextCheck) {
            if (!socketStillOurs())
                break;
            nextCheck = now + std::chrono::seconds(1);
        }
        // The signal entry comes last so that it can be left out by polling two entries instead of
        // three. The one-second timeout lets the socket check above run even when nobody connects.
        pollfd fds[3] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int n = ::poll(fds, signalFd >= 0 ? 3 : 2, 1000);
        if (n < 0 && errno != EINTR)
            break;
        // Covers both a timeout and an interrupted poll; going round again repeats the stop and
        // socket checks.
        if (n <= 0)
            continue;
        if (fds[1].revents != 0 || (signalFd >= 0 && fds[2].revents != 0))
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Held until the thread is started, so the count, the insertion and a possible rollback
        // are one step to the threads that end meanwhile.
        std::lock_guard lock(m_connMutex);
        const Peer peer = peerOf(fd);
        if (peer == Peer::Stranger || m_connections.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        // Inserted before the thread starts, because serve erases the entry when it ends and run
        // waits for that.
        m_connections.insert(fd);
        try {
            // The thread is detached, so nothing can join it; its entry in m_connections is the
            // only sign that it is still running.
            std::thread([this, fd, peer] { serve(fd, peer); }).detach();
        } catch (const std::system_error&) {
            m_connections.erase(fd);
            ::close(fd);
        }
    }

    // The loop can also end by a break, with the flag not yet set.
    m_stopping = true;
    // If another agent has since bound the same path, its socket must be left alone.
    if (socketStillOurs())
        ::unlink(m_socketPath.c_str());
    // Shutting a socket down wakes a thread blocked reading it, or polling it in streamEvents,
    // without freeing the descriptor number. Each thread still closes its own descriptor.
    std::unique_lock lock(m_connMutex);
    for (int fd : m_connections)
        ::shutdown(fd, SHUT_RDWR);
    // The wait releases the mutex, which the ending threads need in order to erase their entries.
    m_connDone.wait(lock, [this] { return m_connections.empty(); });
}

// The owner test comes first, so in an agent run by root a root peer is Owner, not Root. For an
// agent of uid 1000, peer 1000 is Owner, 0 is Root and 1001 is Stranger, as is a peer whose uid
// cannot be read.
AgentServer::Peer AgentServer::peerOf(int fd)
{
    const auto uid = protocol::peerUid(fd);
    if (!uid)
        return Peer::Stranger;
    if (*uid == static_cast<std::uint32_t>(::geteuid()))
        return Peer::Owner;
    // Root's services (the folder filter answering the full-disk driver for the console user) may
    // transform with this user's keys, and do nothing else here. That grants root nothing new: a
    // root process can read this agent's memory anyway. It keeps the key material in this process,
    // and the password, the login and every other operation stay the user's own.
    return *uid == 0 ? Peer::Root : Peer::Stranger;
}

// Body of a connection's thread. One Message is reused for all requests, and the loop ends when a
// read fails or dispatch returns false.
void AgentServer::serve(int fd, Peer peer)
{
    Message request;
    for (;;) {
        if (protocol::readFrame(fd, request) != protocol::ReadResult::Ok)
            break;
        bool keepGoing = false;
        try {
            keepGoing = dispatch(fd, request, peer);
        } catch (const std::bad_alloc&) {
            // An exception must not leave the thread, as that would end the whole process. The
            // client gets an error status instead, and the connection stays usable if that reply
            // can be written.
            Message reply;
            reply.status(Status::fail(code::NoMemory));
            keepGoing = protocol::writeFrame(fd, reply.bytes());
        } catch (const std::exception&) {
            Message reply;
            reply.status(Status::fail(code::GeneralFailure));
            keepGoing = protocol::writeFrame(fd, reply.bytes());
        }
        // Requests can carry password digests and data, and Encrypt leaves its result in the same
        // buffer, so it is wiped after every request, whether or not it succeeded.
        secureWipe(request.bytes().data(), request.bytes().size());
        if (!keepGoing)
            break;
    }
    // Covers the exit taken when readFrame fails, which skips the wipe in the loop.
    request.wipe();
    // Close and erase happen under one lock, so run cannot shut down a number that has been closed
    // and given to another file. Notifying under it as well keeps run from returning, and the
    // server from being destroyed, before the notification is done.
    std::lock_guard lock(m_connMutex);
    ::close(fd);
    m_connections.erase(fd);
    m_connDone.notify_all();
}

// Handles one request and returns whether to keep the connection. Cases with fields read them all
// and then test atEnd before using any of them, so missing or trailing bytes are refused before
// the agent is called.
bool AgentServer::dispatch(int fd, Message& request, Peer peer)
{
    Reader in(request.bytes());
    const auto op = static_cast<Op>(in.u16());
    // The second half of the four-byte frame header, read only to get past it.
    in.u16();
    Message reply;
    // Returns the result of the write, so a malformed request gets an error but does not cost the
    // client its connection.
    const auto bad = [&] {
        reply.status(Status::fail(code::GeneralFailure, ext::InvalidParameter));
        return protocol::writeFrame(fd, reply.bytes());
    };
    // Checked before the switch, so a new operation is closed to root unless it is added here. The
    // refusal also ends the connection.
    if (peer == Peer::Root && op != Op::Hello && op != Op::Encrypt) {
        reply.status(Status::fail(code::Refused, ext::AccessDenied));
        (void)protocol::writeFrame(fd, reply.bytes());
        return false;
    }

    switch (op) {
    case Op::Hello: {
        const std::uint32_t version = in.u32();
        if (!in.atEnd())
            return bad();
        reply.status(version == protocol::kVersion ? Status::ok()
                                                   : Status::fail(code::GeneralFailure, ext::NotSupported));
        // Sent on a mismatch too, so the client learns which version the agent speaks.
        reply.u32(protocol::kVersion);
        break;
    }
    case Op::Subscribe: {
        if (!in.atEnd())
            return bad();
        // Occupies this thread until the listener leaves. The connection has then served its
        // purpose, so false is returned to close it.
        streamEvents(fd);
        return false;
    }
    case Op::Shutdown:
        // The socket goes before the answer: a client that starts once the asker has its answer
        // must not reach this agent on its way out, but start (or wait for) the next one.
        if (socketStillOurs())
            ::unlink(m_socketPath.c_str());
        reply.status(Status::ok());
        (void)protocol::writeFrame(fd, reply.bytes());
        // Comes after the reply: stop makes run shut down every connection, this one included,
        // which could otherwise cut off the answer.
        stop();
        return false;
    case Op::Encrypt: {
        std::uint32_t serial = in.u32();
        const std::uint32_t keyId = in.u32();
        const std::uint16_t keySubId = in.u16();
        const std::uint8_t* iv = in.raw(kIvSize);
        const std::uint64_t offset = in.u64();
        const std::uint32_t len = in.u32();
        const std::uint8_t* data = in.raw(len);
        if (!in.atEnd())
            return bad();
        // Turns the reader's const pointer into a writable one at the same place in the request,
        // so the data is transformed there without a copy.
        auto* bytes = request.bytes().data() + (data - request.bytes().data());
        // Root names the attached key-file by serial 0, and so does it when the console's user is
        // root itself, whose own agent this is.
        if ((peer == Peer::Root || peer == Peer::Owner) && serial == protocol::kAttachedToken)
            (void)m_agent.findFirst(serial);
        const Status s = m_agent.encrypt(serial, keyId, keySubId, IvView(iv, kIvSize), offset, bytes, len);
        // The transformed bytes follow the status straight from the request buffer. On failure
        // only the status goes out, so the client never gets partly transformed data.
        reply.status(s);
        return protocol::writeFrame(fd, reply.bytes(), s.isOk() ? std::span(bytes, len) : std::span<std::uint8_t>());
    }
    case Op::AcquireKeyContext: {
        const std::uint32_t serial = in.u32();
        const std::uint16_t slot = in.u16();
        // The digest is part of every such frame, but it is used only for the passphrase slot.
        const std::uint8_t* digest = in.raw(kDigestSize);
        if (!in.atEnd())
            return bad();
        std::optional<Digest> passphrase;
        if (slot == TokenAgent::kPassphraseSlot) {
            passphrase.emplace();
            std::copy(digest, digest + kDigestSize, passphrase->begin());
        }
        std::uint64_t context = 0;
        const Status s = m_agent.acquireKeyContext(serial, slot, passphrase, context);
        // This copy lies outside the request buffer, so the wipe in serve does not reach it.
        if (passphrase)
            secureWipe(passphrase->data(), passphrase->size());
        reply.status(s).u64(context);
        break;
    }
    case Op::ReleaseKeyContext: {
        const std::uint32_t serial = in.u32();
        const std::uint64_t context = in.u64();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.releaseKeyContext(serial, context));
        break;
    }
    case Op::UpdateKeyFile: {
        // The record starts after the four header bytes, hence the subspan. Anything but an
        // install is handled as a replacement, so decode has to refuse unknown operations.
        vtoken::Request update;
        const Status decoded = vtoken::decode(std::span(request.bytes()).subspan(4), update);
        if (!decoded.isOk())
            reply.status(decoded);
        else if (update.operation == vtoken::kInstallInitial)
            reply.status(m_agent.installKeyFile(update.first, update.second, update.data));
        else
            reply.status(m_agent.replaceContents(update.data));
        break;
    }
    case Op::EncryptWithContext: {
        const std::uint32_t serial = in.u32();
        const std::uint64_t context = in.u64();
        const std::uint8_t* iv = in.raw(kIvSize);
        const std::uint64_t offset = in.u64();
        const std::uint32_t len = in.u32();
        const std::uint8_t* data = in.raw(len);
        if (!in.atEnd())
            return bad();
        // Works in place in the request, as Encrypt does, but the key is named by a context from
        // AcquireKeyContext.
        auto* bytes = request.bytes().data() + (data - request.bytes().data());
        const Status s = m_agent.encryptWithContext(serial, context, IvView(iv, kIvSize), offset, bytes, len);
        reply.status(s);
        return protocol::writeFrame(fd, reply.bytes(), s.isOk() ? std::span(bytes, len) : std::span<std::uint8_t>());
    }
    case Op::FindFirst: {
        std::uint32_t serial = 0;
        const Status s = in.atEnd() ? m_agent.findFirst(serial) : Status::fail(code::GeneralFailure);
        reply.status(s).u32(serial);
        break;
    }
    case Op::FindNext: {
        std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        // serial is both input and output: it goes in as the client's current token and comes back
        // as the call left it.
        reply.status(m_agent.findNext(serial)).u32(serial);
        break;
    }
    case Op::TokenInfo: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        protocol::TokenInfo info;
        const Status s = m_agent.tokenInfo(serial, info);
        reply.status(s);
        // The details follow only a good status, so a client must read the status before it
        // expects more.
        if (s.isOk())
            protocol::put(reply, info);
        break;
    }
    case Op::TokenDetails: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        protocol::TokenDetails details;
        const Status s = m_agent.tokenDetails(serial, details);
        reply.status(s);
        if (s.isOk())
            protocol::put(reply, details);
        break;
    }
    case Op::Slots: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        protocol::SlotTable table;
        const Status s = m_agent.slots(serial, table);
        reply.status(s);
        if (s.isOk())
            protocol::put(reply, table);
        break;
    }
    case Op::Login: {
        const std::uint32_t serial = in.u32();
        const std::uint8_t* digest = in.raw(kDigestSize);
        if (!in.atEnd())
            return bad();
        // The digest is passed from where it lies in the request frame, which serve wipes once
        // this returns.
        reply.status(m_agent.login(serial, DigestView(digest, kDigestSize)));
        break;
    }
    case Op::Logout: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.logout(serial));
        break;
    }
    case Op::ChangePassword: {
        const std::uint32_t serial = in.u32();
        const std::uint8_t* oldDigest = in.raw(kDigestSize);
        const std::uint8_t* newDigest = in.raw(kDigestSize);
        if (!in.atEnd())
            return bad();
        reply.status(
            m_agent.changePassword(serial, DigestView(oldDigest, kDigestSize), DigestView(newDigest, kDigestSize)));
        break;
    }
    case Op::SetUp: {
        const std::uint32_t serial = in.u32();
        const std::uint8_t* digest = in.raw(kDigestSize);
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.setUp(serial, DigestView(digest, kDigestSize)));
        break;
    }
    case Op::CheckPassword: {
        const std::uint32_t serial = in.u32();
        const std::uint8_t* digest = in.raw(kDigestSize);
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.checkPassword(serial, DigestView(digest, kDigestSize)));
        break;
    }
    case Op::Configure: {
        const std::uint32_t serial = in.u32();
        const std::uint8_t* digest = in.raw(kDigestSize);
        const keyfile::Name name = in.name();
        if (!in.atEnd())
            return bad();
        const DigestView view(digest, kDigestSize);
        // Sets the token up and then logs in with the same digest. A failed set-up skips the
        // login, and the reply carries the status of the last step tried.
        Status s = m_agent.setUp(serial, view, name);
        if (s.isOk())
            s = m_agent.login(serial, view);
        reply.status(s);
        break;
    }
    case Op::UnwrapBlock: {
        const std::uint32_t serial = in.u32();
        const std::uint8_t* data = in.raw(128);
        // The pointer is tested as well as the end, because the copy below reads a full 128 bytes
        // from it.
        if (data == nullptr || !in.atEnd())
            return bad();
        // The agent works on a copy, which is sent only on success and wiped either way.
        std::array<std::uint8_t, 128> block{};
        std::copy_n(data, block.size(), block.begin());
        const Status s = m_agent.unwrapBlock(serial, block);
        reply.status(s);
        if (s.isOk())
            reply.raw(block.data(), block.size());
        secureWipe(block.data(), block.size());
        break;
    }
    case Op::KeyFileChanged: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.announceChange(serial));
        break;
    }
    case Op::MakeKeyPair: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.generateKeyPair(serial));
        break;
    }
    case Op::TransferPublicKey: {
        const std::uint32_t serial = in.u32();
        if (!in.atEnd())
            return bad();
        transfer::PublicKey key{};
        const Status s = m_agent.transferPublicKey(serial, key);
        reply.status(s);
        if (s.isOk())
            reply.raw(key.data(), key.size());
        break;
    }
    case Op::SealForTransfer: {
        const std::uint32_t serial = in.u32();
        const unsigned slot = in.u8();
        const std::uint32_t target = in.u32();
        transfer::PublicKey recipient{};
        const std::uint8_t* p = in.raw(recipient.size());
        if (p == nullptr || !in.atEnd())
            return bad();
        // Copied into the array type the agent takes; the test above has shown that the source
        // pointer is not null.
        std::copy(p, p + recipient.size(), recipient.begin());
        transfer::KeyDescription description;
        transfer::SealedKey sealed;
        const Status s = m_agent.sealForTransfer(serial, slot, target, recipient, description, sealed);
        reply.status(s);
        if (s.isOk())
            protocol::put(reply, description, sealed);
        break;
    }
    case Op::ImportTransfer: {
        const std::uint32_t serial = in.u32();
        transfer::KeyDescription description;
        transfer::SealedKey sealed;
        const bool sealedOk = protocol::getSealed(in, description, sealed);
        const keyfile::Name name = in.name();
        const std::uint32_t groupCode = in.u32();
        // The remaining fields are read even if the sealed key was bad, and one test then refuses
        // the frame before the agent sees any of it.
        if (!sealedOk || !in.atEnd())
            return bad();
        unsigned slot = 0;
        bool added = false;
        const Status s = m_agent.importTransferred(serial, description, name, groupCode, sealed, slot, added);
        reply.status(s);
        // Tells the client which slot was used and, as 1 or 0, the value that the import left in
        // added.
        if (s.isOk())
            reply.u8(static_cast<std::uint8_t>(slot)).u8(added ? 1 : 0);
        break;
    }
    case Op::RenameToken: {
        const std::uint32_t serial = in.u32();
        const keyfile::Name name = in.name();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.renameToken(serial, name));
        break;
    }
    case Op::Enable:
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.enable());
        break;
    case Op::CreateBlank:
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.createBlank());
        break;
    case Op::Disable: {
        const std::uint16_t len = in.u16();
        const std::uint8_t* path = in.raw(len);
        if (!in.atEnd())
            return bad();
        // A zero length leaves this empty, so that disable can tell no path given from a path. The
        // path has no terminator in the frame, so the string is built with its length.
        std::optional<fs::path> which;
        if (len != 0)
            which = fs::path(std::string(reinterpret_cast<const char*>(path), len));
        reply.status(m_agent.disable(which));
        break;
    }
    case Op::CreateKey: {
        const std::uint32_t serial = in.u32();
        const unsigned slot = in.u8();
        const std::uint32_t algorithm = in.u32();
        const bool makeDefault = in.u8() != 0;
        keyfile::Name name = in.name();
        if (!in.atEnd())
            return bad();
        std::uint32_t keyId = 0;
        std::uint16_t keySubId = 0;
        const Status s = m_agent.createKey(serial, slot, algorithm, makeDefault, name, keyId, keySubId);
        reply.status(s);
        // The name is sent back as it stands after the call, together with the ids the agent
        // filled in.
        if (s.isOk())
            reply.name(name).u32(keyId).u16(keySubId);
        break;
    }
    case Op::DeleteKey: {
        const std::uint32_t serial = in.u32(), keyId = in.u32();
        const std::uint16_t keySubId = in.u16();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.deleteKey(serial, keyId, keySubId));
        break;
    }
    case Op::RenameKey: {
        const std::uint32_t serial = in.u32();
        const unsigned slot = in.u8();
        const keyfile::Name name = in.name();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.renameKey(serial, slot, name));
        break;
    }
    case Op::SetDefaultKey: {
        const std::uint32_t serial = in.u32();
        const unsigned slot = in.u8();
        if (!in.atEnd())
            return bad();
        reply.status(m_agent.setDefaultKey(serial, slot));
        break;
    }
    default:
        // Operation codes this agent does not know get the same answer as malformed ones.
        return bad();
    }
    return protocol::writeFrame(fd, reply.bytes());
}

// Sends events to one listener on its connection's thread, until the listener closes, a write
// fails, the queue has overflowed or run shuts the socket down.
void AgentServer::streamEvents(int fd)
{
    // Subscribes before the reply goes out, so an event that happens once the client has its
    // answer is already being queued.
    auto subscriber = m_hub.subscribe();
    Message reply;
    reply.status(subscriber ? Status::ok() : Status::fail(code::GeneralFailure));
    if (!subscriber || !protocol::writeFrame(fd, reply.bytes()))
        return;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> batch;
    for (;;) {
        // Waits without a timeout: either the client's end closing or a wake from tokenEvent ends
        // the wait.
        pollfd fds[2] = {{fd, POLLIN, 0}, {subscriber->wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A listener never speaks after subscribing: anything from it means it closed.
        if (fds[0].revents != 0)
            break;
        // Drained before the queue is emptied. An event that arrives in between leaves the
        // descriptor readable and costs at most an empty pass; the other order could clear the
        // wake of an event still queued.
        drain(subscriber->wakeFd);
        bool overflowed = false;
        {
            // The queue is copied out and cleared under the lock, so the slow socket writes below
            // happen without it.
            std::lock_guard lock(subscriber->mutex);
            batch.assign(subscriber->queue.begin(), subscriber->queue.end());
            subscriber->queue.clear();
            overflowed = subscriber->overflowed;
        }
        bool sent = true;
        for (const auto& [serial, event] : batch) {
            Message frame;
            frame.u32(serial).u32(event);
            if (!(sent = protocol::writeFrame(fd, frame.bytes())))
                break;
        }
        // Tested after the batch is sent, so a listener that overflowed still gets the events
        // queued before the gap, and then sees the connection close.
        if (!sent || overflowed)
            break;
    }
    // After this, tokenEvent no longer queues anything for the listener.
    m_hub.unsubscribe(subscriber);
}

} // namespace zxp::zxpapi
