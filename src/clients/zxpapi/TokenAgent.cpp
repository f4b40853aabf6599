/*
 * Keeps one key-file at most attached as a token and carries out the work on it: attaching,
 * password attempts, key management, transfers and encryption. The token is found by serial under
 * m_mutex, which also guards the last enable result and is held while events are sent; work on the
 * opened contents needs a login, which consists of the opened body and its seal key. Password
 * operations take m_slow first and derive keys with m_mutex free, then compare the image bytes to
 * notice a token that changed meanwhile. Changes to an opened key-file are made on a copy of the
 * body and pass through commit, which writes the file before it touches memory. A failed write
 * therefore leaves both the login and the cached data as they were.
 */
#include "clients/zxpapi/TokenAgent.h"

#include "clients/zxpapi/TokenStore.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::zxpapi {
namespace fs = std::filesystem;

namespace {

// An all-zero digest never stands for a password: as a current password it counts as a failed
// attempt, and setUp and changePassword refuse it as a new one.
bool isAllZero(DigestView d)
{
    return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// Compares what the paths resolve to, so a link and its target count as the same. weakly_canonical
// accepts a path whose last parts do not exist, so a key-file deleted since it was attached can
// still be matched.
bool samePath(const fs::path& a, const fs::path& b)
{
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    // If either path cannot be resolved, the two are compared as spelled.
    return (ea || eb) ? a == b : ca == cb;
}

// The first unit alone decides; whatever follows a leading zero is ignored.
bool isEmptyName(const keyfile::Name& n)
{
    return n[0] == 0;
}

// "Key 01" … "Key 255": the name a key gets when the caller leaves it empty.
keyfile::Name defaultKeyName(unsigned slot)
{
    std::u16string text = u"Key ";
    // One zero of padding below ten: slot 7 gives "Key 07", slot 12 "Key 12", slot 120 "Key 120".
    // The characters are ASCII digits, so widening each to char16_t is exact.
    for (char c : (slot < 10 ? "0" : "") + std::to_string(slot))
        text += static_cast<char16_t>(c);
    return keyfile::toName(text);
}

// The name a key-file gets at set-up when its blank header carries none; the login box shows blank
// key-files under the same name.
constexpr std::u16string_view kFirstKeyFileName = u"My Key-File";

// Puts `contents` at `target` only when nothing is there: written and synced beside it first, then
// moved in place with no-replace, so a file that appears meanwhile is never overwritten.
std::error_code createFileExclusively(const fs::path& target, std::span<const std::uint8_t> contents)
{
    // Has to be called straight after the failing call, before another one can overwrite errno.
    const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
    // The temporary file lies in the target's own folder because a rename cannot cross file
    // systems.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file readable and writable by its owner alone and fills in the X's
    // inside tmpl, so from here on tmpl holds the real name.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code ec;
    const std::uint8_t* p = contents.data();
    std::size_t left = contents.size();
    while (left != 0 && !ec) {
        // A write may take only part of the data, so the loop goes on from where it stopped. An
        // interrupted write matches neither branch below and is simply tried again.
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno != EINTR)
            ec = lastError();
        else if (w > 0) {
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    // The data must be on disk before the name is: otherwise a crash could leave the target name
    // on an empty or partial file.
    if (!ec && ::fsync(fd) != 0)
        ec = lastError();
    // The descriptor is closed on every path, but a close error is kept only if nothing failed
    // earlier, so the first cause is the one returned.
    if (::close(fd) != 0 && !ec)
        ec = lastError();
    // With RENAME_NOREPLACE an existing target makes the call fail with EEXIST, which createBlank
    // reports as AlreadyExists.
    if (!ec && ::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        ec = lastError();
    if (ec) {
        ::unlink(tmpl.c_str());
        return ec;
    }
    // Syncing the folder makes the new name itself durable. A failure here is ignored because the
    // complete file is already in place.
    if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Turns a parse or open result into what a client is told. A wrong password and a blank key-file
// have codes of their own; a newer format and damage are general failures told apart by the
// extended code.
Status fromKeyFileError(keyfile::Error e)
{
    switch (e) {
    case keyfile::Error::None:
        return Status::ok();
    case keyfile::Error::NewerFormat:
        return Status::fail(code::GeneralFailure, ext::NotSupported);
    case keyfile::Error::WrongPassword:
        return Status::fail(code::Refused);
    case keyfile::Error::NotConfigured:
        return Status::fail(code::NotSetUp);
    // Leaves the switch for the shared return below, which also catches a value outside the list.
    // Without a default label the compiler can warn when an enumerator is added.
    case keyfile::Error::Damaged:
        break;
    }
    return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
}

} // namespace

// Current time as a Windows file time, in steps of 100 nanoseconds since 1601.
std::uint64_t fileTimeNow()
{
    using namespace std::chrono;
    // Nanoseconds divided by 100 give the steps since 1970, and the constant moves the start back
    // to 1601. One second after the start of 1970 gives 10000000 steps, so the result is
    // 116444736010000000.
    const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return static_cast<std::uint64_t>(since1970) + 116444736000000000ull;
}

// Drops all that a login brought in but keeps path, image and identity, so the token stays
// attached and can be logged in to again. A transform still running holds its own shared pointer
// to its stream and can finish. The caller holds m_mutex.
void TokenAgent::Token::forgetKeys()
{
    streams.clear();
    // The digests are wiped before clear() gives up their storage, since they cannot be reached
    // afterwards.
    for (auto& [id, context] : contexts)
        if (context.passphrase)
            secureWipe(context.passphrase->data(), context.passphrase->size());
    contexts.clear();
    body.reset();
    sealKey.reset();
}

// The lockout is built from m_options, not from the parameter, which has been moved from by then.
// This relies on m_options being declared before m_lockout in the class.
TokenAgent::TokenAgent(Options options, EventSink& events)
    : m_options(std::move(options)), m_events(events),
      m_lockout(m_options.lockout, m_options.lockoutFolder, m_options.clock, m_options.bootId)
{
    // enable and createBlank call this function without testing it, so an Options that brings none
    // gets the default one.
    if (!m_options.keyFilePath)
        m_options.keyFilePath = keyFilePath;
}

TokenAgent::~TokenAgent()
{
    wipeAll();
}

// Unlike logout, this sends no event and asks for no serial; the token stays attached.
void TokenAgent::wipeAll()
{
    std::lock_guard lock(m_mutex);
    if (m_token)
        m_token->forgetKeys();
}

// The caller holds m_mutex. Matching the serial keeps a request meant for an earlier key-file from
// acting on the one attached now.
Status TokenAgent::requireToken(std::uint32_t serial) const
{
    if (!m_token || m_token->image.header.serial != serial)
        return Status::fail(code::NotFound);
    return Status::ok();
}

// NotFound means no such token, Refused that it is there but not logged in. After Ok the caller
// may dereference the body and the seal key for as long as it holds m_mutex.
Status TokenAgent::requireLogin(std::uint32_t serial) const
{
    if (Status s = requireToken(serial); !s.isOk())
        return s;
    if (!m_token->loggedIn())
        return Status::fail(code::Refused);
    return Status::ok();
}

// The caller holds m_mutex. Serial and login state are read before the reset because the events
// still need them, and listeners hear of the logout before the removal. With no token attached
// nothing is sent.
void TokenAgent::detach()
{
    if (!m_token)
        return;
    const std::uint32_t serial = m_token->image.header.serial;
    const bool wasLoggedIn = m_token->loggedIn();
    m_token.reset();
    if (wasLoggedIn)
        m_events.tokenEvent(serial, event::LoggedOut);
    m_events.tokenEvent(serial, event::TokenRemoved);
}

// Reads and checks the key-file with no lock held, then brings the token in line with it. A
// failure detaches the token, the same serial updates it in place, and another serial replaces it.
Status TokenAgent::enable()
{
    const fs::path path = m_options.keyFilePath();
    // Taken before the read and again after it: only if both agree do the bytes read belong to
    // that identity.
    const auto before = fileIdentity(path);
    std::vector<std::uint8_t> bytes;
    keyfile::Image image;
    Status failure;
    if (const std::error_code ec = readWholeFile(path, keyfile::kMaxFileSize, bytes)) {
        // A missing folder, or a plain file where a folder should be on the way, counts as no
        // key-file just like a missing file.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            failure = Status::fail(code::GeneralFailure, ext::NoKeyFile);
        else if (ec == std::errc::file_too_large)
            failure = Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
        else
            failure = Status::fail(code::GeneralFailure, ext::ReadFault);
    } else {
        failure = fromKeyFileError(keyfile::parse(bytes, image));
        // The binding check reads the header, which may be used only once parsing has succeeded.
        if (failure.isOk())
            failure = checkMachineBinding(image.header);
    }
    // A file swapped while it was read has no identity we can vouch for: nothing is written over
    // it until it is loaded again.
    std::optional<FileIdentity> identity = fileIdentity(path);
    // With no identity stored, commit and setUp answer FileChanged until a later enable records
    // one.
    if (identity != before)
        identity.reset();

    std::lock_guard lock(m_mutex);
    // Kept so that later password attempts and setUp can tell why no token is attached.
    m_lastEnable = failure;
    if (!failure.isOk()) {
        // What is on disk now is not a key-file we can use; the token that stood for it goes.
        detach();
        return failure;
    }
    // The token object is kept for the same serial, so that a login can outlive a reload of its
    // file.
    if (m_token && m_token->image.header.serial == image.header.serial) {
        Token& t = *m_token;
        bool keep = t.image.bytes == bytes;
        // The seal key is derived from the digest, the salt and the iteration count. If the last
        // two are unchanged, the key held may still fit; if the password was changed, open fails
        // and the login ends below.
        if (!keep && t.loggedIn() && image.header.salt == t.image.header.salt &&
            image.header.iterations == t.image.header.iterations) {
            // Same password and salt (the lock flags were set, say): the login stands if it opens.
            std::unique_ptr<keyfile::Body> body;
            if (keyfile::open(image, *t.sealKey, body) == keyfile::Error::None) {
                t.body = std::move(body);
                // The cached streams were made from the old body, and the new one may hold other
                // material under the same ids.
                t.streams.clear();
                keep = true;
            }
        }
        // Reached with keep still false when the salt or the iteration count differs or the held
        // key no longer opens the file. LoggedOut goes out before TokenChanged.
        if (!keep && t.loggedIn()) {
            t.forgetKeys();
            m_events.tokenEvent(image.header.serial, event::LoggedOut);
        }
        t.path = path;
        t.image = std::move(image);
        t.identity = identity;
        // Sent on each reload of the same serial, even when the bytes are identical.
        m_events.tokenEvent(t.image.header.serial, event::TokenChanged);
        return Status::ok();
    }
    // The old token and its events go first, so listeners never see two tokens at once.
    detach();
    m_token.emplace();
    m_token->path = path;
    m_token->image = std::move(image);
    m_token->identity = identity;
    m_events.tokenEvent(m_token->image.header.serial, event::TokenArrived);
    return Status::ok();
}

// Creates a blank key-file only where no token is attached and nothing lies at the path, then
// attaches it through enable.
Status TokenAgent::createBlank()
{
    {
        // The inner block ends this lock before enable is called: enable takes m_mutex itself, and
        // locking it twice in one thread would hang.
        std::lock_guard lock(m_mutex);
        if (m_token)
            return Status::fail(code::Refused, ext::AlreadyExists);
        const fs::path path = m_options.keyFilePath();
        // Anything there, even a dangling link or a file we may not read, is left alone.
        struct stat st
        {};
        // lstat looks at the link and not at its target. Only ENOENT lets the work go on; an error
        // such as EACCES means that something may be there.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
            return Status::fail(code::Refused, ext::AlreadyExists);
        std::error_code ec;
        // A folder made for the key-file is the user's alone, as the key-file is.
        const bool newFolder = !fs::exists(path.parent_path(), ec);
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return Status::fail(code::GeneralFailure, ext::WriteFault);
        if (newFolder)
            fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
        const std::vector<std::uint8_t> bytes = keyfile::createBlank(keyfile::Header{});
        // The earlier lstat cannot rule out a file that appears after it; the no-replace rename
        // settles that case, and it too is reported as AlreadyExists.
        if (const std::error_code written = createFileExclusively(path, bytes)) {
            return written == std::errc::file_exists ? Status::fail(code::Refused, ext::AlreadyExists)
                                                     : Status::fail(code::GeneralFailure, ext::WriteFault);
        }
    }
    // Attached as any key-file found there is.
    return enable();
}

// With no path, whatever is attached goes. A path that names another file changes nothing and is
// still answered with Ok.
Status TokenAgent::disable(const std::optional<fs::path>& path)
{
    std::lock_guard lock(m_mutex);
    if (m_token && (!path || samePath(*path, m_token->path))) {
        detach();
        // With Ok stored here, a later password attempt gets NotFound from requireToken and not
        // the reason of some past failure.
        m_lastEnable = Status::ok();
    }
    return Status::ok();
}

Status TokenAgent::findFirst(std::uint32_t& serial)
{
    std::lock_guard lock(m_mutex);
    if (!m_token)
        return Status::fail(code::NotFound);
    serial = m_token->image.header.serial;
    return Status::ok();
}

Status TokenAgent::findNext(std::uint32_t& /*serial*/)
{
    // One key-file token at most: whatever came first was the last.
    return Status::fail(code::NotFound);
}

// Answers from the unopened header and the lockout, so it works without a login. groupCode counts
// only when hasGroupCode is set.
Status TokenAgent::tokenInfo(std::uint32_t serial, protocol::TokenInfo& info)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireToken(serial); !s.isOk())
        return s;
    const keyfile::Header& h = m_token->image.header;
    info.setup = h.configured() ? code::Ok : code::NotSetUp;
    info.loggedIn = m_token->loggedIn();
    switch (m_lockout.state(serial)) {
    case Lockout::State::Open:
        info.unlocked = code::Ok;
        break;
    case Lockout::State::TimeLocked:
        info.unlocked = code::TimeLocked;
        break;
    case Lockout::State::Locked:
        info.unlocked = code::LockedByFailures;
        break;
    }
    info.name = h.name;
    info.hasGroupCode = h.hasGroupCode;
    info.groupCode = h.groupCode;
    return Status::ok();
}

Status TokenAgent::tokenDetails(std::uint32_t serial, protocol::TokenDetails& d)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::Body& b = *m_token->body;
    d.policy = b.policy;
    d.passwordStrength = b.passwordStrength;
    d.passwordOptions = b.passwordOptions;
    d.passwordAgeLimitDays = b.passwordAgeLimitDays;
    d.lastPasswordChange = b.lastPasswordChange;
    d.permissions = b.permissions;
    return Status::ok();
}

// Describes each slot to a logged-in client; the key material itself is not copied.
Status TokenAgent::slots(std::uint32_t serial, protocol::SlotTable& table)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::Body& b = *m_token->body;
    table.defaultSlot = b.defaultSlot;
    // Unused slots keep their default entries so that slot n stays at index n - 1. With slots 1
    // and 3 used out of 4, the table still has four entries, and those at index 1 and 3 say
    // unused.
    table.slots.assign(b.slotCount, {});
    for (unsigned i = 0; i < b.slotCount; ++i) {
        const keyfile::KeySlot& k = b.slots[i];
        protocol::SlotInfo& s = table.slots[i];
        if (!k.used)
            continue;
        s.used = true;
        s.algorithm = k.algorithm;
        s.keySubId = k.keySubId;
        s.keyId = k.keyId;
        s.keyLength = k.keyLength;
        s.terminator = k.terminator;
        s.groupCode = k.groupCode;
        s.extraWord = k.extraWord;
        s.name = k.name;
    }
    return Status::ok();
}

