/*
 * Answers the shell handlers' library calls from plain member fields and writes down what was
 * asked, so a test sets the answers first, runs a handler, then reads the records. A status of 0
 * means success, and a non-zero status field or an entry in the map of failing sources makes the
 * matching call fail. Encrypting and decrypting go through the small file helpers and leave real
 * files behind. The file query reads back the same header that encryption writes, so a file made
 * by one call is recognised by the other.
 */
#pragma once
// A stand-in for the neighbours of the shell handlers. Its "encrypted files" are the signature, a
// method byte ('K' key, 'P' password) and the plaintext, so the handlers' own file work (output
// names, conflicts, deletes) runs on real files while every library call is recorded.
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellHelpers.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"
#include "testing/ReadRest.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zxp::shell::testing {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

inline void writeAll(const fs::path& p, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the whole content is written
    // out before a caller reads the file back.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string fakeEncrypted(const std::string& plain, bool password)
{
    // The length is passed explicitly because the signature is raw bytes, not a zero-terminated
    // string.
    std::string s(reinterpret_cast<const char*>(kEncryptedSignature), sizeof kEncryptedSignature);
    s += password ? 'P' : 'K';
    return s + plain;
}

inline fs::path u8path(const std::u16string& s)
{
    // Records and the map of failing sources compare these paths as spelt, so a test must name a
    // file the same way the handler does.
    return fs::path(platform::toUtf8Lossy(s));
}

struct ErrorShown
{
    std::uint32_t status = 0;
    std::uint32_t second = 0;
    std::u16string text;
};

class FakeShellCalls : public ShellCalls
{
public:
    // ---- answers ----
    std::uint32_t tokenStatus = 0;
    std::uint32_t serial = 0x1234;
    bool loggedIn = true;
    std::uint32_t policyStatus = 0;
    std::uint32_t policyFlags = 0;
    std::uint32_t pickerStatus = 0;
    bool pickKey = true;
    std::uint32_t passwordStatus = 0;
    std::uint32_t deleteAction = 2;
    bool secureTemp = false;
    // Both the picker and the password prompt copy all 20 bytes into the caller's digest buffer,
    // which must have room for them.
    std::array<std::uint8_t, 20> password{};
    // Sources whose encryption or decryption fails, with the status.
    std::map<fs::path, std::uint32_t> failing;
    std::uint32_t lastError = 0x77;
    std::uint32_t keyId = 0x1A2B;
    std::uint16_t keySubId = 3;
    // SYSTEMTIME puts the day of the week third, so this is Tuesday 5 March 2024, 14:07:09.
    win::SYSTEMTIME encryptedAt{2024, 3, 2, 5, 14, 7, 9, 0};
    std::uint32_t plainSize = 1340;
    std::u16string algorithm = u"AES";

    // ---- what was asked ----
    int pickerCalls = 0;
    int initialiseCalls = 0;
    int uninitialiseCalls = 0;
    std::vector<std::u16string> passwordPrompts;
    std::vector<ErrorShown> errors;
    std::vector<std::pair<fs::path, fs::path>> encrypted; // source, target
    std::vector<std::pair<fs::path, fs::path>> decrypted;
    std::vector<std::uint32_t> decryptFlags;
    std::vector<bool> decryptWithDigest;
    std::vector<std::uint32_t> storedDeleteActions;
    EncryptionParams lastParams{};
    // The working dialog: its texts in the order shown, and the references held now.
    std::vector<std::u16string> workingTexts;
    int workingShown = 0;
    std::uint32_t workingStatus = 0; // non-zero: no window can be made

    std::uint32_t GetLoggedInToken(std::uint32_t* s, BOOL* in) override
    {
        // A failure leaves both outputs untouched, so the caller has to look at the status before
        // reading them.
        if (tokenStatus != 0)
            return tokenStatus;
        *s = serial;
        *in = loggedIn ? 1 : 0;
        return 0;
    }
    std::uint32_t Policy_GetFlagsAbsolute(std::uint32_t, std::uint32_t* flags) override
    {
        *flags = policyFlags;
        // Unlike the token call, this one has already written the flags when it reports a failure.
        return policyStatus;
    }
    std::uint32_t Picker(WindowHandle, std::uint32_t, std::uint32_t* keyChosen, std::uint32_t* id, std::uint16_t* subId,
                         std::uint8_t* digest) override
    {
        // Counted before the status is checked, so a failed call shows up in the count too.
        ++pickerCalls;
        if (pickerStatus != 0)
            return pickerStatus;
        *keyChosen = pickKey ? 1 : 0;
        // Only the outputs of the chosen method are written: a key gives the two ids, a password
        // gives the digest.
        if (pickKey) {
            *id = keyId;
            *subId = keySubId;
        } else {
            std::copy(password.begin(), password.end(), digest);
        }
        return 0;
    }
    std::uint32_t EnterPassword(WindowHandle, const char16_t* prompt, std::uint8_t* digest) override
    {
        passwordPrompts.emplace_back(prompt);
        // The prompt is recorded either way, but the digest is filled in only on success.
        if (passwordStatus == 0)
            std::copy(password.begin(), password.end(), digest);
        return passwordStatus;
    }
    std::uint32_t Login(WindowHandle, std::uint32_t, std::uint32_t*) override { return 0x401C000A; }
    std::uint32_t KeyGenerateWizard(WindowHandle, std::uint32_t, std::uint8_t) override { return 0x401C000A; }
    std::uint32_t ZxpErr_DisplayErrorMsgs(WindowHandle, std::uint32_t status, std::uint32_t second,
                                          const char16_t* text) override
    {
        // The text is copied into a string here, so it must not be null.
        errors.push_back({status, second, text});
        return 0;
    }
    std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t status, char16_t* buffer, std::uint32_t length) override
    {
        // The status is written in decimal: 0x77 becomes "error 119".
        const std::u16string t = u"error " + platform::toUtf16Lossy(std::to_string(status));
        platform::copyToBuffer(t, buffer, length);
        return 0;
    }
    std::uint32_t GetOutlookDeleteWarningAction(std::uint32_t) override { return deleteAction; }
    BOOL SetOutlookDeleteWarningAction(std::uint32_t action) override
    {
        // Only recorded: a later query still answers with deleteAction, whatever was stored.
        storedDeleteActions.push_back(action);
        return 1;
    }
    BOOL IsFileUnderASecureOutlookTempFolder(const char16_t*) override { return secureTemp ? 1 : 0; }

    std::uint32_t EncryptFile(WindowHandle, std::uint32_t, const char16_t* source, const char16_t* target,
                              EncryptionParams* params) override
    {
        const fs::path src = u8path(source);
        const fs::path dst = u8path(target);
        encrypted.emplace_back(src, dst);
        lastParams = *params;
        // The attempt and its parameters are already recorded, so a failing source still appears
        // in the list, but no target is written.
        if (auto f = failing.find(src); f != failing.end())
            return f->second;
        // Key mode 0 gives the method byte 'P', any other mode gives 'K'.
        writeAll(dst, fakeEncrypted(readAll(src), params->keyMode == 0));
        return 0;
    }
    std::uint32_t DecryptFile(WindowHandle, std::uint32_t flags, const char16_t* source, const char16_t* target,
                              const std::uint8_t* digest) override
    {
        const fs::path src = u8path(source);
        const fs::path dst = u8path(target);
        decrypted.emplace_back(src, dst);
        decryptFlags.push_back(flags);
        // Keeps whether a digest was passed, not its bytes, so a test can tell a password
        // decryption from a key one.
        decryptWithDigest.push_back(digest != nullptr);
        if (auto f = failing.find(src); f != failing.end())
            return f->second;
        const std::string body = readAll(src);
        // Cuts off the signature and the method byte. A file of just that header gives an empty
        // target, and a shorter one makes substr throw std::out_of_range.
        writeAll(dst, body.substr(sizeof kEncryptedSignature + 1));
        return 0;
    }
    std::uint32_t GetFileInfo(const char16_t* path, std::uint32_t* id, std::uint16_t* subId, char16_t* alg,
                              std::uint32_t capacity, std::uint32_t* passphrase, void* t, std::uint32_t* size) override
    {
        std::string body(sizeof kEncryptedSignature + 1, '\0');
        std::ifstream in(u8path(path), std::ios::binary);
        in.read(body.data(), static_cast<std::streamsize>(body.size()));
        // Trimmed to what was really read, so a missing or short file fails the size check below
        // instead of comparing zero padding.
        body.resize(static_cast<std::size_t>(in.gcount()));
        if (body.size() <= sizeof kEncryptedSignature ||
            body.compare(0, sizeof kEncryptedSignature,
                         std::string(reinterpret_cast<const char*>(kEncryptedSignature), sizeof kEncryptedSignature)) !=
                0)
            return 0xC01E0020;
        // For a password file both ids come back as 0, the algorithm as "Password" and the
        // passphrase flag as 1. Each output is optional and skipped when null.
        const bool byPassword = body[sizeof kEncryptedSignature] == 'P';
        if (id != nullptr)
            *id = byPassword ? 0 : keyId;
        if (subId != nullptr)
            *subId = byPassword ? 0 : keySubId;
        if (alg != nullptr)
            platform::copyToBuffer(byPassword ? std::u16string(u"Password") : algorithm, alg, capacity);
        if (passphrase != nullptr)
            *passphrase = byPassword ? 1 : 0;
        // Copied as raw bytes through an untyped pointer, so the caller's buffer must hold a whole
        // SYSTEMTIME.
        if (t != nullptr)
            std::memcpy(t, &encryptedAt, sizeof encryptedAt);
        // The set value is reported, not the length of the file on disk.
        if (size != nullptr)
            *size = plainSize;
        return 0;
    }
    std::uint32_t ShowWorkingDialog(WindowHandle, const char16_t* text) override
    {
        workingTexts.emplace_back(text);
        // A window that could not be made holds no reference, so the caller must not kill it. The
        // text is recorded in both cases.
        if (workingStatus == 0)
            ++workingShown;
        return workingStatus;
    }
    // Not stopped at zero: a surplus call leaves a negative count, and a balanced handler ends at
    // 0.
    void KillWorkingDialog() override { --workingShown; }
    void Initialise() override { ++initialiseCalls; }
    void Uninitialise() override { ++uninitialiseCalls; }
    std::uint32_t LastError() override { return lastError; }
};

} // namespace zxp::shell::testing
