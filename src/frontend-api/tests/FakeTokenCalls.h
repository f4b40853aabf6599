/*
 * Plays the token library in memory, answering from plain data that a test fills in and may change
 * between calls. Constructing the fake puts it in the library's place, and destroying it puts the
 * former one back. Calls look a token up by serial and then a key by its slot, counted from 1, and
 * return 0 for success or a code for failure. Some answers are fixed by a field; others follow the
 * stored state, which login, key creation, renaming and deletion change. Attempts are recorded so
 * a test can check what was asked.
 */
#pragma once
// The one stand-in for the token and key library: key-files with licence words, keys, lock states and
// a password, the library's answers to each call, and token events delivered on demand. It takes the
// library's place while it lives.
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/TokenCalls.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zxp::feapi::testing {

// One occupied slot of a token. The slot number is not stored here; it follows from the position
// in FakeToken::keys, and an empty optional there is a free slot.
struct FakeKey
{
    std::u16string name;
    bool isDefault = false;
    std::uint32_t algorithm = 3;
    std::uint32_t keyLength = 256;
    std::uint32_t terminator = 0;
    std::uint64_t serial = 0; // 48 bits; 0: the high word is 0x100 + the slot
};

// The defaults describe a token that is set up, locked to nobody's login yet, and without keys.
// Status and answer fields hold the code to return, so 0 lets the call succeed and a non-zero
// value makes it fail.
struct FakeToken
{
    std::u16string name = u"Work";
    std::uint32_t setup = 0;    // the answer to "is it set up"
    // Independent of loggedIn: a login does not change this answer, so a test that needs both to
    // agree sets both.
    std::uint32_t unlocked = 0; // the answer to "is it unlocked"
    bool loggedIn = false;
    // The password a login must give the digest of; none: any digest opens it (a stored credential).
    std::optional<std::string> password = "secret";
    std::uint32_t loginAnswer = 0; // non-zero: every login fails with it
    std::vector<std::optional<FakeKey>> keys = std::vector<std::optional<FakeKey>>(8); // slot n at n - 1
    std::uint32_t flagsStatus = 0;
    std::uint32_t w1 = 0, w2 = 0, w3 = 0;
    std::uint32_t passwordStatus = 0;
    std::uint32_t passwordFlags = 0, passwordStrength = 0;
    std::uint32_t groupStatus = 0;
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
    std::uint32_t contextStatus = 0;
    // A return code and not a truth value: 0 permits the renaming, and a non-zero code forbids it.
    // canCreate and canChangeAnswer work the same way.
    std::uint32_t canRename = 0;
    std::uint32_t canCreate = 0;
    std::uint32_t canChangeAnswer = 0;
    std::uint32_t renameTokenAnswer = 0;
    std::uint32_t deleteAnswer = 0;
    std::uint32_t defaultAnswer = 0; // non-zero: making a key the default fails with it
    std::uint32_t createAnswer = 0;  // non-zero: every key creation fails with it
};

// Handles no locking, so a test that calls in from several threads must order the calls itself.
class FakeTokenCalls final : public TokenCalls
{
public:
    // setTokenCalls hands back the object it replaces, which the destructor reinstalls. Fakes that
    // overlap in time must therefore end in the reverse order of their creation, or a destroyed
    // one would be put back.
    FakeTokenCalls() { m_previous = setTokenCalls(this); }
    ~FakeTokenCalls() override { setTokenCalls(m_previous); }
    // A copy would carry the same m_previous, and its destructor would take the original out of
    // place too early.
    FakeTokenCalls(const FakeTokenCalls&) = delete;
    FakeTokenCalls& operator=(const FakeTokenCalls&) = delete;

    std::map<std::uint32_t, FakeToken> tokens; // by serial, found in this order
    std::uint32_t enableStatus = 0;
    std::uint32_t lastErrorAnswer = 0;              // the extended code the library gives after a call
    std::map<std::uint32_t, FakeToken> afterEnable; // what the search finds once the default token is attached
    // The serial and the digest of each login attempt, including those that fail or name an
    // unknown token.
    std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, 20>>> logins;
    std::filesystem::path storeFolder;
    int terminalServer = 0;
    std::vector<std::pair<std::uint8_t, std::u16string>> renames;
    std::uint32_t renameAnswer = 0;
    int canChangeAsked = 0;
    int slotQueries = 0;
    std::vector<std::uint8_t> newPasswordDigest;
    struct Created
    {
        std::uint8_t slot;
        std::u16string name;
        std::uint32_t algorithm;
        bool makeDefault;
    };
    std::vector<Created> created;

    std::uint32_t findFirstToken(std::uint32_t* serial) override
    {
        m_next = 0;
        return findNextToken(serial);
    }
    std::uint32_t findNextToken(std::uint32_t* serial) override
    {
        // m_next is a position in the map and not a serial. With serials 5 and 9 the first search
        // gives 5, the next 9, and a third returns NotFound and leaves *serial untouched. Changing
        // the map between calls shifts what the position points at.
        if (m_next >= tokens.size())
            return code::NotFound;
        *serial = std::next(tokens.begin(), static_cast<std::ptrdiff_t>(m_next++))->first;
        return 0;
    }
    std::uint32_t isTokenSetup(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        return t ? t->setup : code::NotFound;
    }
    std::uint32_t isTokenLoggedIn(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        // An unknown serial gives Refused here, the same as a token that is not logged in, whereas
        // most of the other queries give NotFound.
        return t && t->loggedIn ? 0 : code::Refused;
    }
    std::uint32_t isTokenUnlocked(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        return t ? t->unlocked : code::NotFound;
    }
    std::uint32_t enableKeyFileToken() override
    {
        // The whole map is replaced, not merged: tokens already present disappear unless
        // afterEnable lists them too, and an empty afterEnable leaves none. The search position is
        // not reset, so a caller has to start again with findFirstToken.
        if (enableStatus == 0)
            tokens = afterEnable;
        return enableStatus;
    }
    std::uint32_t getTokenName(std::uint32_t serial, char16_t* name, std::uint32_t capacity) override
    {
        FakeToken* t = find(serial);
        // Equality is rejected too, since the terminator needs a place: "Work" fits a capacity of
        // 5 but not of 4. A short buffer gets NotFound, like an unknown token.
        if (t == nullptr || t->name.size() >= capacity)
            return code::NotFound;
        std::copy(t->name.begin(), t->name.end(), name);
        name[t->name.size()] = u'\0';
        return 0;
    }
    std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) override
    {
        std::array<std::uint8_t, 20> given{};
        std::memcpy(given.data(), digest, 20);
        // Recorded before anything is checked, so failed attempts count as well.
        logins.emplace_back(serial, given);
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        // The fixed answer wins over the password: even the right digest fails while it is
        // non-zero, and loggedIn stays as it was.
        if (t->loginAnswer != 0)
            return t->loginAnswer;
        if (t->password && !digestOf(*t->password, digest))
            return code::Refused;
        t->loggedIn = true;
        return 0;
    }
    std::uint32_t lastError() override { return lastErrorAnswer; }
    std::uint32_t getKeyFileLicenceFlags(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2,
                                         std::uint32_t* w3) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        // A configured failure returns before the outputs are written, so the caller's variables
        // keep their old values. The password options and the group code behave alike.
        if (t->flagsStatus != 0)
            return t->flagsStatus;
        *w1 = t->w1;
        *w2 = t->w2;
        *w3 = t->w3;
        return 0;
    }
    std::uint32_t getKeyFileLicencePasswordOptions(std::uint32_t serial, std::uint32_t* strength,
                                                   std::uint32_t* flags) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        if (t->passwordStatus != 0)
            return t->passwordStatus;
        *strength = t->passwordStrength;
        *flags = t->passwordFlags;
        return 0;
    }
    std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* groupCode) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        if (t->groupStatus != 0)
            return t->groupStatus;
        *hasCode = t->hasGroupCode ? 1 : 0;
        *groupCode = t->groupCode;
        return 0;
    }
    std::uint32_t getContextForSerial(std::uint32_t serial, std::uint64_t* context) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        *context = 0x1000 + serial;
        // The context has been written by now even if this status is a failure. It is derived from
        // the serial so that tests can predict it: serial 5 gives 0x1005.
        return t->contextStatus;
    }
    std::uint32_t getDefaultPathToTokenStore(char16_t* buffer, std::uint32_t capacity, std::uint32_t) override
    {
        if (storeFolder.empty())
            return code::NotFound;
        const std::string s = storeFolder.string();
        // The extra one is for the terminator: a path of 10 characters needs a capacity of 11.
        if (s.size() + 1 > capacity)
            return code::BufferTooSmall;
        // Each byte becomes one UTF-16 unit with no decoding, so storeFolder must be an ASCII
        // path.
        for (std::size_t i = 0; i < s.size(); ++i)
            buffer[i] = static_cast<char16_t>(s[i]);
        buffer[s.size()] = 0;
        return 0;
    }
    int isTerminalServerSession() override { return terminalServer; }
    int getRemoteSessionInfo(void*, void*) override { return 0; }

    std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) override
    {
        // The count is the number of slots, free ones included: a default token answers 8 though
        // it holds no key.
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        *count = static_cast<std::uint32_t>(t->keys.size());
        return 0;
    }
    std::uint32_t getSlotInfo(std::uint32_t serial, std::uint8_t slot, SlotAnswer& out) override
    {
        // Counts queries for empty slots and unknown tokens too.
        ++slotQueries;
        const FakeKey* k = key(serial, slot);
        if (k == nullptr)
            return code::NotFound;
        std::copy(k->name.begin(), k->name.end(), out.name);
        out.isDefault = k->isDefault;
        out.algorithm = k->algorithm;
        out.keyLength = k->keyLength;
        out.terminator = k->terminator;
        const std::uint64_t keySerial = serialOf(*k, slot);
        // The 48-bit serial is split into its upper 32 and lower 16 bits: 0x123456789ABC gives
        // 0x12345678 and 0x9ABC. deleteKey joins the halves again to find the key.
        out.keySerialHigh = static_cast<std::uint32_t>(keySerial >> 16);
        out.keySerialLow = static_cast<std::uint16_t>(keySerial & 0xFFFF);
        return 0;
    }
    std::uint32_t renameKey(std::uint32_t serial, std::uint8_t slot, const char16_t* name,
                            std::uint32_t length) override
    {
        // The name is taken by its length, so it needs no terminator. It is noted before the
        // outcome is decided, which lets a test see a rename that was then refused.
        renames.emplace_back(slot, std::u16string(name, length));
        if (renameAnswer != 0)
            return renameAnswer;
        FakeKey* k = key(serial, slot);
        if (k == nullptr)
            return code::NotFound;
        k->name.assign(name, length);
        return 0;
    }
    std::uint32_t canRenameToken(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        return t ? t->canRename : code::NotFound;
    }
    std::uint32_t canChangePassword(std::uint32_t serial) override
    {
        ++canChangeAsked;
        const FakeToken* t = find(serial);
        return t ? t->canChangeAnswer : code::NotFound;
    }
    std::uint32_t changePassword(std::uint32_t serial, const std::uint8_t oldDigest[20],
                                 const std::uint8_t newDigest[20]) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        // Without a stored password any old digest is accepted.
        if (t->password && !digestOf(*t->password, oldDigest))
            return code::Refused;
        // Only the digest is kept. The token's password stays the same, so a later login is still
        // checked against the old one.
        newPasswordDigest.assign(newDigest, newDigest + 20);
        return 0;
    }
    std::uint32_t canCreateKeys(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        return t ? t->canCreate : code::NotFound;
    }
    std::uint32_t renameToken(std::uint32_t serial, const char16_t* name, std::uint32_t length) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        if (t->renameTokenAnswer != 0)
            return t->renameTokenAnswer;
        t->name.assign(name, length);
        return 0;
    }
    std::uint32_t getDefaultKey(std::uint32_t serial, std::uint8_t* slot) override
    {
        FakeToken* t = find(serial);
        for (std::size_t i = 0; t != nullptr && i < t->keys.size(); ++i)
            if (t->keys[i] && t->keys[i]->isDefault) {
                *slot = static_cast<std::uint8_t>(i + 1);
                return 0;
            }
        return code::NotFound;
    }
    std::uint32_t setDefaultKey(std::uint32_t serial, std::uint8_t slot) override
    {
        FakeToken* t = find(serial);
        // Looked up before any flag changes, so a request for an empty slot leaves the present
        // default in place.
        FakeKey* chosen = key(serial, slot);
        if (t == nullptr || chosen == nullptr)
            return code::NotFound;
        if (t->defaultAnswer != 0)
            return t->defaultAnswer;
        // Clearing all the flags first keeps at most one default, which getDefaultKey relies on
        // because it stops at the first it meets.
        for (auto& k : t->keys)
            if (k)
                k->isDefault = false;
        chosen->isDefault = true;
        return 0;
    }
    std::uint32_t deleteKey(std::uint32_t serial, std::uint32_t keySerialHigh, std::uint16_t keySerialLow) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        if (t->deleteAnswer != 0)
            return t->deleteAnswer;
        const std::uint64_t wanted = std::uint64_t{keySerialHigh} << 16 | keySerialLow;
        for (std::size_t i = 0; i < t->keys.size(); ++i)
            if (t->keys[i] && serialOf(*t->keys[i], static_cast<std::uint8_t>(i + 1)) == wanted) {
                // The slot is emptied and not erased from the vector, so the other keys keep their
                // slot numbers. Deleting the default key promotes no other, and getDefaultKey then
                // returns NotFound.
                t->keys[i].reset();
                return 0;
            }
        return code::NotFound;
    }
    std::uint32_t isSlotFree(std::uint32_t serial, std::uint8_t slot) override
    {
        FakeToken* t = find(serial);
        // Slot 0 is ruled out before the subtraction below, which would otherwise index far
        // outside the vector. NotFound means no such slot, Refused an occupied one.
        if (t == nullptr || slot == 0 || slot > t->keys.size())
            return code::NotFound;
        return t->keys[slot - 1] ? code::Refused : 0;
    }
    // The last slot is kept in reserve, as the library does.
    std::uint32_t firstFreeSlot(std::uint32_t serial, std::uint8_t* slot) override
    {
        FakeToken* t = find(serial);
        // With 8 slots this tries 1 to 7. Slot 8 is not offered even when free, yet isSlotFree
        // reports it as free and createKey accepts it.
        for (std::size_t i = 0; t != nullptr && i + 1 < t->keys.size(); ++i)
            if (!t->keys[i]) {
                // A null pointer is allowed for callers that only ask whether a free slot exists.
                if (slot != nullptr)
                    *slot = static_cast<std::uint8_t>(i + 1);
                return 0;
            }
        return code::NotFound;
    }
    std::uint32_t allSlotsFree(std::uint32_t serial) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        // Looks at the reserved last slot as well, so a single key there makes the answer Refused.
        return std::none_of(t->keys.begin(), t->keys.end(), [](const auto& k) { return k.has_value(); })
                   ? 0
                   : code::Refused;
    }
    std::uint32_t findKeyByName(std::uint32_t serial, const char16_t* name) override
    {
        FakeToken* t = find(serial);
        // An exact comparison, with case, up to the terminator of the given name.
        for (std::size_t i = 0; t != nullptr && i < t->keys.size(); ++i)
            if (t->keys[i] && t->keys[i]->name == name)
                return 0;
        return code::NotFound;
    }
    std::uint32_t createKey(std::uint32_t serial, std::uint8_t slot, char16_t* name, std::uint32_t capacity,
                            std::uint32_t algorithm, bool makeDefault) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr || slot == 0 || slot > t->keys.size() || capacity < 17)
            return code::NotFound;
        std::u16string text(name, std::char_traits<char16_t>::length(name));
        // Recorded once the slot and capacity are valid but before the configured failure and the
        // occupied-slot check, so an entry here does not prove that a key was made.
        created.push_back({slot, text, algorithm, makeDefault});
        if (t->createAnswer != 0)
            return t->createAnswer;
        if (t->keys[slot - 1])
            return code::Refused;
        // Runs after the checks above, so a failed creation does not cost the token its present
        // default.
        if (makeDefault)
            for (auto& k : t->keys)
                if (k)
                    k->isDefault = false;
        // The serial stays 0, so serialOf derives it from the slot; a key made again in the same
        // slot gets the same serial.
        t->keys[slot - 1] = FakeKey{.name = text, .isDefault = makeDefault, .algorithm = algorithm};
        return 0;
    }
    std::shared_ptr<void> subscribe(std::function<void(std::uint32_t, std::uint32_t)> onEvent) override
    {
        // The caller owns the subscription: the fake keeps only a weak reference, and dropping the
        // returned pointer ends it.
        auto holder = std::make_shared<std::function<void(std::uint32_t, std::uint32_t)>>(std::move(onEvent));
        m_listeners.push_back(holder);
        return holder;
    }
    // Delivers an event to every live subscriber, as the library's event thread would.
    void fire(std::uint32_t serial, std::uint32_t event)
    {
        // Runs the callbacks on the thread that calls fire. The lock keeps a callback alive during
        // its own call, and ended subscriptions are skipped. A callback must not subscribe,
        // because growing the vector would invalidate this loop.
        for (auto& weak : m_listeners)
            if (auto l = weak.lock())
                (*l)(serial, event);
    }