// Counts a failed attempt; the caller holds m_mutex. The attempt that brings on the full lock is
// itself answered with LockedByFailures, any other with Refused, even if a time lock follows from
// it.
Status TokenAgent::loginFailed(std::uint32_t serial)
{
    return m_lockout.recordFailure(serial) == Lockout::State::Locked ? Status::fail(code::LockedByFailures)
                                                                     : Status::fail(code::Refused);
}

// Gathers what can refuse an attempt before the digest is looked at, so an attempt on a locked or
// blank key-file is not counted as a failure. The caller holds m_mutex.
Status TokenAgent::beforePasswordTry(std::uint32_t serial, keyfile::Image& image)
{
    // With no key-file attached, say why: none there, or one we could not use.
    if (!m_token && !m_lastEnable.isOk())
        return m_lastEnable;
    if (Status s = requireToken(serial); !s.isOk())
        return s;
    if (!m_token->image.header.configured())
        return Status::fail(code::NotSetUp);
    switch (m_lockout.state(serial)) {
    case Lockout::State::Locked:
        return Status::fail(code::LockedByFailures);
    case Lockout::State::TimeLocked:
        return Status::fail(code::TimeLocked);
    case Lockout::State::Open:
        break;
    }
    // A copy, because the caller derives from it after m_mutex is released, when the token may be
    // replaced.
    image = m_token->image;
    return Status::ok();
}

