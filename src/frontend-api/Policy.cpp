/*
 * Answers policy questions about a token by combining the words stored in its key-file with the
 * machine policy in the registry. One group of calls works on a merged flag word, for which
 * key-file bits are first moved to their machine positions; another reads single fields straight
 * from the key-file words. Calls that answer yes or no give FALSE when the data they need cannot
 * be read. The last part parses a list of group codes from the registry and checks the token's
 * code against it.
 */
#include "frontend-api/Policy.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ServiceClient.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include <unistd.h>

#include "platform/account/Administrators.h"

namespace zxp::feapi {

namespace {

// Positions in the machine layout: key-file bit 14 arrives at bit 19 and key-file bit 24 at bit
// 23.
constexpr std::uint32_t kBit19 = 0x80000;
constexpr std::uint32_t kBit23 = 0x800000;

std::u16string_view trim(std::u16string_view s)
{
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t'))
        s.remove_suffix(1);
    return s;
}

// A whole decimal number; nullopt for anything else, so that "abc" never reads as code 0.
std::optional<std::uint32_t> parseCode(std::u16string_view s)
{
    s = trim(s);
    // A single plus sign is accepted, so "+7" reads as 7, while "++7" and "+ 7" are refused.
    if (!s.empty() && s.front() == u'+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - u'0');
        // Testing after each digit keeps the 64-bit sum from ever overflowing: 4294967295 is
        // accepted, 4294967296 is not.
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool realAdministratorTest()
{
    return platform::AdministratorPolicy::machine().admits(::geteuid(), ::getegid());
}

// Replaces the real administrator test while it is not null. It is atomic because it may be set
// while another thread asks.
std::atomic<bool (*)()> g_adminTest{nullptr};

// The key-file words of a token; nullopt when they cannot be read.
struct Words
{
    std::uint32_t w1 = 0, w2 = 0, w3 = 0;
};
std::optional<Words> keyFileWords(std::uint32_t serial)
{
    Words w;
    if (tokenCalls().getKeyFileLicenceFlags(serial, &w.w1, &w.w2, &w.w3) != 0)
        return std::nullopt;
    return w;
}

} // namespace

// Builds the machine layout from the first key-file word; bits that are neither kept nor listed in
// the table are dropped. For 0x1041, bit 0 stays, bit 6 moves to 9 and bit 12 to 16, which gives
// 0x10201.
std::uint32_t convertKeyFilePolicyToMachinePolicy(std::uint32_t k, std::uint32_t machine)
{
    std::uint32_t out = k & 0x3F; // bits 0-5 stay where they are
    struct Move
    {
        int from, to;
    };
    static constexpr Move kMoves[] = {{6, 9},   {7, 10},  {8, 11},  {9, 12}, {10, 13},
                                      {11, 15}, {13, 17}, {14, 19}, {24, 23}};
    for (const Move& m : kMoves)
        if (k & (1u << m.from))
            out |= 1u << m.to;
    // Bit 16 is left out when the machine word already has it. The merge in policyFlagsAbsolute
    // still ends up with the bit set, but a direct caller sees it missing.
    if ((k & (1u << 12)) && !(machine & (1u << 16)))
        out |= 1u << 16;
    return out;
}

// The low three bits select the period; 0, 6 and 7 mean there is none. Choice 5 gives -1, which is
// no number of minutes, so callers must test for it before calculating with the result.
std::optional<std::int32_t> suspensionMinutes(std::uint32_t word2)
{
    switch (word2 & 7) {
    case 1:
        return 10;
    case 2:
        return 30;
    case 3:
        return 60;
    case 4:
        return 240;
    case 5:
        return -1;
    default:
        return std::nullopt;
    }
}

// Both ends of a range belong to it.
bool GroupCodeList::allows(std::uint32_t c) const
{
    if (std::find(codes.begin(), codes.end(), c) != codes.end())
        return true;
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const GroupCodeRange& r) { return c >= r.low && c <= r.high; });
}

// Splits at commas and sorts each item into codes, ranges or ignored text. "5, 9-7, 5, x" gives
// the single code 5, the range 7 to 9 and one ignored item.
GroupCodeList parseGroupCodeList(std::u16string_view text)
{
    GroupCodeList list;
    auto addCode = [&list](std::uint32_t c) {
        if (std::find(list.codes.begin(), list.codes.end(), c) == list.codes.end())
            list.codes.push_back(c);
    };
    std::size_t pos = 0;
    // The comparison includes the end so that the empty item after a trailing comma, or an empty
    // text, is still a valid step; the break at the bottom ends the loop after the last item.
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(u',', pos), text.size());
        const std::u16string_view item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (trim(item).empty()) {
            // An empty item ("5,,7" or a trailing comma) names nothing.
        } else if (const std::size_t hyphen = item.find(u'-'); hyphen != std::u16string_view::npos) {
            // The split is at the first hyphen. In "1-2-3" the second half is "2-3", which is no
            // number, so the whole item is ignored; so is "-5", whose first half is empty.
            const auto first = parseCode(item.substr(0, std::min<std::size_t>(hyphen, 49)));
            const auto second = parseCode(item.substr(hyphen + 1));
            if (!first || !second) {
                list.ignored.push_back(item);
            } else if (*first < *second) {
                list.ranges.push_back({*first, *second});
            } else if (*second < *first) {
                // A range written backwards is turned round; with equal ends it becomes a single
                // code below.
                list.ranges.push_back({*second, *first});
            } else {
                addCode(*first);
            }
        } else if (const auto c = parseCode(item)) {
            addCode(*c);
        } else {
            list.ignored.push_back(item);
        }
        if (comma == text.size())
            break;
    }
    return list;
}

