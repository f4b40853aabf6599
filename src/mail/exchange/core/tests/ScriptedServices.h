/*
 * Plays the part of the user and the token behind the `ExtensionServices` interface, so code that
 * asks questions can run without a window. A test fills in the public fields, lets the code under
 * test call the overrides, then reads the recorded calls. Overrides that record do so before they
 * choose their answer, so refused and cancelled calls show up as well. The `answers` queue is used
 * up as it is read, while the other scripted values stay the same from call to call.
 */
#pragma once
// Services for tests: a token that is logged in or not, a password prompt, answers to the
// questions in order, and every call they received.
#include "mail/exchange/core/ExchServices.h"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::exch::testing {

class ScriptedServices : public ExtensionServices
{
public:
    // Zero means no token, so `loggedInToken` reports logged out until a test sets a serial, even
    // though `loggedIn` starts as true.
    std::uint32_t serial = 0;
    bool loggedIn = true;
    std::optional<std::array<std::uint8_t, 20>> password;
    std::uint32_t passwordStatus = 0x401C000A;   // without a password
    std::deque<bool> answers;                    // questions beyond them are answered No
    std::optional<std::filesystem::path> folder; // the folder chooser's answer
    int viewerResult = 1;

    std::vector<std::u16string> questions;
    std::vector<std::u16string> notices;
    std::vector<std::u16string> passwordPrompts;
    std::vector<std::u16string> viewed;
    std::vector<std::u16string> folderTitles;
    struct Report
    {
        std::uint32_t code;
        std::uint32_t lastStatus;
        std::u16string context;
    };
    std::vector<Report> reports;
    int logins = 0;

    std::uint32_t loggedInToken(std::uint32_t& s, bool& in) override
    {
        s = serial;
        in = loggedIn && serial != 0;
        return 0;
    }
    // Counts the request and leaves `loggedIn` alone, so a test that wants the login to succeed
    // must change the state itself.
    void openLogin(WindowHandle) override { ++logins; }
    std::uint32_t policy = 0;
    std::uint32_t policyFlags(std::uint32_t, std::uint32_t& flags) override
    {
        flags = policy;
        return 0;
    }
    std::uint32_t enterPassword(WindowHandle, std::u16string_view prompt, std::span<std::uint8_t, 20> digest) override
    {
        passwordPrompts.emplace_back(prompt);
        // Without a scripted password the digest is left untouched and the caller gets
        // `passwordStatus`.
        if (!password)
            return passwordStatus;
        std::copy(password->begin(), password->end(), digest.begin());
        return 0;
    }
    std::uint32_t displayError(WindowHandle, std::uint32_t code, std::uint32_t last,
                               std::u16string_view context) override
    {
        reports.push_back({code, last, std::u16string(context)});
        return 1;
    }
    // The picker's answer: a key slot (or -1 with `pickedPassword` for a password), or cancel.
    std::int32_t pickedSlot = 1;
    // With `pickedSlot` 1, the value -2 here gives slot 1 for both keys, while 3 gives slot 1 for
    // the message and slot 3 for the attachments.
    std::int32_t pickedAttachmentSlot = -2; // -2: the same as pickedSlot
    std::optional<std::array<std::uint8_t, 20>> pickedPassword;
    std::uint32_t pickerStatus = 0;
    int pickerCalls = 0;
    std::vector<std::int32_t> pickerPresets; // the slot each call came with (the picker's first choice)
    std::uint32_t picker(WindowHandle, std::uint32_t, std::uint32_t& keyChosen, std::int32_t& slot,
                         std::int32_t* attachmentSlot, std::span<std::uint8_t, 20> digest, std::uint32_t*) override
    {
        ++pickerCalls;
        // `slot` is both input and output, so the preset has to be recorded before an answer
        // overwrites it.
        pickerPresets.push_back(slot);
        if (pickerStatus != 0)
            return pickerStatus;
        // A scripted password wins over `pickedSlot`: `keyChosen` becomes 0, the digest is filled,
        // and both slots keep the values the caller passed.
        if (pickedPassword) {
            keyChosen = 0;
            std::copy(pickedPassword->begin(), pickedPassword->end(), digest.begin());
            return 0;
        }
        keyChosen = 1;
        slot = pickedSlot;
        // The pointer is null when the caller has no attachments to choose a key for.
        if (attachmentSlot != nullptr)
            *attachmentSlot = pickedAttachmentSlot == -2 ? pickedSlot : pickedAttachmentSlot;
        return 0;
    }
    bool askYesNo(WindowHandle, std::u16string_view text) override
    {
        questions.emplace_back(text);
        if (answers.empty())
            return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    void inform(WindowHandle, std::u16string_view text, bool) override { notices.emplace_back(text); }
    int showViewer(WindowHandle, std::u16string_view text) override
    {
        viewed.emplace_back(text);
        return viewerResult;
    }
    // An empty value acts as a cancelled save dialog.
    std::optional<std::filesystem::path> saveAs;
    std::vector<std::pair<std::filesystem::path, std::string>> saveProposals;
    std::optional<std::filesystem::path> chooseSaveFile(WindowHandle, std::u16string_view, std::u16string_view,
                                                        const std::filesystem::path& proposal,
                                                        const std::string& extension) override
    {
        saveProposals.emplace_back(proposal, extension);
        return saveAs;
    }
    std::optional<std::filesystem::path> chooseFolder(WindowHandle, std::u16string_view title) override
    {
        folderTitles.emplace_back(title);
        return folder;
    }
};

} // namespace zxp::exch::testing