// Shared by login and checkPassword, which hold m_slow. It checks and copies under m_mutex,
// derives and opens without it, then takes it again for the verdict. On Ok, key and body are
// filled and held still owns m_mutex, so the caller can use m_token without another check.
Status TokenAgent::tryPassword(std::uint32_t serial, DigestView digest, std::unique_ptr<keyfile::SealKey>& key,
                               std::unique_ptr<keyfile::Body>& body, std::unique_lock<std::mutex>& held)
{
    keyfile::Image image;
    {
        std::lock_guard lock(m_mutex);
        if (Status s = beforePasswordTry(serial, image); !s.isOk())
            return s;
        // The all-zero digest is sent on purpose as a failing attempt: it never opens anything.
        if (isAllZero(digest))
            return loginFailed(serial);
    }

    // The slow derivation runs with m_mutex free, so encryption and queries are not held up by it.
    key = keyfile::deriveSealKey(digest, image.header);
    const keyfile::Error opened = keyfile::open(image, *key, body);

    // Locked through the caller's object so that the check below, the lockout record and the
    // caller's own changes happen under one hold of the mutex.
    held = std::unique_lock(m_mutex);
    // The token went or its file changed during the derivation. The result is about the old bytes,
    // so neither a success nor a failure is recorded.
    if (!m_token || m_token->image.bytes != image.bytes)
        return Status::fail(code::GeneralFailure, ext::FileChanged);
    if (opened == keyfile::Error::WrongPassword)
        return loginFailed(serial);
    // Damage or a newer format says nothing about the password, so it does not count as a failed
    // attempt.
    if (opened != keyfile::Error::None)
        return fromKeyFileError(opened);
    m_lockout.recordSuccess(serial);
    return Status::ok();
}

