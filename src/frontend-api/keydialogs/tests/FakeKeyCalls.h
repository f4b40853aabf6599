/*
 * Answers the KeyCalls interface from a map of serials to FakeToken, so code that talks to
 * key-files can run without real ones. Constructing a FakeKeyCalls installs it through setKeyCalls
 * and destroying it puts the previous object back, so nested instances must go in reverse order. A
 * test fills tokens and the prepared answers directly. The calls look the serial up with find,
 * then return the prepared answer or change the map, and some also record what was asked. Slots
 * count from 1 in the calls, so slot n is keys[n - 1]. Subscribers are held weakly and are reached
 * through fire.
 */
#pragma once
// An in-memory stand-in for the token calls: key-files with keys, lock states, a password, and
// token events delivered on demand.
#include "frontend-api/keydialogs/KeyCalls.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zxp::feapi::keys::testing {

// Holds no serial of its own: getSlotInfo derives one from the slot number, so a key's identity
// here is the slot it sits in.
struct FakeKey
{
    std::u16string name;
    bool isDefault = false;
    std::uint32_t algorithm = 3;
    std::uint32_t keyLength = 256;
    std::uint32_t terminator = 0;
};

// The defaults describe a key-file that agrees to everything, since 0 is the success answer. A
// test sets just the answers it wants to fail.
struct FakeToken
{
    std::u16string name = u"Work";
    std::uint32_t setup = 0;
    std::uint32_t unlocked = 0;
    std::string password = "secret";
    // An empty optional is a free slot. The vector's size is the slot count that
    // getNumEncryptionKeys reports and that the slot checks use as their limit.
    std::vector<std::optional<FakeKey>> keys = std::vector<std::optional<FakeKey>>(8);
    std::uint32_t loginAnswer = 0; // non-zero: every login fails with it
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
    std::uint32_t canRename = 0;
    std::uint32_t canCreate = 0;
    std::uint32_t canChangeAnswer = 0;
    std::uint32_t renameTokenAnswer = 0;
    std::uint32_t deleteAnswer = 0;
    std::uint32_t createAnswer = 0; // non-zero: every key creation fails with it
    // Set by a successful login. The other calls do not consult it, so they answer without a login
    // too.
    bool loggedIn = false;
};

class FakeKeyCalls final : public KeyCalls
{
public:
    FakeKeyCalls() { m_previous = setKeyCalls(this); }
    ~FakeKeyCalls() override { setKeyCalls(m_previous); }

    // Enumeration follows the map's order, so tokens come back by ascending serial, whatever order
    // a test added them in.
    std::map<std::uint32_t, FakeToken> tokens;
    std::vector<std::pair<std::uint8_t, std::u16string>> renames;
    std::uint32_t renameAnswer = 0;
    int logins = 0;
    int canChangeAsked = 0;

