#pragma once
// The removable-media policy word: how arriving drives are treated (ask, block, read only, require
// encryption) and which options the user gets, and the portable reader's default attempt limit.
// One word per process, replaced whole on every read; any thread may read it at any time.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/RemovableMediaVerdict.h"

namespace zxp::rdd {

namespace policy = rmpolicy;

// The word from the first licence word of a key-file: bits 17-20 the mode, 26, 25 and 23 the
// option bits; nothing else.
std::uint32_t policyFromLicenceWord(std::uint32_t licence);
// Bits 27-30 of the first licence word.
std::uint8_t attemptLimitFromLicenceWord(std::uint32_t licence);

// Where the word comes from; the defaults are the token library and the folder filter.
struct PolicySources
{
    // The serial of a logged-in token; nothing when none is logged in or the search fails.
    std::function<std::optional<std::uint32_t>()> loggedInToken;
    // The key-file's first licence word, or nothing when it cannot be read.
    std::function<std::optional<std::uint32_t>(std::uint32_t serial)> licenceWord;
    // 0 and the filter's word, or the request's code.
    std::function<std::uint32_t(std::uint32_t& word)> filterWord;
};
PolicySources defaultPolicySources();

// Rebuilds the word (and, from a key-file, the attempt limit). With a token logged in the
// key-file's policy counts; when that cannot be read the filter's word is taken instead (a token
// that hides its policy must not lift every restriction), and when the filter fails too the word
// is `policy::Fallback`. The result is the filter request's code when the filter was asked, else 0.
std::uint32_t ReadRemovableMediaPolicy(bool forceFilter, const PolicySources& sources = defaultPolicySources());

std::uint32_t RemovableMediaPolicyWord();
std::uint8_t RoamAttemptLimit();
// For tests and for callers that learn the word elsewhere.
void SetRemovableMediaPolicyWord(std::uint32_t word);
void SetRoamAttemptLimit(std::uint8_t limit);

// True when `mode` is at most 5 and the word's mode equals it.
bool IsRemovableMediaMode(std::uint32_t mode);
bool TestRemovableMediaPolicy(std::uint32_t mask);
std::uint32_t policyMode(std::uint32_t word);

} // namespace zxp::rdd
