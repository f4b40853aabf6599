/*
 * Turns the filter's answers and the user's typing into plain values that a password dialog can
 * show or act on. No state is kept here: the count of wrong passwords belongs to the caller and is
 * passed by reference, and every other result depends on the arguments alone. On the unlock side a
 * check result is classified and the password state becomes a message and a lock flag; on the
 * choosing side a control is set up first and later used to read the typed limit.
 */
#include "media/drive-detector/core/RoamPasswords.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/DriveState.h"

namespace zxp::rdd {

namespace code = codes::detector;

// The query result is judged first, because limit and left mean nothing once the query has failed.
PasswordInfo passwordInformation(std::uint32_t queryResult, std::uint8_t limit, std::uint8_t left, bool firstTime,
                                 std::uint32_t& wrongCount)
{
    PasswordInfo info;
    if (queryResult == code::PasswordDataInvalid) {
        info.text = pwtext::DataInvalid;
        info.driveState = state::RoamDataInvalid;
        info.locked = true;
        return info;
    }
    if (queryResult != 0) {
        info.text = pwtext::QueryFailed;
        info.number = queryResult;
        info.locked = true;
        return info;
    }
    // With a limit set, wrongCount stays untouched, since left already carries the count. A single
    // remaining attempt gets its own text even the first time, and an untouched allowance, such as
    // 5 left of 5, says nothing on opening.
    if (limit != 0) {
        if (left == 0) {
            info.text = pwtext::Disabled;
            info.driveState = state::RoamDisabled;
            info.locked = true;
        } else if (left == 1) {
            info.text = pwtext::LastAttempt;
        } else if (!firstTime) {
            info.text = pwtext::IncorrectAttemptsLeft;
            info.number = left;
        } else if (left != limit) {
            info.text = pwtext::AttemptsLeft;
            info.number = left;
        }
        return info;
    }
    // Call this once per wrong password, because each call with firstTime false adds one. The
    // first two report an incorrect password and the third locks.
    if (!firstTime) {
        ++wrongCount;
        if (wrongCount >= kUnlimitedWrongAttempts) {
            info.text = pwtext::TooManyThisArrival;
            info.locked = true;
        } else {
            info.text = pwtext::Incorrect;
        }
    }
    return info;
}

PasswordCheck passwordCheckOutcome(bool container, std::uint32_t result)
{
    // A container mounted read-only is open all the same.
    if (result == 0 || (container && result == 0x40240013))
        return PasswordCheck::Unlocked;
    // Only the filter's answers can yield Wrong; for a container the same codes fall through to
    // Unable.
    if (!container && (result == code::WrongPassword || result == code::TooManyAttempts))
        return PasswordCheck::Wrong;
    return PasswordCheck::Unable;
}

// A policy maximum forces a limit and caps it: with maximum 10, a stored 0 becomes 10 and a stored
// 12 becomes 10. Without a policy, 0 leaves the box unticked but offers 5.
AttemptLimitControl attemptLimitControl(std::uint8_t policyMaximum, std::uint8_t limit)
{
    AttemptLimitControl c;
    if (policyMaximum != 0) {
        c.checkBoxShown = false;
        c.ticked = true;
        c.maximum = policyMaximum;
        c.value = limit == 0 ? policyMaximum : std::min(limit, policyMaximum);
        return c;
    }
    c.ticked = limit != 0;
    c.value = limit == 0 ? 5 : std::min<std::uint8_t>(limit, c.maximum);
    return c;
}

std::uint8_t chosenAttemptLimit(const AttemptLimitControl& control, bool ticked, std::u16string_view value)
{
    if (control.checkBoxShown && !ticked)
        return 0;
    // Five digits reach at most 99999, so the sum below cannot overflow.
    value = value.substr(0, 5);
    unsigned number = 0;
    for (char16_t c : value) {
        if (c < u'0' || c > u'9')
            break;
        number = number * 10 + static_cast<unsigned>(c - u'0');
    }
    // Clamping comes before the narrowing cast, so a typed 300 ends as the maximum instead of
    // wrapping to 44. Empty text or a leading non-digit gives 0, which is raised to the minimum.
    return static_cast<std::uint8_t>(std::clamp<unsigned>(number, control.minimum, control.maximum));
}

bool passphraseRequirementsMet(std::uint32_t required, std::uint32_t met)
{
    return (required & 0x3F) == met;
}

bool choosePasswordOkEnabled(bool requirementsMet, const SecureBuffer& password, const SecureBuffer& confirmation)
{
    // Sizes are compared first so that memcmp never reads past the shorter buffer.
    return requirementsMet && !password.empty() && password.size() == confirmation.size() &&
           std::memcmp(password.data(), confirmation.data(), password.size()) == 0;
}

std::uint32_t RoamPasswordDigest(const SecureBuffer& password, SecureBuffer& digest20)
{
    const std::size_t units = password.size() / 2;
    // Three bytes per unit is the worst case: a lone unit needs at most three, and a surrogate
    // pair needs four of its six.
    SecureBuffer narrow(units * 3);
    std::size_t out = 0;
    // Copies the unit out bytewise, so the buffer need not be aligned for char16_t.
    const auto unit = [&](std::size_t i) {
        char16_t c;
        std::memcpy(&c, password.data() + 2 * i, 2);
        return static_cast<std::uint32_t>(c);
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = unit(i);
        // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
        // written below as F0 9F 98 80. The bound on i + 1 keeps a high surrogate at the end from
        // reading beyond the text.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            return code::PasswordDataInvalid;
        }
        std::uint8_t* d = narrow.data() + out;
        if (cp < 0x80) {
            d[0] = static_cast<std::uint8_t>(cp);
            out += 1;
        } else if (cp < 0x800) {
            d[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
            d[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            out += 2;
        } else if (cp < 0x10000) {
            d[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
            d[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            d[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            out += 3;
        } else {
            // A pair of units (6 bytes of room) becomes four bytes.
            d[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            d[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            d[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            d[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            out += 4;
        }
    }
    return PasswordDigest(std::string_view(reinterpret_cast<const char*>(narrow.data()), out), digest20);
}

} // namespace zxp::rdd