// Logging in again is allowed: it replaces key and body and sends LoggedIn once more.
Status TokenAgent::login(std::uint32_t serial, DigestView digest)
{
    // One password operation at a time. Otherwise several attempts could pass the lockout test
    // together before the first failure was recorded. m_slow is taken before m_mutex wherever both
    // are needed, and the reverse order could deadlock.
    std::lock_guard slow(m_slow);
    std::unique_ptr<keyfile::SealKey> key;
    std::unique_ptr<keyfile::Body> body;
    std::unique_lock<std::mutex> held;
    if (Status s = tryPassword(serial, digest, key, body, held); !s.isOk())
        return s;
    // Streams from an earlier login are dropped and made anew from the body just opened.
    m_token->streams.clear();
    m_token->sealKey = std::move(key);
    m_token->body = std::move(body);
    m_events.tokenEvent(serial, event::LoggedIn);
    return Status::ok();
}

// Runs the same attempt as login, with the same effect on the lockout, but drops the key and the
// body on return. A login already in place is not touched.
Status TokenAgent::checkPassword(std::uint32_t serial, DigestView digest)
{
    std::lock_guard slow(m_slow);
    std::unique_ptr<keyfile::SealKey> key;
    std::unique_ptr<keyfile::Body> body;
    std::unique_lock<std::mutex> held;
    return tryPassword(serial, digest, key, body, held);
}

// Logging out of a token that is not logged in is Ok and sends no event.
Status TokenAgent::logout(std::uint32_t serial)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireToken(serial); !s.isOk())
        return s;
    if (m_token->loggedIn()) {
        m_token->forgetKeys();
        m_events.tokenEvent(serial, event::LoggedOut);
    }
    return Status::ok();
}

// Needs a login. Callers change the copy and hand it to commit, so if the write fails the body in
// memory still matches the file.
std::unique_ptr<keyfile::Body> TokenAgent::copyBody() const
{
    return std::make_unique<keyfile::Body>(*m_token->body);
}