bool isAdministrator()
{
    if (auto test = g_adminTest.load())
        return test();
    return realAdministratorTest();
}

void setAdministratorTestForTesting(bool (*test)())
{
    g_adminTest.store(test);
}

// Merges both sources with OR, so a bit set in either one counts. The flags are written even when
// the returned status is an error, and then hold the machine part alone.
std::uint32_t policyFlagsAbsolute(std::uint32_t serial, std::uint32_t& flags)
{
    std::uint32_t machine = 0;
    // The machine policy is left out only for an administrator, and only while the option to apply
    // it to administrators is off.
    if (!isAdministrator() || ZxpFEApi_ApplyPolicyToAdmin() != 0)
        machine = reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfig1").value_or(0);
    std::uint32_t keyFilePart = 0;
    std::uint32_t status = code::Ok;
    // The key-file is read only if this call returns 0. Otherwise its part stays 0 and the status
    // stays Ok, so success does not prove that the key-file was consulted.
    if (tokenCalls().isTokenLoggedIn(serial) == 0) {
        std::uint32_t w1 = 0, w2 = 0, w3 = 0;
        status = tokenCalls().getKeyFileLicenceFlags(serial, &w1, &w2, &w3);
        if (status == 0)
            keyFilePart = convertKeyFilePolicyToMachinePolicy(w1, machine);
    }
    flags = keyFilePart | machine;
    return status;
}

} // namespace zxp::feapi

using namespace zxp::feapi;

extern "C" {

// Returns the masked bit itself, so the result is 4 or 0; compare it with 0, not with 1.
std::uint32_t ZxpFEApi_ApplyPolicyToAdmin(void)
{
    return reg::readDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions").value_or(0) & 4;
}

std::uint32_t ZxpFEApi_Policy_ConvertKeyFilePolicyToMachinePolicy(std::uint32_t keyFileWord, std::uint32_t machineWord)
{
    return convertKeyFilePolicyToMachinePolicy(keyFileWord, machineWord);
}

std::uint32_t ZxpFEApi_Policy_ApplyTerminalServerFlags(std::uint32_t flags)
{
    return flags;
}

std::uint32_t ZxpFEApi_Policy_GetFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags)
{
    std::uint32_t f = 0;
    const std::uint32_t status = policyFlagsAbsolute(serial, f);
    if (flags != nullptr)
        *flags = f;
    return status;
}

// One bit of the mask is enough for TRUE. FALSE can mean that no bit is set or that the flags
// could not be read; ZxpFEApi_Policy_CheckFlagsAbsolute keeps the two apart.
BOOL ZxpFEApi_Policy_TestFlagsAbsolute(std::uint32_t serial, std::uint32_t mask)
{
    std::uint32_t f = 0;
    return policyFlagsAbsolute(serial, f) == 0 && (f & mask) != 0 ? TRUE : FALSE;
}

// TRUE says only that the flags were read, even if none of the masked bits is set. On FALSE the
// output is left untouched.
BOOL ZxpFEApi_Policy_CheckFlagsAbsolute(std::uint32_t serial, std::uint32_t mask, std::uint32_t* maskedFlags)
{
    std::uint32_t f = 0;
    if (policyFlagsAbsolute(serial, f) != 0)
        return FALSE;
    if (maskedFlags != nullptr)
        *maskedFlags = f & mask;
    return TRUE;
}

BOOL ZxpFEApi_Policy_CanEncryptRME(std::uint32_t serial)
{
    const auto w = keyFileWords(serial);
    if (!w)
        return FALSE;
    const std::uint32_t mode = removableMediaMode(w->w1);
    return mode == 0 || mode == 4 || mode == 5 ? TRUE : FALSE;
}

BOOL ZxpFEApi_Policy_RMEOpen(std::uint32_t serial)
{
    const auto w = keyFileWords(serial);
    return w && removableMediaMode(w->w1) == 0 ? TRUE : FALSE;
}

// Once the words are read, both outputs are filled even if the answer is FALSE, with 0 minutes
// where no period is set. If the words cannot be read, neither output is written.
BOOL ZxpFEApi_Policy_CanSuspendRME(std::uint32_t serial, std::int32_t* minutes, BOOL* mustLogIn)
{
    const auto w = keyFileWords(serial);
    if (!w)
        return FALSE;
    const auto period = suspensionMinutes(w->w2);
    if (minutes != nullptr)
        *minutes = period.value_or(0);
    if (mustLogIn != nullptr)
        *mustLogIn = (w->w2 & 8) != 0 ? TRUE : FALSE;
    return period ? TRUE : FALSE;
}

