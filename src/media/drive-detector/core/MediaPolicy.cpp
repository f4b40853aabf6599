/*
 * Derives the policy word and the portable reader's attempt limit from a key-file's licence word
 * and keeps both for the whole process. ReadRemovableMediaPolicy asks the token first, then the
 * token's licence word, then the filter, and stores what it got; the query functions below only
 * load the stored values. Word and limit are two separate atomics, so they are not replaced as one
 * unit.
 */
#include "media/drive-detector/core/MediaPolicy.h"

#include <atomic>

#include "base/codes/DetectorCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/ServiceSession.h"

namespace zxp::rdd {

namespace {

std::atomic<std::uint32_t> g_word{0};
std::atomic<std::uint8_t> g_limit{0};

} // namespace

std::uint32_t policyFromLicenceWord(std::uint32_t licence)
{
    // The shift also brings the option bits down, so the mask drops them and each is tested on its
    // own below. 0x04060000 has bits 17, 18 and 26 set and gives mode 3 plus UnencryptedBlocked.
    std::uint32_t word = (licence >> 17) & policy::ModeMask;
    if ((licence & (1u << 26)) != 0)
        word |= policy::UnencryptedBlocked;
    if ((licence & (1u << 25)) != 0)
        word |= policy::NoPortableReader;
    if ((licence & (1u << 23)) != 0)
        word |= policy::NoFullDiskDecrypt;
    return word;
}

std::uint8_t attemptLimitFromLicenceWord(std::uint32_t licence)
{
    // The mask keeps bit 31 out, so the result is 0 to 15: 0x50000000 gives 10.
    return static_cast<std::uint8_t>((licence >> 27) & 0xF);
}

PolicySources defaultPolicySources()
{
    PolicySources s;
    s.loggedInToken = []() -> std::optional<std::uint32_t> {
        std::uint32_t serial = 0;
        bool found = false;
        if (!FindLoggedInToken(serial, found) || !found)
            return std::nullopt;
        return serial;
    };
    s.licenceWord = [](std::uint32_t serial) -> std::optional<std::uint32_t> {
        std::uint32_t first = 0, second = 0, third = 0;
        if (Zxp_GetKeyFileLicenceFlags(serial, &first, &second, &third, 0) != 0)
            return std::nullopt;
        return first;
    };
    s.filterWord = [](std::uint32_t& word) { return QueryFilterPolicy(word); };
    return s;
}

std::uint32_t ReadRemovableMediaPolicy(bool forceFilter, const PolicySources& sources)
{
    // With forceFilter or without a token, g_limit keeps its earlier value, since the filter
    // supplies no limit.
    if (!forceFilter && sources.loggedInToken) {
        if (const auto serial = sources.loggedInToken()) {
            if (const auto licence = sources.licenceWord ? sources.licenceWord(*serial) : std::nullopt) {
                g_word.store(policyFromLicenceWord(*licence));
                g_limit.store(attemptLimitFromLicenceWord(*licence));
                return 0;
            }
            // The token's own policy is unreadable: the limit it carries is unknown too.
            g_limit.store(0);
        }
    }
    std::uint32_t word = 0;
    const std::uint32_t result = sources.filterWord ? sources.filterWord(word) : codes::detector::FilterNotOpen;
    // A failed request also replaces the stored word, so one from an earlier token does not stay
    // in force.
    g_word.store(result == 0 ? word : policy::Fallback);
    return result;
}

std::uint32_t RemovableMediaPolicyWord()
{
    return g_word.load();
}

std::uint8_t RoamAttemptLimit()
{
    return g_limit.load();
}

void SetRemovableMediaPolicyWord(std::uint32_t word)
{
    g_word.store(word);
}

void SetRoamAttemptLimit(std::uint8_t limit)
{
    g_limit.store(limit);
}

std::uint32_t policyMode(std::uint32_t word)
{
    return rmpolicy::mode(word);
}

bool IsRemovableMediaMode(std::uint32_t mode)
{
    return mode <= policy::ModeRequireEither && policyMode(g_word.load()) == mode;
}

bool TestRemovableMediaPolicy(std::uint32_t mask)
{
    // One matching bit is enough; a zero mask gives false.
    return (g_word.load() & mask) != 0;
}

} // namespace zxp::rdd