// Writes header and body to the file, then makes them the token's state. The caller holds m_mutex.
// A null key means the current seal key, which needs a login; a new key must have been derived
// with the salt and iteration count in header, or the file could not be opened again.
Status TokenAgent::commit(keyfile::Header header, std::unique_ptr<keyfile::Body> body,
                          std::unique_ptr<keyfile::SealKey> key)
{
    Token& t = *m_token;
    // Never write over a file that is not the one we loaded: a tool may have put another there.
    const auto now = fileIdentity(t.path);
    if (!now || !t.identity || *now != *t.identity)
        return Status::fail(code::GeneralFailure, ext::FileChanged);
    const keyfile::SealKey& sealWith = key ? *key : *t.sealKey;
    const std::vector<std::uint8_t> bytes = keyfile::seal(header, *body, sealWith);
    keyfile::Image image;
    // The sealed bytes are parsed before they go to disk, so a file that enable could not load is
    // never written. The parse also yields the token's new image.
    if (keyfile::parse(bytes, image) != keyfile::Error::None)
        return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
    // A returned error means failure. Up to here nothing in memory has changed, so the old state
    // stays valid.
    if (replaceFileAtomically(t.path, bytes))
        return Status::fail(code::GeneralFailure, ext::WriteFault);
    t.image = std::move(image);
    // Our own write put a new file there; without taking its identity the next commit could
    // mistake it for a foreign one.
    t.identity = fileIdentity(t.path);
    if (key)
        t.sealKey = std::move(key);
    t.body = std::move(body);
    return Status::ok();
}

// For changes to the body alone: the header keeps its salt and iteration count, so the current
// seal key still fits.
Status TokenAgent::commit(std::unique_ptr<keyfile::Body> body)
{
    return commit(m_token->image.header, std::move(body), nullptr);
}

// Works with or without a login, since the old digest is proved against the file itself. Both
// derivations run without m_mutex, under m_slow.
Status TokenAgent::changePassword(std::uint32_t serial, DigestView oldDigest, DigestView newDigest)
{
    // Login counts an all-zero digest as a failure without trying it, so a key-file sealed with
    // one could never be opened.
    if (isAllZero(newDigest))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    std::lock_guard slow(m_slow);
    keyfile::Image image;
    {
        std::lock_guard lock(m_mutex);
        if (Status s = requireToken(serial); !s.isOk())
            return s;
        if (!m_token->image.header.configured())
            return Status::fail(code::NotSetUp);
        if (m_lockout.state(serial) == Lockout::State::Locked)
            return Status::fail(code::LockedByFailures);
        if (m_lockout.state(serial) == Lockout::State::TimeLocked)
            return Status::fail(code::TimeLocked);
        if (isAllZero(oldDigest))
            return loginFailed(serial);
        image = m_token->image;
    }

    const auto oldKey = keyfile::deriveSealKey(oldDigest, image.header);
    std::unique_ptr<keyfile::Body> body;
    const keyfile::Error opened = keyfile::open(image, *oldKey, body);
    keyfile::Header header = image.header;
    std::unique_ptr<keyfile::SealKey> newKey;
    // The second derivation is made only once the old password has opened the file; a wrong one
    // costs a single derivation.
    if (opened == keyfile::Error::None) {
        // The old salt with a new password would tie the two derivations together.
        if (!randomBytes(header.salt))
            return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
        newKey = keyfile::deriveSealKey(newDigest, header);
    }

    std::lock_guard lock(m_mutex);
    if (!m_token || m_token->image.bytes != image.bytes)
        return Status::fail(code::GeneralFailure, ext::FileChanged);
    if (opened == keyfile::Error::WrongPassword)
        return loginFailed(serial);
    if (opened != keyfile::Error::None)
        return fromKeyFileError(opened);
    // The password was right, so this is recorded even if the permission test below refuses the
    // change.
    m_lockout.recordSuccess(serial);
    if ((body->permissions & keyfile::permission::ChangePassword) == 0)
        return Status::fail(code::Refused, ext::AccessDenied);
    body->lastPasswordChange = fileTimeNow();
    // Read before commit, which puts an opened body and key into the token whether or not there
    // was a login.
    const bool wasLoggedIn = m_token->loggedIn();
    // The key has to be passed here: without a login the token has no seal key for commit to fall
    // back on.
    if (Status s = commit(header, std::move(body), std::move(newKey)); !s.isOk())
        return s;
    if (!wasLoggedIn)
        m_token->forgetKeys(); // opening the file to change it is not a login
    m_events.tokenEvent(serial, event::TokenChanged);
    return Status::ok();
}

// Gives a blank key-file its first password and, if wanted, a name. The lockout plays no part, as
// there is no password yet to guess. The token is left logged out, so the client still has to log
// in.
Status TokenAgent::setUp(std::uint32_t serial, DigestView digest, const std::optional<keyfile::Name>& name)
{
    if (isAllZero(digest))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    std::lock_guard slow(m_slow);
    keyfile::Image image;
    {
        std::lock_guard lock(m_mutex);
        if (!m_token && !m_lastEnable.isOk())
            return m_lastEnable;
        if (Status s = requireToken(serial); !s.isOk())
            return s;
        if (m_token->image.header.configured())
            return Status::fail(code::Refused, ext::AlreadyExists);
        image = m_token->image;
    }

    // The slow part (the iteration count is calibrated, then the password derived) outside the lock.
    keyfile::Header header = image.header;
    header.iterations = 0;
    // A name from the caller wins, then the one in the blank header, then the fixed default. An
    // empty name over an unnamed header gives "My Key-File".
    if (name && !isEmptyName(*name))
        header.name = *name;
    if (isEmptyName(header.name))
        header.name = keyfile::toName(kFirstKeyFileName);
    keyfile::Body body;
    body.lastPasswordChange = fileTimeNow();
    const std::vector<std::uint8_t> bytes = keyfile::create(header, body, digest);
    keyfile::Image made;
    // Parsed back before anything is replaced. The configured() test makes sure that the result is
    // no longer blank, as a blank one would let setUp run again.
    if (keyfile::parse(bytes, made) != keyfile::Error::None || !made.header.configured())
        return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);

    std::lock_guard lock(m_mutex);
    if (!m_token || m_token->image.bytes != image.bytes)
        return Status::fail(code::GeneralFailure, ext::FileChanged);
    Token& t = *m_token;
    // Only the blank file we loaded is replaced: never one that a restore or another tool put there.
    const auto now = fileIdentity(t.path);
    std::vector<std::uint8_t> onDisk;
    // Stricter than commit: besides the identity, the whole contents must still equal the blank
    // image. A file that cannot be read is refused as well.
    if (!now || !t.identity || *now != *t.identity || readWholeFile(t.path, keyfile::kMaxFileSize, onDisk) ||
        onDisk != image.bytes)
        return Status::fail(code::GeneralFailure, ext::FileChanged);
    if (replaceFileAtomically(t.path, bytes))
        return Status::fail(code::GeneralFailure, ext::WriteFault);
    t.image = std::move(made);
    t.identity = fileIdentity(t.path);
    t.forgetKeys();
    m_events.tokenEvent(serial, event::TokenChanged);
    return Status::ok();
}