BOOL ZxpFEApi_Policy_IsRMESuspended(std::uint32_t serial)
{
    std::uint64_t context = 0;
    if (tokenCalls().getContextForSerial(serial, &context) != 0)
        return FALSE;
    std::uint32_t state = 0;
    // Service results are read as signed: a negative value is a failure, and zero or above is
    // success.
    if (static_cast<std::int32_t>(serviceClient().tokenGetSuspendPolicyState(context, &state)) < 0)
        return FALSE;
    return state != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_Policy_ReEnableRME(std::uint32_t serial)
{
    std::uint64_t context = 0;
    // Without the token's context nothing was asked of the service, so nothing was re-enabled.
    if (tokenCalls().getContextForSerial(serial, &context) != 0)
        return FALSE;
    return static_cast<std::int32_t>(serviceClient().tokenSuspendPolicy(context, 0)) >= 0 ? TRUE : FALSE;
}

// Tests one bit of the second key-file word, as the next two calls do with the bits above it.
// Unreadable words give the same FALSE as a clear bit.
BOOL ZxpFEApi_Policy_DisableKeyTransferUI(std::uint32_t serial)
{
    const auto w = keyFileWords(serial);
    return w && (w->w2 & 0x10) != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_Policy_DisableUserPasswordChangeUI(std::uint32_t serial)
{
    const auto w = keyFileWords(serial);
    return w && (w->w2 & 0x20) != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_Policy_DisableUserLogoutUI(std::uint32_t serial)
{
    const auto w = keyFileWords(serial);
    return w && (w->w2 & 0x40) != 0 ? TRUE : FALSE;
}

// Succeeds only if exactly one slot above 0 holds a readable key. The outputs are written at the
// very end, so a FALSE leaves them all unchanged.
BOOL ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(std::uint32_t serial, BOOL requireBit19, std::uint8_t* slot,
                                                       std::uint32_t* keyIdHigh, std::uint16_t* keySubIdLow)
{
    std::uint32_t flags = 0;
    if (policyFlagsAbsolute(serial, flags) != 0 || !(flags & kBit23) || (requireBit19 && !(flags & kBit19)))
        return FALSE;
    std::uint32_t count = 0;
    if (tokenCalls().getNumEncryptionKeys(serial, &count) != 0 || count <= 1)
        return FALSE;
    bool found = false;
    std::uint8_t foundSlot = 0;
    std::uint32_t high = 0;
    std::uint16_t low = 0;
    // Slot 0 is passed over, which is why a count of 1 was refused above. The bound of 0xFF keeps
    // the slot number within its 8-bit type.
    for (std::uint32_t s = 1; s < count && s <= 0xFF; ++s) {
        SlotAnswer key;
        if (tokenCalls().getSlotInfo(serial, static_cast<std::uint8_t>(s), key) != 0)
            continue;
        // A second readable slot makes the choice ambiguous. With a count of 4, an answer from
        // slot 2 alone succeeds, while answers from slots 2 and 3 fail.
        if (found)
            return FALSE;
        found = true;
        foundSlot = static_cast<std::uint8_t>(s);
        high = key.keySerialHigh;
        low = key.keySerialLow;
    }
    if (!found)
        return FALSE;
    if (slot != nullptr)
        *slot = foundSlot;
    if (keyIdHigh != nullptr)
        *keyIdHigh = high;
    if (keySubIdLow != nullptr)
        *keySubIdLow = low;
    return TRUE;
}

// Returns Ok or Refused after checking the list, but an error from reading the token's code is
// passed on unchanged.
std::uint32_t ZxpFEApi_IsAllowedGroupCode(std::uint32_t serial)
{
    std::uint32_t hasCode = 0, groupCode = 0;
    if (const std::uint32_t st = tokenCalls().getTokenGroupCode(serial, &hasCode, &groupCode); st != 0)
        return st;
    // A token without a group code is checked as code 0, so a list that names 0 lets it through.
    if (!hasCode)
        groupCode = 0;
    zxp::platform::RegistryKey key;
    std::u16string text;
    // If the key or the value cannot be read, the text stays empty, which parses to an empty list
    // and allows every code.
    if (key.open(zxp::win::HKEY_LOCAL_MACHINE, reg::kClient, reg::kRead) == zxp::win::ERROR_SUCCESS) {
        if (auto t = key.readString(u"GCList"))
            text = std::move(*t);
    }
    const GroupCodeList list = parseGroupCodeList(text);
    for (std::u16string_view item : list.ignored)
        startupLogf(false, u"ZxpFEApi_IsAllowedGroupCode() ignoring GCList item \"%s\".\n",
                    std::u16string(item).c_str());
    // Only a list that names nothing allows every code; one whose items are all unreadable allows none.
    if ((list.empty() && list.ignored.empty()) || list.allows(groupCode))
        return code::Ok;
    return code::Refused;
}

} // extern "C"
