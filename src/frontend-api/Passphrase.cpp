/*
 * Reads a passphrase policy, turns it into a target score, scores candidates against it and builds
 * the hint lines for a dialog. A policy is one word of flags plus one strength word that packs the
 * minimum length and the minimum quality. The target adds up what the policy demands, while the
 * score of a candidate adds up what it fulfils, each part capped at its demand, so extra length
 * cannot make up for a missing class. The exported functions at the end unpack their arguments
 * into a policy, accept null pointers and pass the work on.
 */
#include "frontend-api/Passphrase.h"

#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Strings.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/text/Text.h"
#include "ui/resources/Format.h"

#include <QChar>

#include <algorithm>
#include <bit>
#include <cmath>

namespace zxp::feapi {

using namespace passphrase;

namespace {

struct Range
{
    char16_t low, high;
};
// The ranges adjoin without gap or overlap from 0x00 to 0xFF, so a character marks at most one of
// them. A character above 0xFF marks none.
constexpr Range kRanges[] = {{0x00, 0x1F}, {0x20, 0x2F}, {0x30, 0x39}, {0x3A, 0x40}, {0x41, 0x5A},
                             {0x5B, 0x60}, {0x61, 0x7A}, {0x7B, 0x7F}, {0x80, 0xFF}};

std::uint32_t minLength(const PassphrasePolicy& p)
{
    return p.strength & 0xFFFF;
}

std::uint32_t minQuality(const PassphrasePolicy& p)
{
    return p.strength >> 16;
}

// The order of the tests matters: whatever is neither letter nor number is a symbol, blanks
// included, and a number that is no letter is a digit. A letter without case, such as a Chinese
// character, gives 0 and so fulfils no class.
std::uint32_t classOf(char16_t c)
{
    const QChar ch(c);
    if (!ch.isLetterOrNumber())
        return kSymbol;
    if (!ch.isLetter())
        return kDigit;
    if (ch.isLower())
        return kLower;
    if (ch.isUpper())
        return kUpper;
    return 0;
}

void copyBounded(std::u16string_view text, char16_t* buffer, std::uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    // One unit is kept back for the terminator; the test above for size 0 keeps this subtraction
    // from wrapping.
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.begin(), n, buffer);
    buffer[n] = u'\0';
}

} // namespace

PassphrasePolicy readPassphrasePolicy(std::uint32_t serial)
{
    PassphrasePolicy p;
    if (serial != 0) {
        std::uint32_t strength = 0, flags = 0;
        if (tokenCalls().getKeyFileLicencePasswordOptions(serial, &strength, &flags) == 0) {
            const std::uint32_t options =
                reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions").value_or(0);
            // An answer of all zeros from the key-file gives way to the machine policy only when
            // option bit 0x20 is set. Without that bit the zeros are returned as the policy, and
            // nothing is demanded.
            if (!(options & 0x20) || flags != 0 || strength != 0)
                return PassphrasePolicy{flags, strength};
        }
    }
    // The strength value is read only when the flags value exists; with no flags value the policy
    // stays all zero.
    if (const auto flags = reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PassphraseConfig")) {
        p.flags = *flags;
        p.strength = reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PassphraseStrength").value_or(0);
    }
    return p;
}

std::uint32_t targetScore(PassphrasePolicy& policy)
{
    // The flags as they came in, kept because the code below may add kLength. A length added that
    // way must not count towards the score.
    const std::uint32_t given = policy.flags;
    std::uint32_t score = 0;
    if (!(given & kAll))
        return 0;
    if (const std::uint32_t classes = given & kClasses) {
        // Each required class needs at least one character of its own, so the minimum length
        // cannot be below their number. With kUpper and kDigit alone, n is 2: the length becomes 2
        // and the score is 2. With three classes and a given length of 1, the length is raised to
        // 3 and the score is 3 + 3 = 6.
        const auto n = static_cast<std::uint32_t>(std::popcount(classes));
        score = n;
        if (!(given & kLength)) {
            policy.flags |= kLength;
            // Only the low half is replaced; the minimum quality in the high half stays.
            policy.strength = (policy.strength & 0xFFFF0000u) | n;
        } else if (minLength(policy) < n) {
            policy.strength = (policy.strength & 0xFFFF0000u) | n;
        }
    }
    // The quality and length parts count only where the policy itself asked for them.
    if (given & kQuality)
        score += minQuality(policy);
    if (given & kLength)
        score += minLength(policy);
    return score;
}

// Takes the size of the pool of characters the passphrase draws on and multiplies its base-2
// logarithm by the length. For "abc1" the pool is 26 + 10 = 36, log2 is about 5.17, and four
// characters give 20 after rounding down.
std::uint32_t strengthEstimate(std::u16string_view passphrase)
{
    bool marked[std::size(kRanges)] = {};
    for (char16_t c : passphrase) {
        for (std::size_t i = 0; i < std::size(kRanges); ++i) {
            if (c >= kRanges[i].low && c <= kRanges[i].high) {
                marked[i] = true;
                break;
            }
        }
    }
    std::uint32_t pool = 0;
    for (std::size_t i = 0; i < std::size(kRanges); ++i)
        if (marked[i])
            pool += static_cast<std::uint32_t>(kRanges[i].high - kRanges[i].low + 1);
    // An empty passphrase, or one wholly above 0xFF, has no pool; the logarithm of 0 must not be
    // taken.
    if (pool == 0)
        return 0;
    const std::uint32_t length = static_cast<std::uint32_t>(passphrase.size()) & 0xFFFF;
    const double bits = std::floor(std::log2(static_cast<double>(pool)) * length);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(bits) & 0xFFFF);
}

