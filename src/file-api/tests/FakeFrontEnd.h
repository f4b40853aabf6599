/*
 * Implements the FrontEnd calls from public fields that a test may change between two calls. The
 * policy, password, picker and error-text calls also record what they were given, and nothing here
 * resets those records, so counts and vectors grow until the test clears them or the object goes.
 * Each call looks at its fields anew, which lets one object play several situations in turn.
 */
#pragma once
// A front end for tests: a token that is logged in or not, policy flags, a password prompt and a
// picker that answer what the test set, and the calls they received.
#include "file-api/EncFormat.h"
#include "file-api/FrontEnd.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::maf::testing {

class FakeFrontEnd : public FrontEnd
{
public:
    std::uint32_t tokenStatus = 0;
    std::uint32_t serial = 0x1234ABCD;
    bool loggedIn = true;
    bool policyReadable = true;
    std::uint32_t policyFlags = 0;
    // The password prompt's answer: a digest, or this code when there is none.
    std::optional<Digest> password;
    std::uint32_t passwordCancel = 0x401C000A;
    // The picker's answer.
    std::uint32_t pickerStatus = 0;
    bool pickKey = true;
    std::uint32_t pickedKeyId = 0;
    std::uint16_t pickedKeySubId = 0;
    std::uint32_t pickedAttachmentKeyId = 0;
    std::uint16_t pickedAttachmentKeySubId = 0;
    Digest pickedDigest{};

    int passwordPrompts = 0;
    std::vector<std::u16string> prompts;
    std::vector<WindowHandle> promptOwners;
    std::function<void()> onPrompt; // runs while the prompt is "up"
    std::vector<std::uint32_t> policyMasks;
    int pickerCalls = 0;
    // Holds what *keyChosen was on entry to the last picker call; -1 stands for no call yet or a
    // null pointer.
    int pickerKeyChosenIn = -1;
    bool pickerOfferedAttachments = false;
    std::vector<std::uint32_t> formattedCodes;

    std::uint32_t GetLoggedInToken(std::uint32_t* s, int* in) override
    {
        // The outputs are filled even when tokenStatus is an error, so only the returned status
        // tells a caller whether they count.
        if (s)
            *s = serial;
        if (in)
            *in = loggedIn ? 1 : 0;
        return tokenStatus;
    }
    int Policy_CheckFlagsAbsolute(std::uint32_t, std::uint32_t mask, std::uint32_t* masked) override
    {
        policyMasks.push_back(mask);
        if (!policyReadable)
            return 0;
        if (masked)
            *masked = policyFlags & mask;
        return 1;
    }
    std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) override
    {
        ++passwordPrompts;
        promptOwners.push_back(owner);
        // Runs before the password is looked at, so the callback may still set the answer for this
        // very prompt.
        if (onPrompt)
            onPrompt();
        prompts.emplace_back(prompt != nullptr ? prompt : u"");
        if (!password)
            return passwordCancel;
        if (digest)
            std::copy(password->begin(), password->end(), digest);
        return 0;
    }
    std::uint32_t Picker(WindowHandle, std::uint32_t, int* keyChosen, std::int32_t* slot, std::uint32_t* high,
                         std::uint16_t* low, std::int32_t*, std::uint32_t* attachmentHigh, std::uint16_t* attachmentLow,
                         std::uint8_t* digest, int* encryptAttachments) override
    {
        ++pickerCalls;
        // Must be read before the answer below overwrites it.
        pickerKeyChosenIn = keyChosen ? *keyChosen : -1;
        pickerOfferedAttachments = encryptAttachments != nullptr;
        if (pickerStatus != 0)
            return pickerStatus;
        if (keyChosen)
            *keyChosen = pickKey ? 1 : 0;
        // A key answer fills the ids and leaves the digest alone; a passphrase answer does the
        // reverse.
        if (pickKey) {
            if (slot)
                *slot = 1;
            if (high)
                *high = pickedKeyId;
            if (low)
                *low = pickedKeySubId;
            if (attachmentHigh)
                *attachmentHigh = pickedAttachmentKeyId;
            if (attachmentLow)
                *attachmentLow = pickedAttachmentKeySubId;
        } else if (digest) {
            std::copy(pickedDigest.begin(), pickedDigest.end(), digest);
        }
        return 0;
    }
    int GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length) override
    {
        static const char16_t* const kNames[] = {u"Blowfish", u"3DES", u"AES"};
        // Numbers 1 to 3 index the table from 0. A length of 0 must be refused because length - 1
        // would wrap round.
        if (algorithm < 1 || algorithm > 3 || buffer == nullptr || length == 0)
            return 0;
        std::u16string name = kNames[algorithm - 1];
        // The length includes the terminator: with 4, Blowfish becomes Blo and a null.
        name.resize(std::min<std::size_t>(name.size(), length - 1));
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = u'\0';
        return 1;
    }
    std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t code, char16_t* buffer, std::uint32_t length) override
    {
        formattedCodes.push_back(code);
        const std::u16string text = u"error text";
        // The text has 10 characters, so a length below 11 leaves the buffer untouched while the
        // call still returns 0.
        if (buffer && length > text.size()) {
            std::copy(text.begin(), text.end(), buffer);
            buffer[text.size()] = u'\0';
        }
        return 0;
    }
};

} // namespace zxp::maf::testing