    std::uint32_t findFirstToken(std::uint32_t* serial) override
    {
        // Restarts the enumeration and lets findNextToken do the rest, so an empty map answers
        // NotFound at once.
        m_cursor = tokens.begin();
        return findNextToken(serial);
    }
    // Continues from m_cursor, so findFirstToken has to run first, and the entry the cursor points
    // to must not be erased in between.
    std::uint32_t findNextToken(std::uint32_t* serial) override
    {
        if (m_cursor == tokens.end())
            return code::NotFound;
        *serial = (m_cursor++)->first;
        return 0;
    }
    std::uint32_t isTokenSetup(std::uint32_t serial) override
    {
        return find(serial) ? find(serial)->setup : code::NotFound;
    }
    std::uint32_t isTokenUnlocked(std::uint32_t serial) override
    {
        return find(serial) ? find(serial)->unlocked : code::NotFound;
    }
    std::uint32_t getTokenName(std::uint32_t serial, char16_t* name, std::uint32_t capacity) override
    {
        FakeToken* t = find(serial);
        // The capacity includes the terminator: "Work" has 4 characters and needs a capacity of 5.
        // A buffer that is too small gets the same answer as an unknown serial.
        if (t == nullptr || t->name.size() >= capacity)
            return code::NotFound;
        std::copy(t->name.begin(), t->name.end(), name);
        name[t->name.size()] = u'\0';
        return 0;
    }
    std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) override
    {
        // Counted before any check, so failed attempts count as well.
        ++logins;
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        // Checked ahead of the digest, so a prepared failure wins even over the right password.
        if (t->loginAnswer != 0)
            return t->loginAnswer;
        std::uint8_t expected[20];
        passwordDigest(reinterpret_cast<const std::uint8_t*>(t->password.data()), t->password.size(), expected);
        if (!std::equal(expected, expected + 20, digest))
            return code::Refused;
        t->loggedIn = true;
        return 0;
    }
    std::uint32_t lastError() override { return 0; }
    std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        *count = static_cast<std::uint32_t>(t->keys.size());
        return 0;
    }
    std::uint32_t getSlotInfo(std::uint32_t serial, std::uint8_t slot, SlotAnswer& out) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr || slot == 0 || slot > t->keys.size() || !t->keys[slot - 1])
            return code::NotFound;
        const FakeKey& k = *t->keys[slot - 1];
        std::copy(k.name.begin(), k.name.end(), out.name);
        out.isDefault = k.isDefault;
        out.algorithm = k.algorithm;
        out.keyLength = k.keyLength;
        out.terminator = k.terminator;
        // Slot 3 gets 0x103. deleteKey subtracts the same 0x100 to find the slot again, so the two
        // must change together.
        out.keySerialHigh = 0x100 + slot;
        return 0;
    }
    std::uint32_t renameKey(std::uint32_t serial, std::uint8_t slot, const char16_t* name,
                            std::uint32_t length) override
    {
        // Recorded before renameAnswer is looked at, so a test also sees the attempts that were
        // turned down.
        renames.emplace_back(slot, std::u16string(name, length));
        if (renameAnswer != 0)
            return renameAnswer;
        find(serial)->keys[slot - 1]->name.assign(name, length);
        return 0;
    }
    std::uint32_t canRenameToken(std::uint32_t serial) override
    {
        return find(serial) ? find(serial)->canRename : code::NotFound;
    }
    std::uint32_t canChangePassword(std::uint32_t serial) override
    {
        ++canChangeAsked;
        return find(serial) ? find(serial)->canChangeAnswer : code::NotFound;
    }
    std::uint32_t changePassword(std::uint32_t serial, const std::uint8_t oldDigest[20],
                                 const std::uint8_t newDigest[20]) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        std::uint8_t expected[20];
        passwordDigest(reinterpret_cast<const std::uint8_t*>(t->password.data()), t->password.size(), expected);
        if (!std::equal(expected, expected + 20, oldDigest))
            return code::Refused;
        // The new password itself cannot be recovered from its digest, so the digest is kept for
        // the test and password stays as it was: a later login still needs the old one.
        newPasswordDigest.assign(newDigest, newDigest + 20);
        return 0;
    }
    std::vector<std::uint8_t> newPasswordDigest;
    std::uint32_t canCreateKeys(std::uint32_t serial) override
    {
        return find(serial) ? find(serial)->canCreate : code::NotFound;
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
    // The parameter named code does not hide the namespace in code::NotFound, because lookup of a
    // name before :: ignores variables.
    std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* code) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        *hasCode = t->hasGroupCode;
        *code = t->groupCode;
        return 0;
    }
    std::uint32_t getDefaultKey(std::uint32_t serial, std::uint8_t* slot) override
    {
        FakeToken* t = find(serial);
        // An unknown serial skips the loop through the null test and ends in NotFound, as does a
        // key-file with no default key.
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
        if (t == nullptr || slot == 0 || slot > t->keys.size() || !t->keys[slot - 1])
            return code::NotFound;
        // All flags are cleared before one is set, which keeps a single default. The checks above
        // come first, so a refused call leaves the old default alone.
        for (auto& k : t->keys)
            if (k)
                k->isDefault = false;
        t->keys[slot - 1]->isDefault = true;
        return 0;
    }
    std::uint32_t deleteKey(std::uint32_t serial, std::uint32_t keySerialHigh, std::uint16_t) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr)
            return code::NotFound;
        if (t->deleteAnswer != 0)
            return t->deleteAnswer;
        // A value below 0x100 wraps round to a huge unsigned number, which the upper limit below
        // rejects; 0x100 itself gives slot 0 and is rejected too.
        const std::uint32_t slot = keySerialHigh - 0x100;
        if (slot == 0 || slot > t->keys.size() || !t->keys[slot - 1])
            return code::NotFound;
        t->keys[slot - 1].reset();
        return 0;
    }
    std::uint32_t isSlotFree(std::uint32_t serial, std::uint8_t slot) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr || slot == 0 || slot > t->keys.size())
            return code::NotFound;
        return t->keys[slot - 1] ? code::Refused : 0;
    }
    // The last slot is kept in reserve, as the library does.
    std::uint32_t firstFreeSlot(std::uint32_t serial, std::uint8_t* slot) override
    {
        FakeToken* t = find(serial);
        // With 8 slots this looks at slots 1 to 7, so a key-file with those in use answers
        // NotFound although slot 8 is empty. Adding 1 to i, rather than subtracting 1 from the
        // size, keeps an empty vector from wrapping.
        for (std::size_t i = 0; t != nullptr && i + 1 < t->keys.size(); ++i)
            if (!t->keys[i]) {
                // A caller that just wants to know whether there is room may pass null.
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
        // Unlike firstFreeSlot, this counts the reserved last slot too.
        return std::none_of(t->keys.begin(), t->keys.end(), [](const auto& k) { return k.has_value(); })
                   ? 0
                   : code::Refused;
    }
    std::uint32_t findKeyByName(std::uint32_t serial, const char16_t* name) override
    {
        FakeToken* t = find(serial);
        for (std::size_t i = 0; t != nullptr && i < t->keys.size(); ++i)
            if (t->keys[i] && t->keys[i]->name == name)
                return 0;
        return code::NotFound;
    }
    struct Created
    {
        std::uint8_t slot;
        std::u16string name;
        std::uint32_t algorithm;
        bool makeDefault;
    };
    std::vector<Created> created;
    std::uint32_t createKey(std::uint32_t serial, std::uint8_t slot, char16_t* name, std::uint32_t capacity,
                            std::uint32_t algorithm, bool makeDefault) override
    {
        FakeToken* t = find(serial);
        if (t == nullptr || slot == 0 || slot > t->keys.size() || capacity < 17)
            return code::NotFound;
        std::u16string text(name, std::char_traits<char16_t>::length(name));
        // Recorded before the prepared failure and the occupied check, so created lists attempts,
        // not successes: a failed call followed by a retry leaves two entries.
        created.push_back({slot, text, algorithm, makeDefault});
        if (t->createAnswer != 0)
            return t->createAnswer;
        if (t->keys[slot - 1])
            return code::Refused;
        // Reached after all refusals, so a failed creation does not take the default away from the
        // current key.
        if (makeDefault)
            for (auto& k : t->keys)
                if (k)
                    k->isDefault = false;
        t->keys[slot - 1] = FakeKey{.name = text, .isDefault = makeDefault, .algorithm = algorithm};
        return 0;
    }
    std::shared_ptr<void> subscribe(std::function<void(std::uint32_t, std::uint32_t)> onEvent) override
    {
        // The returned pointer is the subscription. The list keeps a weak reference, so the
        // callback goes away when the subscriber drops its handle.
        auto holder = std::make_shared<std::function<void(std::uint32_t, std::uint32_t)>>(std::move(onEvent));
        m_listeners.push_back(holder);
        return holder;
    }
    // Delivers an event to every live subscriber, as the library's event thread would.
    void fire(std::uint32_t serial, std::uint32_t event)
    {
        for (auto& weak : m_listeners)
            if (auto l = weak.lock())
                (*l)(serial, event);
    }

private:
    // Null for an unknown serial. Map entries stay in place when others are added, so the pointer
    // remains good until its own entry is erased.
    FakeToken* find(std::uint32_t serial)
    {
        auto it = tokens.find(serial);
        return it == tokens.end() ? nullptr : &it->second;
    }
    KeyCalls* m_previous = nullptr;
    std::map<std::uint32_t, FakeToken>::iterator m_cursor;
    std::vector<std::weak_ptr<std::function<void(std::uint32_t, std::uint32_t)>>> m_listeners;
};

} // namespace zxp::feapi::keys::testing
