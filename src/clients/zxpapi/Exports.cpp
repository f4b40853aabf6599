// The exported functions: argument checks, the caller's buffers and the thread's last error here;
// the token work in the agent (Client.cpp), the transforms in Transforms.cpp.
#include "clients/zxpapi/zxpapi.h"

#include "clients/zxpapi/Client.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/TokenStore.h"
#include "clients/zxpapi/Transforms.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

using namespace zxp;
using namespace zxp::zxpapi;
using protocol::Message;
using protocol::Op;
using protocol::Reader;

namespace {

// Holds the extended code of the latest failure on this thread. One thread's failures can't
// overwrite what another thread is about to read through Internal_Zxp_GetLastError.
thread_local std::uint32_t t_lastError = 0;

// Turns an internal Status into the plain number an exported function returns, recording the
// extended code on the way. A success leaves t_lastError as it was, so the stored value means
// something only straight after a call that failed.
std::uint32_t finish(Status s)
{
    // Status::fail already fills extended with the main code when no extended one is given, so the
    // fallback here matters only for a Status built some other way with extended left at 0.
    if (!s.isOk())
        t_lastError = s.extended != 0 ? s.extended : s.code;
    return s.code;
}

// Runs the body of an exported function and turns whatever happens into a result code. The callers
// are C functions, so no C++ exception may leave them: running out of memory becomes NoMemory, any
// other exception becomes GeneralFailure, and both also set the thread's last error through
// finish.
template <class F> std::uint32_t guarded(F&& f) noexcept
{
    try {
        return finish(f());
    } catch (const std::bad_alloc&) {
        return finish(Status::fail(code::NoMemory));
    } catch (...) {
        return finish(Status::fail(code::GeneralFailure));
    }
}

// Slot numbers elsewhere in this interface are 8 bits wide, so 0xFFFF in the 16-bit slot argument
// of Internal_Zxp_AcquireKeyContext can't collide with a real one.
constexpr std::uint16_t kPassphraseSlot = 0xFFFF; // a key context for a passphrase digest, not a key slot

// The common answer to a bad argument: the caller sees GeneralFailure, and only the last error
// tells it apart from other general failures, as InvalidParameter.
Status invalid()
{
    return Status::fail(code::GeneralFailure, ext::InvalidParameter);
}

// Answers a yes/no question in the form of a result code. A "no" is Refused, which finish records
// as the last error like any other failure, so callers must compare with Refused to tell "no" from
// a call that went wrong.
Status yesOrRefused(bool yes)
{
    return yes ? Status::ok() : Status::fail(code::Refused);
}

// Sends a request whose reply carries nothing the caller needs; only the status of the call is
// passed on and the reply body is dropped.
Status simpleCall(Message& request)
{
    Reply reply;
    return Client::instance().call(request, reply);
}

// Asks the agent for the token's state on each call, with nothing kept here between calls. Callers
// must look at info only when the returned Status is ok, because it can be filled in before the
// reply is found to be malformed.
Status tokenInfo(std::uint32_t serial, protocol::TokenInfo& info)
{
    Message request;
    request.op(Op::TokenInfo).u32(serial);
    Reply reply;
    if (Status s = Client::instance().call(request, reply); !s.isOk())
        return s;
    Reader r = reply.body();
    info = protocol::getTokenInfo(r);
    // A reply with bytes left over does not have the layout this code expects, so it is reported
    // as a failure even though the fields could be read.
    return r.atEnd() ? Status::ok() : Status::fail(code::GeneralFailure);
}

// Works like tokenInfo, but for the larger record that holds permissions, policy words and
// password settings. The same rule applies: use details only after an ok status.
Status tokenDetails(std::uint32_t serial, protocol::TokenDetails& details)
{
    Message request;
    request.op(Op::TokenDetails).u32(serial);
    Reply reply;
    if (Status s = Client::instance().call(request, reply); !s.isOk())
        return s;
    Reader r = reply.body();
    details = protocol::getTokenDetails(r);
    return r.atEnd() ? Status::ok() : Status::fail(code::GeneralFailure);
}

// Reads the token's details afresh and tests the given bit, so a changed permission shows at the
// next call. A failure to reach the token is returned as it is and is not turned into a "no".
Status permission(std::uint32_t serial, std::uint32_t bit)
{
    protocol::TokenDetails d;
    if (Status s = tokenDetails(serial, d); !s.isOk())
        return s;
    return yesOrRefused((d.permissions & bit) != 0);
}

// Fetches the whole slot table in one request; the functions that look up, count or scan keys all
// work on such a copy. It is a snapshot, so a slot seen as free here may be taken by the time a
// later request reaches the agent.
Status slotTable(std::uint32_t serial, protocol::SlotTable& table)
{
    Message request;
    request.op(Op::Slots).u32(serial);
    Reply reply;
    if (Status s = Client::instance().call(request, reply); !s.isOk())
        return s;
    Reader r = reply.body();
    auto t = protocol::getSlotTable(r);
    if (!t)
        return Status::fail(code::GeneralFailure);
    // The caller's table is replaced only after the reply has been decoded, so a failure leaves it
    // untouched.
    table = std::move(*t);
    return Status::ok();
}

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

// At most capacity − 1 units and the NUL, never half a surrogate pair.
void putText(std::u16string_view text, char16_t* buf, std::uint32_t capacity)
{
    if (buf == nullptr || capacity == 0)
        return;
    // One unit is kept back for the NUL. With capacity 4 and a text of "A", "B" and a surrogate
    // pair (4 units), n starts at 3, text[2] is the first half of the pair, so n drops to 2 and
    // the buffer gets "AB" and the NUL.
    std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
    // The surrogate test applies only when the text is really being cut; a text that fits is
    // copied unit for unit, whatever it ends with.
    if (n < text.size() && n > 0 && isHighSurrogate(text[n - 1]))
        --n;
    std::copy_n(text.begin(), n, buf);
    buf[n] = 0;
}

// The narrow form is UTF-8, cut only between characters.
void putText(std::u16string_view text, char* buf, std::uint32_t capacity)
{
    if (buf == nullptr || capacity == 0)
        return;
    const std::string narrow = platform::toUtf8Lossy(text);
    std::size_t n = std::min<std::size_t>(narrow.size(), capacity - 1);
    // Looks at the first byte that would be left out: if it is a continuation byte (10xxxxxx), the
    // cut falls inside a character and moves back. For "aé" (61 C3 A9) and capacity 3, n starts at
    // 2, byte 2 is A9, so n becomes 1; byte 1 is C3, a lead byte, and only "a" is copied. The n <
    // size test also keeps the index in range when everything fits.
    while (n > 0 && n < narrow.size() && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(buf, narrow.data(), n);
    buf[n] = 0;
}

// Makes a view of a caller's text, where length is counted in UTF-16 units. Null gives an empty
// view, which is why callers that allow a missing text need no branch of their own. The view
// points into the caller's memory and is good only during the call.
std::u16string_view textOf(const char16_t* text, std::uint32_t length)
{
    return text == nullptr ? std::u16string_view() : std::u16string_view(text, platform::boundedLength(text, length));
}

// Copies one slot's fields into whichever outputs the caller supplied; a null pointer means the
// value is not wanted. Char selects the UTF-16 or the UTF-8 putText, so the W and A exports share
// this code. The slot must exist in the table, since the result of table.slot is used without a
// test: both callers establish that first.
template <class Char>
void fillSlotOutputs(const protocol::SlotTable& table, unsigned slot, Char* name, std::uint32_t capacity,
                     std::uint32_t* isDefault, std::uint32_t* algorithm, std::uint32_t* keyLength,
                     std::uint32_t* terminator, std::uint32_t* keyIdHigh, std::uint16_t* keySubIdLow,
                     std::uint32_t* groupCode, std::uint32_t* extraWord)
{
    const protocol::SlotInfo& s = *table.slot(slot);
    putText(keyfile::fromName(s.name), name, capacity);
    // Slot numbers start at 1 and a defaultSlot of 0 means there is no default, so with no default
    // set this comes out as 0 for a real slot.
    if (isDefault)
        *isDefault = table.defaultSlot == slot ? 1 : 0;
    if (algorithm)
        *algorithm = s.algorithm;
    if (keyLength)
        *keyLength = s.keyLength;
    if (terminator)
        *terminator = s.terminator;
    if (keyIdHigh)
        *keyIdHigh = s.keyId;
    if (keySubIdLow)
        *keySubIdLow = s.keySubId;
    if (groupCode)
        *groupCode = s.groupCode;
    if (extraWord)
        *extraWord = s.extraWord;
}

// Looks a key up by its position. The outputs are written only after the slot is known to hold a
// key, so on failure the caller's variables keep their old values.
template <class Char>
Status keyInfoForSlot(std::uint32_t serial, std::uint8_t slot, Char* name, std::uint32_t capacity,
                      std::uint32_t* isDefault, std::uint32_t* algorithm, std::uint32_t* keyLength,
                      std::uint32_t* terminator, std::uint32_t* keyIdHigh, std::uint16_t* keySubIdLow,
                      std::uint32_t* groupCode, std::uint32_t* extraWord)
{
    protocol::SlotTable table;
    if (Status s = slotTable(serial, table); !s.isOk())
        return s;
    const protocol::SlotInfo* info = table.slot(slot);
    // A number outside the table and a slot that exists but is empty give the same NotFound here;
    // Zxp_IsEncryptionKeySlotFree is the call that tells them apart.
    if (info == nullptr || !info->used)
        return Status::fail(code::NotFound);
    fillSlotOutputs(table, slot, name, capacity, isDefault, algorithm, keyLength, terminator, keyIdHigh, keySubIdLow,
                    groupCode, extraWord);
    return Status::ok();
}

// Looks a key up by its identifier pair and also reports the slot it was found in. Apart from that
// search it gives the same outputs as keyInfoForSlot.
template <class Char>
Status keyInfo(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, std::uint8_t* slotOut, Char* name,
               std::uint32_t capacity, std::uint32_t* isDefault, std::uint32_t* algorithm, std::uint32_t* keyLength,
               std::uint32_t* terminator, std::uint32_t* keyIdHigh, std::uint16_t* keySubIdLow,
               std::uint32_t* groupCode, std::uint32_t* extraWord)
{
    protocol::SlotTable table;
    if (Status s = slotTable(serial, table); !s.isOk())
        return s;
    const unsigned slot = table.find(keyId, keySubId);
    // Slots count from 1, which leaves 0 free to mean that no slot holds this key.
    if (slot == 0)
        return Status::fail(code::NotFound);
    if (slotOut)
        *slotOut = static_cast<std::uint8_t>(slot);
    fillSlotOutputs(table, slot, name, capacity, isDefault, algorithm, keyLength, terminator, keyIdHigh, keySubIdLow,
                    groupCode, extraWord);
    return Status::ok();
}

// Shared by the narrow and wide exports; the path arrives here as bytes, and an empty one is sent
// as length 0.
Status disable(const std::string& path)
{
    // The length travels in a 16-bit field. The limit of 4096 bytes, well under 65535, keeps the
    // cast below from losing bits and the length from disagreeing with the bytes that follow it.
    if (path.size() > 4096)
        return invalid();
    Message request;
    request.op(Op::Disable).u16(static_cast<std::uint16_t>(path.size())).raw(path.data(), path.size());
    return simpleCall(request);
}

// Guards g_initCount, and is also held while the last Zxp_Uninitialise clears the shared state, so
// the count can't rise halfway through that clean-up.
std::mutex g_initMutex;
// Number of successful Zxp_Initialise calls not yet matched by Zxp_Uninitialise.
unsigned g_initCount = 0;

// Guards the set of handles only, not the hash objects they point to.
std::mutex g_hashMutex;
// The handles given out by Zxp_HashBuffer_Start and not yet ended. A pointer from a caller is
// looked up here before it is cast, so one that was never issued, or was already ended, is refused
// without being dereferenced.
std::unordered_set<void*> g_hashContexts;

// Decides from the process environment: a non-empty SSH variable is enough, and otherwise the
// logind state file of the current session is consulted. When neither gives an answer the session
// counts as local.
bool isRemoteSession()
{
    for (const char* v : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"})
        if (const char* s = std::getenv(v); s != nullptr && *s != '\0')
            return true;
    // A logind session says whether it is remote in its state file.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
        // A file that can't be opened needs no special case: the first getline fails, the loop
        // body never runs and the result is false.
        std::ifstream in(std::string("/run/systemd/sessions/") + id);
        for (std::string line; std::getline(in, line);)
            if (line == "REMOTE=1")
                return true;
    }
    return false;
}

} // namespace

namespace zxp::zxpapi {

// Installs the hook on the same Listeners object that Zxp_AddTokenEventNotifyMessage registers
// windows with.
void setWindowPoster(WindowPoster poster)
{
    Listeners::instance().setPoster(poster);
}

void setTokenStorePathReader(TokenStorePathReader reader)
{
    setPathToTokenStoreReader(reader);
}

} // namespace zxp::zxpapi

extern "C" {

// ---- Session, errors, environment -----------------------------------------------------------

int32_t Zxp_Initialise(void)
{
    // The count goes up only after ensureAgent succeeds, so a caller whose Zxp_Initialise failed
    // has nothing to undo with Zxp_Uninitialise.
    const std::uint32_t result = guarded([] {
        Status s = Client::instance().ensureAgent();
        if (s.isOk()) {
            std::lock_guard lock(g_initMutex);
            ++g_initCount;
        }
        return s;
    });
    return static_cast<int32_t>(result);
}

// Undoes one Zxp_Initialise. Only when the count reaches 0 are the cached passphrase keys cleared
// and idle agent connections closed, so one component of a process can finish while another is
// still working. With counts going 2, 1, 0, the second call does the clean-up.
void Zxp_Uninitialise(void)
{
    std::lock_guard lock(g_initMutex);
    // The count is unsigned; without this test an extra call would wrap it round to a huge number
    // and the clean-up would not run again.
    if (g_initCount > 0)
        --g_initCount;
    if (g_initCount == 0) {
        PassphraseKeys::instance().clear();
        Client::instance().closeIdle();
    }
}

// Makes the same agent check as Zxp_Initialise but leaves the count alone, so it needs no matching
// Zxp_Uninitialise.
ZXP_STATUS Internal_Zxp_WaitForServiceStart(void)
{
    return guarded([] { return Client::instance().ensureAgent(); });
}

// Reads the value without going through guarded and does not reset it, so asking twice gives the
// same answer. It must be called on the thread whose call failed, before another failure there
// replaces the value.
uint32_t Internal_Zxp_GetLastError(void)
{
    return t_lastError;
}

// Builds a value from the token type in the upper 32 bits and the serial in the lower 32: serial
// 0x00001234 gives a low half of 0x00001234 under the type number. Nothing is opened or reserved
// by it, unlike the contexts of Internal_Zxp_AcquireKeyContext, so there is nothing to release.
ZXP_STATUS Internal_Zxp_GetContextForSerial(uint32_t serial, uint64_t* context)
{
    return guarded([&] {
        if (context == nullptr)
            return invalid();
        // The contents of info are not used; the request is made so that a serial the agent can't
        // answer for fails here and gets no context.
        protocol::TokenInfo info;
        if (Status s = tokenInfo(serial, info); !s.isOk())
            return s;
        *context = (std::uint64_t{protocol::kTokenTypeKeyFile} << 32) | serial;
        return Status::ok();
    });
}

int Zxp_IsTerminalServerSession(void)
{
    return isRemoteSession() ? 1 : 0;
}

// Answers 0 in all cases and leaves both arguments untouched, so a caller's buffers keep what they
// held.
int Zxp_GetRemoteSessionInfo(void*, void*)
{
    return 0;
}

// ---- Token enumeration, state and properties ------------------------------------------------

ZXP_STATUS Zxp_FindFirstToken(uint32_t* serial)
{
    // Starts an enumeration that Zxp_FindNextToken continues from the serial returned here. The
    // output is optional: with null the call merely tells whether the agent finds a token.
    return guarded([&] {
        Message request;
        request.op(Op::FindFirst);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        const std::uint32_t found = reply.body().u32();
        if (serial)
            *serial = found;
        return Status::ok();
    });
}

ZXP_STATUS Zxp_FindNextToken(uint32_t* serial)
{
    // The caller's variable is both input and output: it goes in holding the previous serial and
    // comes back holding the next one. When the call fails it is not changed, so it still holds
    // the last token found.
    return guarded([&] {
        if (serial == nullptr)
            return invalid();
        Message request;
        request.op(Op::FindNext).u32(*serial);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        *serial = reply.body().u32();
        return Status::ok();
    });
}

// Two results are involved: whether the token could be read at all, and the setup code stored
// inside the reply. That stored code is passed on unchanged when it isn't Ok, so the caller learns
// why the token is not ready and not just that it isn't.
ZXP_STATUS Zxp_IsTokenSetup(uint32_t serial)
{
    return guarded([&] {
        protocol::TokenInfo info;
        Status s = tokenInfo(serial, info);
        return s.isOk() ? (info.setup == code::Ok ? Status::ok() : Status::fail(info.setup)) : s;
    });
}

// Unlike the setup and unlock states, the login state is a plain flag, so a "no" is Refused.
ZXP_STATUS Zxp_IsTokenLoggedIn(uint32_t serial)
{
    return guarded([&] {
        protocol::TokenInfo info;
        Status s = tokenInfo(serial, info);
        return s.isOk() ? yesOrRefused(info.loggedIn) : s;
    });
}

// As with Zxp_IsTokenSetup, the reply carries its own result code for this state, and that code
// becomes the return value when the token itself could be read.
ZXP_STATUS Zxp_IsTokenUnlocked(uint32_t serial)
{
    return guarded([&] {
        protocol::TokenInfo info;
        Status s = tokenInfo(serial, info);
        return s.isOk() ? (info.unlocked == code::Ok ? Status::ok() : Status::fail(info.unlocked)) : s;
    });
}

// The name is the only output, so a missing buffer is an error here, whereas the key information
// calls simply skip it. A name too long for the buffer is cut and the call still succeeds; the
// caller gets no sign that it was shortened.
ZXP_STATUS Zxp_GetTokenNameW(uint32_t serial, char16_t* name, uint32_t capacity)
{
    return guarded([&] {
        if (name == nullptr || capacity == 0)
            return invalid();
        protocol::TokenInfo info;
        if (Status s = tokenInfo(serial, info); !s.isOk())
            return s;
        putText(keyfile::fromName(info.name), name, capacity);
        return Status::ok();
    });
}

ZXP_STATUS Zxp_GetTokenNameA(uint32_t serial, char* name, uint32_t capacity)
{
    return guarded([&] {
        if (name == nullptr || capacity == 0)
            return invalid();
        protocol::TokenInfo info;
        if (Status s = tokenInfo(serial, info); !s.isOk())
            return s;
        putText(keyfile::fromName(info.name), name, capacity);
        return Status::ok();
    });
}

// A null name is refused, but length 0 with a valid pointer passes and sends an empty name on to
// the agent.
ZXP_STATUS Zxp_RenameTokenW(uint32_t serial, const char16_t* name, uint32_t length)
{
    return guarded([&] {
        if (name == nullptr)
            return invalid();
        Message request;
        request.op(Op::RenameToken).u32(serial).name(keyfile::toName(textOf(name, length)));
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_CanRenameToken(uint32_t serial)
{
    return guarded([&] { return permission(serial, keyfile::permission::RenameToken); });
}

ZXP_STATUS Zxp_GetTokenGroupCode(uint32_t serial, uint32_t* hasCode, uint32_t* code)
{
    return guarded([&] {
        protocol::TokenInfo info;
        if (Status s = tokenInfo(serial, info); !s.isOk())
            return s;
        if (hasCode)
            *hasCode = info.hasGroupCode ? 1 : 0;
        // The code is given as 0 when the token has none, so a caller that must tell "none" from a
        // stored 0 has to read hasCode as well.
        if (code)
            *code = info.hasGroupCode ? info.groupCode : 0;
        return Status::ok();
    });
}

ZXP_STATUS Zxp_GetPasswordExpirationDetails(uint32_t serial, uint32_t* ageLimitDays, uint64_t* lastChange)
{
    return guarded([&] {
        protocol::TokenDetails d;
        if (Status s = tokenDetails(serial, d); !s.isOk())
            return s;
        if (ageLimitDays)
            *ageLimitDays = d.passwordAgeLimitDays;
        if (lastChange)
            *lastChange = d.lastPasswordChange;
        return Status::ok();
    });
}

// Hands out the first three policy words of the token's details, each only if asked for. The last
// argument is ignored. The result is the usual status code, merely converted to a signed type.
int32_t Zxp_GetKeyFileLicenceFlags(uint32_t serial, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t)
{
    return static_cast<int32_t>(guarded([&] {
        protocol::TokenDetails d;
        if (Status s = tokenDetails(serial, d); !s.isOk())
            return s;
        if (w1)
            *w1 = d.policy[0];
        if (w2)
            *w2 = d.policy[1];
        if (w3)
            *w3 = d.policy[2];
        return Status::ok();
    }));
}

int32_t Zxp_GetKeyFileLicencePasswordOptions(uint32_t serial, uint32_t* strength, uint32_t* configFlags)
{
    return static_cast<int32_t>(guarded([&] {
        protocol::TokenDetails d;
        if (Status s = tokenDetails(serial, d); !s.isOk())
            return s;
        if (strength)
            *strength = d.passwordStrength;
        if (configFlags)
            *configFlags = d.passwordOptions;
        return Status::ok();
    }));
}

ZXP_STATUS Zxp_CanChangeUserPassword(uint32_t serial)
{
    return guarded([&] { return permission(serial, keyfile::permission::ChangePassword); });
}

ZXP_STATUS Zxp_CanCreateEncryptionKeys(uint32_t serial)
{
    return guarded([&] { return permission(serial, keyfile::permission::CreateKeys); });
}

ZXP_STATUS Zxp_CanDeleteEncryptedFolders(uint32_t serial)
{
    return guarded([&] { return permission(serial, keyfile::permission::DeleteProtectedFolders); });
}

ZXP_STATUS Zxp_CanEncryptFolders(uint32_t serial)
{
    return guarded([&] { return permission(serial, keyfile::permission::EncryptFolders); });
}

// ---- Login and password ---------------------------------------------------------------------

ZXP_STATUS Zxp_Login(uint32_t serial, const uint8_t digest[20])
{
    return guarded([&] {
        if (digest == nullptr)
            return invalid();
        Message request;
        request.op(Op::Login).u32(serial).raw(digest, kDigestSize);
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_LoginWithPasswordW(uint32_t serial, const char16_t* password, uint32_t length)
{
    return guarded([&] {
        // Null with length 0 stands for an empty password and is let through; null with any other
        // length contradicts itself and is refused.
        if (password == nullptr && length != 0)
            return invalid();
        Digest digest{};
        if (!passwordDigest(textOf(password, length), digest))
            return invalid();
        Message request;
        request.op(Op::Login).u32(serial).raw(digest.data(), digest.size());
        // The local digest is wiped before the call so that it doesn't stay on the stack whichever
        // way the call ends. This order needs the request to hold its own bytes by now.
        secureWipe(digest.data(), digest.size());
        return simpleCall(request);
    });
}

// Same path as Zxp_LoginWithPasswordW up to the operation code: the digest is worked out in this
// process, and the password text itself is not put into the request.
ZXP_STATUS Zxp_SetUpTokenWithPasswordW(uint32_t serial, const char16_t* password, uint32_t length)
{
    return guarded([&] {
        if (password == nullptr && length != 0)
            return invalid();
        Digest digest{};
        if (!passwordDigest(textOf(password, length), digest))
            return invalid();
        Message request;
        request.op(Op::SetUp).u32(serial).raw(digest.data(), digest.size());
        secureWipe(digest.data(), digest.size());
        return simpleCall(request);
    });
}

// Sends the same fields as Zxp_Login under a different operation, so a digest can be put to the
// agent as a check and not as a login request.
ZXP_STATUS Internal_Zxp_CheckTokenPassword(uint32_t serial, const uint8_t digest[20])
{
    return guarded([&] {
        if (digest == nullptr)
            return invalid();
        Message request;
        request.op(Op::CheckPassword).u32(serial).raw(digest, kDigestSize);
        return simpleCall(request);
    });
}

ZXP_STATUS Internal_Zxp_ConfigureToken(uint32_t serial, const uint8_t digest[20], const char16_t* name, uint32_t length)
{
    return guarded([&] {
        // The caller's stated length is tested before the text is looked at, so a name over the
        // limit is refused here; the rename calls have no such test. A null name with length 0 is
        // allowed and is sent as an empty name.
        if (digest == nullptr || (name == nullptr && length != 0) || length > keyfile::kNameChars)
            return invalid();
        Message request;
        request.op(Op::Configure).u32(serial).raw(digest, kDigestSize).name(keyfile::toName(textOf(name, length)));
        return simpleCall(request);
    });
}

ZXP_STATUS Internal_Zxp_GenerateTokenKeyPair(uint32_t serial)
{
    return guarded([&] {
        Message request;
        request.op(Op::MakeKeyPair).u32(serial);
        return simpleCall(request);
    });
}

// Works in place: the 128 bytes sent are replaced by the 128 bytes that come back. The block is
// overwritten only after the whole reply has been checked, so on failure the caller still has the
// wrapped form and can try again.
ZXP_STATUS Internal_Zxp_UnwrapKeyBlock(uint32_t serial, uint8_t block[128])
{
    return guarded([&] {
        if (block == nullptr)
            return invalid();
        Message request;
        request.op(Op::UnwrapBlock).u32(serial).raw(block, 128);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        protocol::Reader r = reply.body();
        const std::uint8_t* opened = r.raw(128);
        // Too few bytes or any left over both mean that the reply is not a 128-byte block, and
        // this is reported with AgentUnavailable as the last error.
        if (opened == nullptr || !r.atEnd())
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        std::memcpy(block, opened, 128);
        return Status::ok();
    });
}

ZXP_STATUS Internal_Zxp_AnnounceKeyFileChange(uint32_t serial)
{
    return guarded([&] {
        Message request;
        request.op(Op::KeyFileChanged).u32(serial);
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_Logout(uint32_t serial)
{
    return guarded([&] {
        Message request;
        request.op(Op::Logout).u32(serial);
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_ChangeTokenPassword(uint32_t serial, const uint8_t oldDigest[20], const uint8_t newDigest[20])
{
    return guarded([&] {
        if (oldDigest == nullptr || newDigest == nullptr)
            return invalid();
        Message request;
        // Both digests have the same size and nothing in the message marks which is which; only
        // their order, old before new, tells them apart.
        request.op(Op::ChangePassword).u32(serial).raw(oldDigest, kDigestSize).raw(newDigest, kDigestSize);
        return simpleCall(request);
    });
}

// ---- Key-file token attach and location -----------------------------------------------------

ZXP_STATUS Zxp_EnableKeyFileTokenA(const char*)
{
    return guarded([] {
        Message request;
        request.op(Op::Enable);
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_EnableKeyFileTokenW(const char16_t*)
{
    return Zxp_EnableKeyFileTokenA(nullptr);
}

ZXP_STATUS Zxp_CreateBlankKeyFileToken(void)
{
    return guarded([] {
        Message request;
        request.op(Op::CreateBlank);
        return simpleCall(request);
    });
}

// A null path is turned into an empty string, so it goes to the agent as a path of length 0 and is
// not treated as an error.
ZXP_STATUS Zxp_DisableKeyFileTokenA(const char* path)
{
    return guarded([&] { return disable(path != nullptr ? std::string(path) : std::string()); });
}

ZXP_STATUS Zxp_DisableKeyFileTokenW(const char16_t* path)
{
    return guarded([&] {
        if (path == nullptr)
            return disable({});
        // Text that can't be converted is refused. The lossy conversion used for display names
        // would be wrong here, because a replaced character would make the path name something
        // else.
        const auto narrow = platform::toUtf8(std::u16string_view(path));
        return narrow ? disable(*narrow) : invalid();
    });
}

ZXP_STATUS Zxp_GetDefaultPathToTokenStoreW(char16_t* buffer, uint32_t capacity, uint32_t fullPath)
{
    return guarded([&] {
        // fullPath is a strict switch: 1 gives the key file's path, 0 its folder, and any other
        // value is refused.
        if (buffer == nullptr || capacity == 0 || fullPath > 1)
            return invalid();
        const auto path = fullPath ? keyFilePath() : keyFileFolder();
        const std::u16string text = platform::toUtf16Lossy(path.string());
        // A path that doesn't fit is reported as BufferTooSmall, unlike a name, which is simply
        // cut: a shortened path would point somewhere else.
        return platform::copyToBuffer(text, buffer, capacity) ? Status::ok() : Status::fail(code::BufferTooSmall);
    });
}

// ---- Keys and slots -------------------------------------------------------------------------

ZXP_STATUS Zxp_GetNumEncryptionKeys(uint32_t serial, uint32_t* count)
{
    return guarded([&] {
        if (count == nullptr)
            return invalid();
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        *count = static_cast<std::uint32_t>(table.slots.size());
        return Status::ok();
    });
}

ZXP_STATUS Zxp_GetEncryptionKeyInformationForSlotW(uint32_t serial, uint8_t slot, char16_t* name, uint32_t capacity,
                                                   uint32_t* isDefault, uint32_t* algorithm, uint32_t* keyLength,
                                                   uint32_t* terminator, uint32_t* keyIdHigh, uint16_t* keySubIdLow,
                                                   uint32_t* groupCode, uint32_t* extraWord)
{
    return guarded([&] {
        return keyInfoForSlot(serial, slot, name, capacity, isDefault, algorithm, keyLength, terminator, keyIdHigh,
                              keySubIdLow, groupCode, extraWord);
    });
}

ZXP_STATUS Zxp_GetEncryptionKeyInformationForSlotA(uint32_t serial, uint8_t slot, char* name, uint32_t capacity,
                                                   uint32_t* isDefault, uint32_t* algorithm, uint32_t* keyLength,
                                                   uint32_t* terminator, uint32_t* keyIdHigh, uint16_t* keySubIdLow,
                                                   uint32_t* groupCode, uint32_t* extraWord)
{
    return guarded([&] {
        return keyInfoForSlot(serial, slot, name, capacity, isDefault, algorithm, keyLength, terminator, keyIdHigh,
                              keySubIdLow, groupCode, extraWord);
    });
}

ZXP_STATUS Zxp_GetEncryptionKeyInformationW(uint32_t serial, uint32_t keyId, uint16_t keySubId, uint8_t* slot,
                                            char16_t* name, uint32_t capacity, uint32_t* isDefault, uint32_t* algorithm,
                                            uint32_t* keyLength, uint32_t* terminator, uint32_t* keyIdHigh,
                                            uint16_t* keySubIdLow, uint32_t* groupCode, uint32_t* extraWord)
{
    return guarded([&] {
        return keyInfo(serial, keyId, keySubId, slot, name, capacity, isDefault, algorithm, keyLength, terminator,
                       keyIdHigh, keySubIdLow, groupCode, extraWord);
    });
}

ZXP_STATUS Zxp_GetEncryptionKeyInformationA(uint32_t serial, uint32_t keyId, uint16_t keySubId, uint8_t* slot,
                                            char* name, uint32_t capacity, uint32_t* isDefault, uint32_t* algorithm,
                                            uint32_t* keyLength, uint32_t* terminator, uint32_t* keyIdHigh,
                                            uint16_t* keySubIdLow, uint32_t* groupCode, uint32_t* extraWord)
{
    return guarded([&] {
        return keyInfo(serial, keyId, keySubId, slot, name, capacity, isDefault, algorithm, keyLength, terminator,
                       keyIdHigh, keySubIdLow, groupCode, extraWord);
    });
}

// Reports whether the token holds the key and, if slot is not null, where. With a null slot it is
// a plain presence test.
ZXP_STATUS Zxp_FindEncryptionKey(uint32_t serial, uint32_t keyId, uint16_t keySubId, uint8_t* slot)
{
    return guarded([&] {
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        const unsigned found = table.find(keyId, keySubId);
        if (found == 0)
            return Status::fail(code::NotFound);
        if (slot)
            *slot = static_cast<std::uint8_t>(found);
        return Status::ok();
    });
}

// Only answers whether a key with this name exists; the three trailing arguments are neither read
// nor written. The name must end in a NUL, because no length is passed.
ZXP_STATUS Zxp_FindEncryptionKeyByNameW(uint32_t serial, const char16_t* name, void*, void*, void*)
{
    return guarded([&] {
        if (name == nullptr)
            return invalid();
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        const std::u16string_view wanted(name);
        // The comparison is exact, unit by unit, so case and spaces count. Free slots are skipped,
        // since a name left in one belongs to no key.
        for (const auto& s : table.slots)
            if (s.used && keyfile::fromName(s.name) == wanted)
                return Status::ok();
        return Status::fail(code::NotFound);
    });
}

ZXP_STATUS Zxp_GetDefaultEncryptionKey(uint32_t serial, uint8_t* slot)
{
    return guarded([&] {
        if (slot == nullptr)
            return invalid();
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        *slot = table.defaultSlot;
        // The slot has been written by this point even when it is 0, so a caller that gets
        // NotFound sees 0 and not an old value.
        return table.defaultSlot != 0 ? Status::ok() : Status::fail(code::NotFound);
    });
}

ZXP_STATUS Zxp_SetDefaultEncryptionKey(uint32_t serial, uint8_t slot)
{
    return guarded([&] {
        Message request;
        request.op(Op::SetDefaultKey).u32(serial).u8(slot);
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_IsEncryptionKeySlotFree(uint32_t serial, uint8_t slot)
{
    return guarded([&] {
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        const protocol::SlotInfo* info = table.slot(slot);
        // Separates three cases: a number outside the table is a bad argument, a used slot is
        // Refused, and a free one is ok.
        return info == nullptr ? invalid() : yesOrRefused(!info->used);
    });
}

ZXP_STATUS Zxp_GetFirstFreeEncryptionKeySlot(uint32_t serial, uint8_t* slot)
{
    return guarded([&] {
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        // The last slot stays in reserve, as every caller that scans the slots keeps it.
        for (unsigned n = 1; n < table.slots.size(); ++n)
            if (!table.slots[n - 1].used) {
                if (slot)
                    *slot = static_cast<std::uint8_t>(n);
                return Status::ok();
            }
        return Status::fail(code::NotFound);
    });
}

ZXP_STATUS Zxp_AreAllEncryptionKeySlotsFree(uint32_t serial)
{
    return guarded([&] {
        protocol::SlotTable table;
        if (Status s = slotTable(serial, table); !s.isOk())
            return s;
        // A table without any slots counts as all free, because none_of is true for an empty
        // range.
        return yesOrRefused(std::none_of(table.slots.begin(), table.slots.end(), [](const auto& s) { return s.used; }));
    });
}

// The name buffer serves both ways: capacity bounds the text read from it and then the text
// written back. A null name is accepted, sends an empty name and gets nothing back.
ZXP_STATUS Zxp_CreateEncryptionKeyW(uint32_t serial, uint8_t slot, char16_t* name, uint32_t capacity,
                                    uint32_t algorithm, uint32_t makeDefault)
{
    return guarded([&] {
        Message request;
        // Any non-zero makeDefault is sent as 1, so the byte in the message is 0 or 1 whatever the
        // caller passed.
        request.op(Op::CreateKey).u32(serial).u8(slot).u32(algorithm).u8(makeDefault ? 1 : 0);
        request.name(keyfile::toName(textOf(name, capacity)));
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        Reader r = reply.body();
        // The name written back is the one in the agent's reply, so the caller should show this
        // and not the one it asked for. It is cut if the buffer is too small, although the key has
        // been created under the full name.
        const keyfile::Name stored = r.name();
        putText(keyfile::fromName(stored), name, capacity);
        return Status::ok();
    });
}

// The key is picked by its identifier pair and not by slot number; the last argument is ignored.
ZXP_STATUS Zxp_DeleteEncryptionKey(uint32_t serial, uint32_t keyIdHigh, uint16_t keySubIdLow, uint32_t)
{
    return guarded([&] {
        Message request;
        request.op(Op::DeleteKey).u32(serial).u32(keyIdHigh).u16(keySubIdLow);
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_RenameEncryptionKeyW(uint32_t serial, uint8_t slot, const char16_t* name, uint32_t length)
{
    return guarded([&] {
        if (name == nullptr)
            return invalid();
        Message request;
        request.op(Op::RenameKey).u32(serial).u8(slot).name(keyfile::toName(textOf(name, length)));
        return simpleCall(request);
    });
}

ZXP_STATUS Zxp_GetEncryptionKeyTransferInformationW(const void* transferRecord, void*, void*, void*, void*, void*,
                                                    char16_t* name, uint32_t capacity)
{
    return guarded([&] {
        // A parsed transfer record starts with its length; the person's name is 16 narrow
        // characters at offset 176.
        constexpr std::size_t kNameAt = 176, kNameBytes = 16;
        if (transferRecord == nullptr || name == nullptr || capacity == 0)
            return invalid();
        const auto* record = static_cast<const std::uint8_t*>(transferRecord);
        std::uint32_t length = 0;
        // Copied byte by byte because the record comes as an untyped pointer that need not be
        // aligned for a 32-bit read.
        std::memcpy(&length, record, sizeof length);
        // The record must reach to the end of the name field, 176 + 16 = 192 bytes: a stated
        // length of 191 is refused and 192 is accepted. The check trusts the length stored in the
        // record, so the caller must really have that many bytes there.
        if (length < kNameAt + kNameBytes)
            return invalid();
        const char* text = reinterpret_cast<const char*>(record + kNameAt);
        // The search for the end of the name is limited to the 16 bytes of the field, so a name
        // that fills it completely needs no NUL.
        putText(platform::toUtf16Lossy(std::string_view(text, platform::boundedLength(text, kNameBytes))), name,
                capacity);
        return Status::ok();
    });
}

namespace {

// Converts the C structure of the interface into the types the agent protocol uses. The copy sizes
// come from the destination arrays, so the arrays in the C structure must be at least as large;
// changing one side means changing the other, and fromWire as well.
void toWire(const ZxpSealedTransferKey& in, transfer::KeyDescription& d, transfer::SealedKey& k)
{
    d = {in.targetSerial, in.algorithm, in.keyLength, in.keyId, in.keySubId};
    std::memcpy(k.ephemeral.data(), in.ephemeral, k.ephemeral.size());
    std::memcpy(k.nonce.data(), in.nonce, k.nonce.size());
    std::memcpy(k.ciphertext.data(), in.ciphertext, k.ciphertext.size());
    std::memcpy(k.tag.data(), in.tag, k.tag.size());
}

void fromWire(const transfer::KeyDescription& d, const transfer::SealedKey& k, ZxpSealedTransferKey& out)
{
    // Clearing the structure first means that a member not set below is 0 for the caller and not
    // whatever was in its memory before.
    out = {};
    out.targetSerial = d.targetSerial;
    out.algorithm = d.algorithm;
    out.keyLength = d.keyLength;
    out.keyId = d.keyId;
    out.keySubId = d.keySubId;
    std::memcpy(out.ephemeral, k.ephemeral.data(), k.ephemeral.size());
    std::memcpy(out.nonce, k.nonce.data(), k.nonce.size());
    std::memcpy(out.ciphertext, k.ciphertext.data(), k.ciphertext.size());
    std::memcpy(out.tag, k.tag.data(), k.tag.size());
}

} // namespace

// Has the agent set up a key, either from a slot or from a passphrase digest, and returns the
// number by which later calls refer to it. After a successful call it is to be given back with
// Internal_Zxp_ReleaseKeyContext. Once the arguments pass, the output is set to 0, so a failed
// request can't leave an old number behind.
ZXP_STATUS Internal_Zxp_AcquireKeyContext(uint32_t serial, uint16_t slot, const uint8_t* digest, uint64_t* context)
{
    return guarded([&] {
        if (context == nullptr || (slot == kPassphraseSlot && digest == nullptr))
            return invalid();
        *context = 0;
        Message request;
        request.op(Op::AcquireKeyContext).u32(serial).u16(slot);
        // The message has a digest field in both cases. For an ordinary slot it is filled with
        // zeros and the digest argument is ignored, which keeps the message the same length; this
        // is also why a null digest is acceptable there.
        if (slot == kPassphraseSlot)
            request.raw(digest, kDigestSize);
        else
            request.raw(Digest{}.data(), kDigestSize);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        protocol::Reader r = reply.body();
        const std::uint64_t id = r.u64();
        // The number is handed over only if the reply holds that one value and nothing more.
        if (!r.atEnd())
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        *context = id;
        return Status::ok();
    });
}

ZXP_STATUS Internal_Zxp_ReleaseKeyContext(uint32_t serial, uint64_t context)
{
    return guarded([&] {
        Message request;
        request.op(Op::ReleaseKeyContext).u32(serial).u64(context);
        Reply reply;
        return Client::instance().call(request, reply);
    });
}

// Transforms the caller's buffer in place, in pieces of at most kMaxChunk bytes. If a later piece
// fails, the call returns at once and does not restore the pieces already done, so after an error
// the buffer may be partly transformed.
ZXP_STATUS Internal_Zxp_EncryptWithKeyContext(uint32_t serial, uint64_t context, const uint8_t iv[20],
                                              uint64_t byteOffset, uint8_t* data, uint32_t length)
{
    return guarded([&] {
        if (iv == nullptr || (length != 0 && data == nullptr))
            return invalid();
        std::size_t done = 0;
        // The loop tests at the end, so a length of 0 still makes one call with n = 0 and the
        // caller learns whether the agent accepts the context.
        do {
            const std::size_t n = std::min<std::size_t>(protocol::kMaxChunk, length - done);
            // The IV stays the same for each piece and only the offset moves. If the limit were
            // 4096, 10000 bytes would go as 4096, 4096 and 1808 at byteOffset + 0, + 4096 and +
            // 8192. The null tests avoid adding to a null pointer, which can occur only when
            // length is 0.
            Status s = Client::instance().encryptWithContext(serial, context, iv, byteOffset + done,
                                                             data == nullptr ? nullptr : data + done,
                                                             data == nullptr ? nullptr : data + done, n);
            if (!s.isOk())
                return s;
            done += n;
        } while (done < length);
        return Status::ok();
    });
}

ZXP_STATUS Internal_Zxp_GetTransferPublicKey(uint32_t serial, uint8_t publicKey[32])
{
    return guarded([&] {
        if (publicKey == nullptr)
            return invalid();
        Message request;
        request.op(Op::TransferPublicKey).u32(serial);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        protocol::Reader r = reply.body();
        const std::uint8_t* key = r.raw(transfer::kPublicKeySize);
        // The caller's buffer is written only when the reply holds one whole key and nothing else.
        if (key == nullptr || !r.atEnd())
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        std::memcpy(publicKey, key, transfer::kPublicKeySize);
        return Status::ok();
    });
}

// First half of moving a key between tokens: the key in the given slot comes back sealed for the
// public key of the target. The other half is Internal_Zxp_ImportTransferredKey, which takes the
// same structure.
ZXP_STATUS Internal_Zxp_SealKeyForTransfer(uint32_t serial, uint8_t slot, uint32_t targetSerial,
                                           const uint8_t publicKey[32], ZxpSealedTransferKey* out)
{
    return guarded([&] {
        if (publicKey == nullptr || out == nullptr)
            return invalid();
        Message request;
        request.op(Op::SealForTransfer).u32(serial).u8(slot).u32(targetSerial).raw(publicKey, transfer::kPublicKeySize);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        protocol::Reader r = reply.body();
        transfer::KeyDescription d;
        transfer::SealedKey k;
        // The sealed parts are decoded into local objects first, so the caller's structure is
        // either filled completely or left alone.
        if (!protocol::getSealed(r, d, k) || !r.atEnd())
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        fromWire(d, k, *out);
        return Status::ok();
    });
}

// Takes the structure filled by Internal_Zxp_SealKeyForTransfer and has the agent add the key to
// this token. The name and group code travel beside the sealed key, so the importing side chooses
// them; a null name with length 0 is sent as empty.
ZXP_STATUS Internal_Zxp_ImportTransferredKey(uint32_t serial, const ZxpSealedTransferKey* key, const char16_t* name,
                                             uint32_t nameLength, uint32_t groupCode, uint8_t* slot, uint32_t* added)
{
    return guarded([&] {
        if (key == nullptr || (name == nullptr && nameLength != 0))
            return invalid();
        transfer::KeyDescription d;
        transfer::SealedKey k;
        toWire(*key, d, k);
        Message request;
        request.op(Op::ImportTransfer).u32(serial);
        protocol::put(request, d, k);
        request.name(keyfile::toName(name == nullptr ? std::u16string_view{} : textOf(name, nameLength)))
            .u32(groupCode);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        protocol::Reader r = reply.body();
        // Both bytes are read before either output is written, so a malformed reply changes
        // neither. The slot comes first, then the added value, which is passed on as the agent
        // gave it.
        const std::uint8_t gotSlot = r.u8();
        const std::uint8_t gotAdded = r.u8();
        if (!r.atEnd())
            return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
        if (slot != nullptr)
            *slot = gotSlot;
        if (added != nullptr)
            *added = gotAdded;
        return Status::ok();
    });
}

// ---- Cipher, IV, hash -----------------------------------------------------------------------

ZXP_STATUS Zxp_Encrypt(uint32_t serial, uint32_t keyId, uint16_t keySubId, const uint8_t* iv, uint64_t byteOffset,
                       const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength)
{
    // Splits the data just as Internal_Zxp_EncryptWithKeyContext does, but names the key by its
    // identifier pair in each request and keeps input and output apart. No context has to be
    // acquired or released.
    return guarded([&] {
        if (iv == nullptr || (inLength != 0 && (in == nullptr || out == nullptr)))
            return invalid();
        // The output is as long as the input, so this size check is enough, and it is made before
        // anything is sent: a buffer that is too small stays untouched.
        if (outLength < inLength)
            return Status::fail(code::BufferTooSmall);
        std::size_t done = 0;
        // As a do loop, it makes one request even for an empty input, so a missing key or token is
        // still reported.
        do {
            const std::size_t n = std::min<std::size_t>(protocol::kMaxChunk, inLength - done);
            Status s = Client::instance().encrypt(serial, keyId, keySubId, iv, byteOffset + done,
                                                  in == nullptr ? nullptr : in + done,
                                                  out == nullptr ? nullptr : out + done, n);
            if (!s.isOk())
                return s;
            done += n;
        } while (done < inLength);
        return Status::ok();
    });
}

// Does the transform in this process, with a key taken from the cache that Zxp_Uninitialise
// clears. No agent limit on message size applies to the data, so it is handled in one go and not
// in pieces. The serial argument is ignored.
ZXP_STATUS Zxp_EncryptUsingPassphraseHash(uint32_t, const uint8_t digest[20], const uint8_t* iv, uint64_t byteOffset,
                                          const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength)
{
    return guarded([&] {
        if (digest == nullptr || iv == nullptr || (inLength != 0 && (in == nullptr || out == nullptr)))
            return invalid();
        if (outLength < inLength)
            return Status::fail(code::BufferTooSmall);
        // Keyed by the digest alone, so the file opens anywhere; a present token is all that is asked.
        Message request;
        request.op(Op::FindFirst);
        Reply reply;
        if (Status s = Client::instance().call(request, reply); !s.isOk())
            return s;
        const auto stream = PassphraseKeys::instance().get(DigestView(digest, kDigestSize), IvView(iv, kIvSize));
        return stream->apply(IvView(iv, kIvSize), byteOffset, in, out, inLength) ? Status::ok() : invalid();
    });
}

ZXP_STATUS Zxp_GenerateIV(uint8_t iv[20])
{
    return guarded([&] {
        if (iv == nullptr)
            return invalid();
        return randomBytes(std::span(iv, kIvSize)) ? Status::ok() : Status::fail(code::GeneralFailure);
    });
}

// Fills a buffer of any length with random bytes, whereas Zxp_GenerateIV writes exactly kIvSize.
// Null is accepted only together with length 0.
int32_t Zxp_GenerateIVEx(uint8_t* buffer, uint32_t length)
{
    return static_cast<int32_t>(guarded([&] {
        if (buffer == nullptr && length != 0)
            return invalid();
        return randomBytes(std::span(buffer, length)) ? Status::ok() : Status::fail(code::GeneralFailure);
    }));
}

// Hashes one complete buffer without a context. For data that arrives in parts, use the Start,
// Hash and End calls below, which give the same SHA-1 digest.
ZXP_STATUS Zxp_HashBuffer(uint8_t digest[20], const void* data, uint32_t length)
{
    return guarded([&] {
        if (digest == nullptr || (data == nullptr && length != 0))
            return invalid();
        sha1(data, length, std::span<std::uint8_t, kDigestSize>(digest, kDigestSize));
        return Status::ok();
    });
}

// Creates a hash object and registers its address as the handle. The object belongs to the library
// until the caller ends it with Zxp_HashBuffer_End; finishing the digest does not free it.
ZXP_STATUS Zxp_HashBuffer_Start(void** context)
{
    return guarded([&] {
        if (context == nullptr)
            return invalid();
        auto* h = new Sha1;
        std::lock_guard lock(g_hashMutex);
        g_hashContexts.insert(h);
        *context = h;
        return Status::ok();
    });
}

// Adds data and, if digest is not null, also finishes the hash. Passing "ab" with a null digest
// and then "c" with a buffer gives the SHA-1 of "abc". Null data with length 0 is allowed, so a
// last call can ask for the digest alone.
ZXP_STATUS Zxp_HashBuffer_Hash(void* context, const void* data, uint32_t length, uint8_t* digest)
{
    return guarded([&] {
        if (data == nullptr && length != 0)
            return invalid();
        {
            std::lock_guard lock(g_hashMutex);
            if (!g_hashContexts.contains(context))
                return invalid();
        }
        auto* h = static_cast<Sha1*>(context);
        h->update(data, length);
        if (digest)
            h->finish(std::span<std::uint8_t, kDigestSize>(digest, kDigestSize));
        return Status::ok();
    });
}

ZXP_STATUS Zxp_HashBuffer_End(void* context)
{
    return guarded([&] {
        {
            std::lock_guard lock(g_hashMutex);
            // Taking the handle out of the set is what gives this call the right to delete the
            // object: erase returns 1 to one caller only, so a second End on the same handle is
            // refused and does not free it twice.
            if (g_hashContexts.erase(context) == 0)
                return invalid();
        }
        // The cast back to Sha1 is needed for the right destructor to run; deleting through a void
        // pointer is undefined.
        delete static_cast<Sha1*>(context);
        return Status::ok();
    });
}

// ---- Token events ---------------------------------------------------------------------------

ZXP_STATUS Zxp_AddTokenEventNotifyMessage(void* window, uint32_t message)
{
    return guarded([&] { return Listeners::instance().addWindow(window, message); });
}

// Removal is by window alone; the message number given at registration is not asked for again.
ZXP_STATUS Zxp_RemoveTokenEventNotifyMessage(void* window)
{
    return guarded([&] { return Listeners::instance().removeWindow(window); });
}

ZXP_STATUS Zxp_AddTokenEventCallback(ZxpTokenEventCallback callback, void* context)
{
    return guarded([&] { return Listeners::instance().addCallback(callback, context); });
}

// Takes the context as well as the function, so a caller must keep the value it registered with
// and pass both here.
ZXP_STATUS Zxp_RemoveTokenEventCallback(ZxpTokenEventCallback callback, void* context)
{
    return guarded([&] { return Listeners::instance().removeCallback(callback, context); });
}

} // extern "C"