std::uint32_t passphraseScore(std::u16string_view passphrase, const PassphrasePolicy& policy, std::uint32_t* met)
{
    std::uint32_t m = 0;
    std::uint32_t score = 0;
    const std::uint32_t length = static_cast<std::uint32_t>(passphrase.size()) & 0xFFFF;
    // An empty passphrase scores 0 and meets nothing, not even a minimum of 0.
    if (length != 0) {
        if (policy.flags & kLength) {
            // With a minimum of 8, twelve characters add 8 and set kLength in the met bits; five
            // characters add 5 and leave it clear.
            score += std::min(length, minLength(policy));
            if (length >= minLength(policy))
                m |= kLength;
        }
        if (policy.flags & kQuality) {
            const std::uint32_t estimate = strengthEstimate(passphrase);
            score += std::min(estimate, minQuality(policy));
            if (estimate >= minQuality(policy))
                m |= kQuality;
        }
        if (const std::uint32_t required = policy.flags & kClasses) {
            std::uint32_t seen = 0;
            for (char16_t c : passphrase)
                seen |= classOf(c);
            // Classes that occur but were not asked for are dropped here, so they neither score
            // nor show up as met.
            const std::uint32_t present = seen & required;
            m |= present;
            score += static_cast<std::uint32_t>(std::popcount(present));
        }
    }
    if (met != nullptr)
        *met = m;
    return score;
}

std::u16string policyHintText(std::uint32_t met, const PassphrasePolicy& policy)
{
    const Library& lib = Library::instance();
    std::u16string text;
    struct Line
    {
        std::uint32_t bit;
        std::uint32_t string;
    };
    // The order of this table is the order of the lines in the hint.
    static constexpr Line kLines[] = {{kLength, str::MinimumLength}, {kQuality, str::MinimumQuality},
                                      {kUpper, str::Uppercase},      {kLower, str::Lowercase},
                                      {kDigit, str::Numbers},        {kSymbol, str::Symbols}};
    for (const Line& l : kLines) {
        if (!(policy.flags & l.bit))
            continue;
        std::u16string line = lib.string(l.string);
        if (l.bit == kLength)
            line = ui::res::formatText(line, {minLength(policy)});
        else if (l.bit == kQuality)
            line = ui::res::formatText(line, {minQuality(policy)});
        if (met & l.bit)
            line += lib.string(str::RequirementMet);
        text += line + u"\r\n";
    }
    // The limit counts UTF-16 units, line ends included, so a long text can stop in the middle of
    // a line.
    if (text.size() > 199)
        text.resize(199);
    return text;
}

} // namespace zxp::feapi

using namespace zxp::feapi;

extern "C" {

// Serial 0xFFFFFFFF scores the policy passed in through flags and strength; if flags is null, it
// falls back to the machine policy. Both pointers are also outputs and receive the policy after
// targetScore has adjusted it, so a caller's own values can change.
std::uint32_t ZxpFEApi_GetTargetPassphraseScore(std::uint32_t serial, std::uint32_t* flags, std::uint32_t* strength)
{
    PassphrasePolicy policy;
    if (serial == 0xFFFFFFFFu && flags != nullptr)
        policy = PassphrasePolicy{*flags, strength != nullptr ? *strength : 0};
    else
        policy = readPassphrasePolicy(serial == 0xFFFFFFFFu ? 0 : serial);
    const std::uint32_t target = targetScore(policy);
    if (flags != nullptr)
        *flags = policy.flags;
    if (strength != nullptr)
        *strength = policy.strength;
    return target;
}

std::uint32_t ZxpFEApi_CalculatePassphraseScore(const char16_t* passphrase, std::uint32_t flags, std::uint32_t strength,
                                                std::uint32_t* met)
{
    const std::u16string_view text = passphrase != nullptr ? std::u16string_view(passphrase) : std::u16string_view();
    return passphraseScore(text, PassphrasePolicy{flags, strength}, met);
}

void ZxpFEApi_GetPassphraseScoreText(std::uint32_t /*flags*/, std::uint32_t /*strength*/, char16_t* buffer,
                                     std::uint32_t size)
{
    copyBounded(Library::instance().string(str::ScoreCaption), buffer, size);
}

void ZxpFEApi_GetPassphrasePolicyHintText(std::uint32_t met, std::uint32_t flags, std::uint32_t strength,
                                          char16_t* buffer, std::uint32_t size)
{
    copyBounded(policyHintText(met, PassphrasePolicy{flags, strength}), buffer, size);
}

} // extern "C"
