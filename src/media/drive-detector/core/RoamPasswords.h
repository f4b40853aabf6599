#pragma once
// The decisions of the two portable-reader password dialogs, apart from their widgets: what the
// unlock dialog says after each answer of the filter and whether it locks, how the chooser's
// attempt limit and OK button behave, and the digest a typed password becomes. The typed text
// lives in wiped buffers only; the digest is the only form that leaves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zxp::rdd {

namespace pwtext {
inline constexpr std::uint32_t TooManyThisArrival = 279;
inline constexpr std::uint32_t Disabled = 281;
inline constexpr std::uint32_t LastAttempt = 282;
inline constexpr std::uint32_t AttemptsLeft = 283;
inline constexpr std::uint32_t Incorrect = 284;
inline constexpr std::uint32_t IncorrectAttemptsLeft = 285;
inline constexpr std::uint32_t DataInvalid = 286;
inline constexpr std::uint32_t Checking = 324;
inline constexpr std::uint32_t UnableToCheck = 330;
inline constexpr std::uint32_t QueryFailed = 331;
} // namespace pwtext

// Without a configured limit, the dialog locks after this many wrong passwords in one arrival.
inline constexpr std::uint32_t kUnlimitedWrongAttempts = 3;

struct PasswordInfo
{
    std::uint32_t text = 0;             // 0: nothing to say
    std::optional<std::int64_t> number; // the %d (or code) of the text
    bool locked = false;                // entry, check box and OK disabled; Cancel stays
    std::optional<std::uint32_t> driveState;
};
// The line under the entry after the filter's password state (`queryResult`, `limit`, `left`;
// containers pass 0, 0, 0), the first time or after a wrong password; `wrongCount` is the drive's
// count of wrong passwords this arrival.
PasswordInfo passwordInformation(std::uint32_t queryResult, std::uint8_t limit, std::uint8_t left, bool firstTime,
                                 std::uint32_t& wrongCount);

enum class PasswordCheck
{
    Unlocked,
    Wrong,
    Unable,
};
// The answer of the filter (or of the container mount) to a password.
PasswordCheck passwordCheckOutcome(bool container, std::uint32_t result);

struct AttemptLimitControl
{
    bool checkBoxShown = true; // false: the policy fixes that a limit applies
    bool ticked = false;
    std::uint8_t minimum = 1, maximum = 15;
    std::uint8_t value = 5;
};
AttemptLimitControl attemptLimitControl(std::uint8_t policyMaximum, std::uint8_t limit);
// The limit OK returns from the value typed (at most 5 characters), clamped to the control's range.
std::uint8_t chosenAttemptLimit(const AttemptLimitControl& control, bool ticked, std::u16string_view value);

// Every required quality (low six bits) is met.
bool passphraseRequirementsMet(std::uint32_t required, std::uint32_t met);
bool choosePasswordOkEnabled(bool requirementsMet, const SecureBuffer& password, const SecureBuffer& confirmation);

// The 20-byte SHA-1 of the password's UTF-8 bytes (`password` holds UTF-16 code units); the
// narrow copy is wiped. 0, the crypto core's failure, or 0xC02B1005 for text that is not UTF-16.
std::uint32_t RoamPasswordDigest(const SecureBuffer& password, SecureBuffer& digest20);

} // namespace zxp::rdd