// Asking again once there is a pair is Ok and writes nothing. The pair is made under m_mutex, so
// other requests wait for it.
Status TokenAgent::generateKeyPair(std::uint32_t serial)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    if (m_token->body->keyPairSize != 0)
        return Status::ok(); // a pair once made is the key-file's for good: data may be sealed to it
    auto body = copyBody();
    if (!keyfile::makeKeyPair(*body))
        return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
    // Nothing a client reads changed, so no event.
    return commit(std::move(body));
}

// The public key is worked out from the stored private key on each call, so the two cannot drift
// apart.
Status TokenAgent::transferPublicKey(std::uint32_t serial, transfer::PublicKey& out)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    if (!m_token->body->hasTransferKey) {
        // Made once and kept: updates already sent for this public key must still open.
        auto body = copyBody();
        if (!transfer::makePrivateKey(body->transferKey))
            return Status::fail(code::GeneralFailure);
        body->hasTransferKey = true;
        // The private key must be in the file before its public key is handed out. Otherwise a
        // failed write would leave others sealing to a key that is gone.
        if (Status s = commit(std::move(body)); !s.isOk())
            return s;
    }
    // After a commit m_token->body is the new body, so this reads the key just stored.
    if (!transfer::publicKeyOf(m_token->body->transferKey, out))
        return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
    return Status::ok();
}

// Seals the key of one slot for another key-file and changes nothing here. The target serial goes
// into the description, and importTransferred refuses a description that names a serial other than
// its own.
Status TokenAgent::sealForTransfer(std::uint32_t serial, unsigned slot, std::uint32_t targetSerial,
                                   const transfer::PublicKey& recipient, transfer::KeyDescription& description,
                                   transfer::SealedKey& out)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::KeySlot* key = m_token->body->slot(slot);
    // A slot number out of range and an empty slot get the same answer.
    if (key == nullptr || !key->used)
        return Status::fail(code::NotFound);
    description = {targetSerial, key->algorithm, key->keyLength, key->keyId, key->keySubId};
    if (!transfer::seal(recipient, description, key->key, out))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    return Status::ok();
}

// Takes in a sealed key with one of three results: the very same key is already held (Ok, added
// stays false), another key has the same ids (AlreadyExists), or it goes into the lowest free
// slot. slot is set only on Ok.
Status TokenAgent::importTransferred(std::uint32_t serial, const transfer::KeyDescription& description,
                                     const keyfile::Name& name, std::uint32_t groupCode,
                                     const transfer::SealedKey& sealed, unsigned& slot, bool& added)
{
    added = false;
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    if (description.targetSerial != serial)
        return Status::fail(code::Refused, ext::AccessDenied);
    const keyfile::Body& current = *m_token->body;
    // The algorithm is tested first because the cast for the length is meaningful only for a known
    // one. The length is in bits and must be exactly that algorithm's.
    if (!isAlgorithm(description.algorithm) || description.keyId == 0 ||
        description.keyLength != keyLengthBits(static_cast<Algorithm>(description.algorithm)))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    // Without a pair of our own nothing can have been sealed to this key-file: the pair the update
    // was sealed to is not here (the key-file came back from a copy older than its request). The
    // update is not damaged, so this is not told as such.
    if (!current.hasTransferKey)
        return Status::fail(code::NotFound);
    LockedBuffer material(kKeyMaterialSize);
    if (!transfer::open(current.transferKey, description, sealed, material.span().first<kKeyMaterialSize>()))
        return Status::fail(code::Refused, ext::KeyFileDamaged);

    if (const unsigned existing = current.findKey(description.keyId, description.keySubId); existing != 0) {
        const keyfile::KeySlot& held = current.slots[existing - 1];
        // Differences are collected over the algorithm and all bytes with no early exit, so the
        // time taken does not show where two keys part. Equal keys leave 0; bytes 0x41 and 0x40
        // leave 0x01.
        std::uint8_t diff = held.algorithm ^ static_cast<std::uint8_t>(description.algorithm);
        for (std::size_t i = 0; i < kKeyMaterialSize; ++i)
            diff |= static_cast<std::uint8_t>(held.key[i] ^ material.data()[i]);
        if (diff != 0)
            return Status::fail(code::Refused, ext::AlreadyExists); // never replace a key silently
        // Importing the same update twice is therefore harmless: the second time gives the
        // existing slot and writes nothing.
        slot = existing;
        return Status::ok();
    }
    unsigned free = 0;
    // Slots count from 1, so 0 can mean that none is free. With 1 and 2 used and 3 empty, the loop
    // ends with free at 3.
    for (unsigned n = 1; n <= current.slotCount && free == 0; ++n)
        if (!current.slot(n)->used)
            free = n;
    if (free == 0)
        return Status::fail(code::NotFound, ext::NotSupported);

    auto body = copyBody();
    keyfile::KeySlot& s = body->slots[free - 1];
    // Starts from a default slot, so the fields not set below carry nothing over from an earlier
    // key.
    s = keyfile::KeySlot{};
    s.used = true;
    s.algorithm = static_cast<std::uint8_t>(description.algorithm);
    s.keyId = description.keyId;
    s.keySubId = description.keySubId;
    s.keyLength = description.keyLength;
    s.groupCode = groupCode;
    s.name = isEmptyName(name) ? defaultKeyName(free) : name;
    std::copy(material.data(), material.data() + kKeyMaterialSize, s.key.begin());
    if (Status st = commit(std::move(body)); !st.isOk())
        return st;
    // The results are set only after the commit, so a failed write reports no slot and leaves
    // added false.
    slot = free;
    added = true;
    m_events.tokenEvent(serial, event::TokenChanged);
    return Status::ok();
}