private:
    // The pointer leads into the map and holds until that entry is removed or enableKeyFileToken
    // replaces the contents.
    FakeToken* find(std::uint32_t serial)
    {
        auto it = tokens.find(serial);
        return it == tokens.end() ? nullptr : &it->second;
    }
    FakeKey* key(std::uint32_t serial, std::uint8_t slot)
    {
        FakeToken* t = find(serial);
        if (t == nullptr || slot == 0 || slot > t->keys.size() || !t->keys[slot - 1])
            return nullptr;
        return &*t->keys[slot - 1];
    }
    static std::uint64_t serialOf(const FakeKey& k, std::uint8_t slot)
    {
        // For slot 3 without a serial this gives 0x103 shifted by 16 bits, 0x1030000, which splits
        // into high word 0x103 and low word 0. Keys without a serial thus differ by slot within
        // one token.
        return k.serial != 0 ? k.serial : std::uint64_t{0x100u + slot} << 16;
    }
    static bool digestOf(const std::string& password, const std::uint8_t digest[20])
    {
        // Hashes the plain password with the same passwordDigest function the library declares and
        // compares all 20 bytes, so tests can state passwords as text.
        std::uint8_t expected[20];
        passwordDigest(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), expected);
        return std::equal(expected, expected + 20, digest);
    }

    TokenCalls* m_previous = nullptr;
    std::size_t m_next = 0;
    std::vector<std::weak_ptr<std::function<void(std::uint32_t, std::uint32_t)>>> m_listeners;
};

} // namespace zxp::feapi::testing