// The name is in the header, which tokenInfo reads without a login. The body is sealed again
// unchanged, since commit writes both together.
Status TokenAgent::renameToken(std::uint32_t serial, const keyfile::Name& name)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    if (isEmptyName(name))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    if ((m_token->body->permissions & keyfile::permission::RenameToken) == 0)
        return Status::fail(code::Refused, ext::AccessDenied);
    keyfile::Header header = m_token->image.header;
    header.name = name;
    if (Status s = commit(header, copyBody(), nullptr); !s.isOk())
        return s;
    m_events.tokenEvent(serial, event::DetailsChanged);
    return Status::ok();
}

// Makes a new key in a chosen empty slot. name goes both ways: left empty by the caller, it comes
// back as the default for the slot. The ids are set before the write and count only on Ok.
Status TokenAgent::createKey(std::uint32_t serial, unsigned slot, std::uint32_t algorithm, bool makeDefault,
                             keyfile::Name& name, std::uint32_t& keyId, std::uint16_t& keySubId)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::Body& current = *m_token->body;
    if ((current.permissions & keyfile::permission::CreateKeys) == 0)
        return Status::fail(code::Refused, ext::AccessDenied);
    if (!isAlgorithm(algorithm) || current.slot(slot) == nullptr)
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    if (current.slot(slot)->used)
        return Status::fail(code::Refused, ext::AlreadyExists);
    if (isEmptyName(name))
        name = defaultKeyName(slot);
    const keyfile::Header& h = m_token->image.header;
    auto body = copyBody();
    if (!keyfile::addKey(*body, slot, static_cast<Algorithm>(algorithm), name, h.hasGroupCode ? h.groupCode : 0))
        return Status::fail(code::GeneralFailure);
    // Set in the same copy, so the new key and its role as default reach the file in one write.
    if (makeDefault)
        body->defaultSlot = static_cast<std::uint8_t>(slot);
    // Read now because commit takes the body over.
    keyId = body->slots[slot - 1].keyId;
    keySubId = body->slots[slot - 1].keySubId;
    if (Status s = commit(std::move(body)); !s.isOk())
        return s;
    m_events.tokenEvent(serial, event::SlotsChanged);
    return Status::ok();
}

Status TokenAgent::deleteKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const unsigned slot = m_token->body->findKey(keyId, keySubId);
    if (slot == 0)
        return Status::fail(code::NotFound);
    auto body = copyBody();
    // Resetting the whole slot removes the key material along with its description.
    body->slots[slot - 1] = keyfile::KeySlot{};
    // 0 stands for no default; without this the default would point at an empty slot.
    if (body->defaultSlot == slot)
        body->defaultSlot = 0;
    if (Status s = commit(std::move(body)); !s.isOk())
        return s;
    // encrypt uses a cached stream without looking at the slots, so a stream left here would go on
    // serving the deleted key. It is dropped only after the commit, as a failed write keeps the
    // key.
    m_token->streams.erase({keyId, keySubId});
    m_events.tokenEvent(serial, event::SlotsChanged);
    return Status::ok();
}

// Cached streams stay valid because they are filed under the key ids, not the name.
Status TokenAgent::renameKey(std::uint32_t serial, unsigned slot, const keyfile::Name& name)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::KeySlot* k = m_token->body->slot(slot);
    if (k == nullptr || !k->used)
        return Status::fail(code::NotFound);
    if (isEmptyName(name))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    auto body = copyBody();
    body->slot(slot)->name = name;
    if (Status s = commit(std::move(body)); !s.isOk())
        return s;
    m_events.tokenEvent(serial, event::SlotsChanged);
    return Status::ok();
}

// Only a slot that holds a key can become the default; to have none, the default key has to be
// deleted.
Status TokenAgent::setDefaultKey(std::uint32_t serial, unsigned slot)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::KeySlot* k = m_token->body->slot(slot);
    if (k == nullptr || !k->used)
        return Status::fail(code::NotFound);
    auto body = copyBody();
    body->defaultSlot = static_cast<std::uint8_t>(slot);
    if (Status s = commit(std::move(body)); !s.isOk())
        return s;
    m_events.tokenEvent(serial, event::SlotsChanged);
    return Status::ok();
}

// Transforms data in place, with offset giving the position of its first byte in the key stream.
// The lock covers only finding or making the stream.
Status TokenAgent::encrypt(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, IvView iv,
                           std::uint64_t offset, std::uint8_t* data, std::size_t len)
{
    std::shared_ptr<const KeyStream> stream;
    {
        std::lock_guard lock(m_mutex);
        if (Status s = requireLogin(serial); !s.isOk())
            return s;
        // On a miss operator[] inserts an empty entry, which is why the not-found path below has
        // to erase it again.
        auto& cached = m_token->streams[{keyId, keySubId}];
        if (!cached) {
            const unsigned slot = m_token->body->findKey(keyId, keySubId);
            if (slot == 0) {
                m_token->streams.erase({keyId, keySubId});
                return Status::fail(code::NotFound);
            }
            const keyfile::KeySlot& k = *m_token->body->slot(slot);
            cached = KeyStream::create(static_cast<Algorithm>(k.algorithm), k.key);
        }
        // The shared pointer keeps the stream alive if a logout or deleteKey empties the cache
        // while the transform runs.
        stream = cached;
    }
    // The transform runs outside the lock: many requests, from many clients, at once.
    if (!stream->apply(iv, offset, data, data, len))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    return Status::ok();
}

// Makes a context for a slot's key or for a passphrase digest and returns a random id for it.
// Contexts last until they are released or the login ends.
Status TokenAgent::acquireKeyContext(std::uint32_t serial, unsigned slot, const std::optional<Digest>& passphrase,
                                     std::uint64_t& context)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    Token::KeyContext made;
    if (slot == kPassphraseSlot) {
        if (!passphrase)
            return Status::fail(code::GeneralFailure, ext::InvalidParameter);
        made.passphrase = passphrase;
    } else {
        // Slots count from 0 in this call but from 1 in the body: slot 0 here is slot 1 there.
        const keyfile::KeySlot* k = m_token->body->slot(slot + 1);
        if (k == nullptr || !isAlgorithm(k->algorithm))
            return Status::fail(code::NotFound);
        // The context gets a stream of its own, apart from the cache that encrypt keeps.
        made.stream = KeyStream::create(static_cast<Algorithm>(k->algorithm), k->key);
    }
    std::uint64_t id = 0;
    // Starting at 0 forces a first draw. A drawn 0 or an id in use is drawn again, so 0 is never a
    // valid context.
    while (id == 0 || m_token->contexts.count(id) != 0)
        if (!randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id)))
            return Status::fail(code::GeneralFailure);
    m_token->contexts.emplace(id, std::move(made));
    context = id;
    return Status::ok();
}

// Needs no login, but a logout has already dropped the contexts, so releasing one afterwards gives
// NotFound.
Status TokenAgent::releaseKeyContext(std::uint32_t serial, std::uint64_t context)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireToken(serial); !s.isOk())
        return s;
    const auto it = m_token->contexts.find(context);
    if (it == m_token->contexts.end())
        return Status::fail(code::NotFound);
    // Wiped before the erase, after which the digest could no longer be reached.
    if (it->second.passphrase)
        secureWipe(it->second.passphrase->data(), it->second.passphrase->size());
    m_token->contexts.erase(it);
    return Status::ok();
}

// Finds the stream in one of three ways: a slot context has its own, a passphrase context reuses
// its last one if the vector is the same, and otherwise a new one is derived.
Status TokenAgent::encryptWithContext(std::uint32_t serial, std::uint64_t context, IvView iv, std::uint64_t offset,
                                      std::uint8_t* data, std::size_t len)
{
    std::shared_ptr<const KeyStream> stream;
    std::optional<Digest> passphrase;
    {
        std::lock_guard lock(m_mutex);
        if (Status s = requireLogin(serial); !s.isOk())
            return s;
        const auto it = m_token->contexts.find(context);
        if (it == m_token->contexts.end())
            return Status::fail(code::NotFound);
        Token::KeyContext& k = it->second;
        if (k.stream) {
            // Say a passphrase member comes in two buffers with the same vector: the first derives
            // a stream and stores it, the second at a later offset finds it in lastStream. A
            // buffer with another vector derives again and takes its place, as only one is kept.
            stream = k.stream;
        } else if (k.lastStream && std::equal(iv.begin(), iv.end(), k.lastIv.begin())) {
            stream = k.lastStream;
        } else {
            // Copied, because the context may be released while the derivation runs outside the
            // lock.
            passphrase = k.passphrase;
        }
    }
    if (passphrase) {
        // A passphrase key costs a full derivation per vector: made outside the lock, kept for the
        // member's following buffers.
        stream = passphraseKeyStream(*passphrase, iv);
        secureWipe(passphrase->data(), passphrase->size());
        std::lock_guard lock(m_mutex);
        // Token and context are looked up again, since either may have gone meanwhile. If so, the
        // stream is not kept but still serves this request.
        if (m_token) {
            const auto it = m_token->contexts.find(context);
            if (it != m_token->contexts.end()) {
                // Vector and stream are stored under the same lock, so a reader never pairs one
                // with the other's predecessor.
                std::copy(iv.begin(), iv.end(), it->second.lastIv.begin());
                it->second.lastStream = stream;
            }
        }
    }
    if (!stream->apply(iv, offset, data, data, len))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    return Status::ok();
}

} // namespace zxp::zxpapi
