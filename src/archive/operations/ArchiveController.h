#pragma once
// The archive window's state and commands without the window: the logged-in token, the open
// archive's key or password, the damaged flag and the read-only state, and opening, creating and
// closing archives with their key checks. Every question and message goes through ArchivePrompts,
// so the window, the batch verbs and the tests drive the same code.
#include "archive/engine/ArchiveEngine.h"
#include "archive/operations/Settings.h"
#include "platform/SecureBuffer.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::archive::ops {

enum class MessageIcon
{
    None,
    Information,
    Error,
    Question,
};

// What the key and password chooser answered.
struct KeyChoice
{
    bool keyChosen = false; // false: the password was chosen
    std::int32_t slot = 0;  // the chosen key's slot as the token numbers them, from 1
    std::uint32_t keySerial = 0;
    std::uint16_t keyId = 0;
    SecureBuffer passwordDigest{20};
};

// The front end as the controller sees it: messages and questions, the password and key dialogs,
// the save dialog, and the front-end services that go with them (the logged-in token and the
// logout block). Statuses are the front end's: 0 for success, anything else for a failure or a
// cancel.
class ArchivePrompts
{
public:
    virtual ~ArchivePrompts() = default;
    virtual void message(const std::string& text, MessageIcon icon) = 0;
    virtual bool askYesNo(const std::string& text) = 0;
    // Asks for a password and answers its 20-byte digest.
    virtual std::uint32_t enterPassword(const std::string& prompt, SecureBuffer& digest) = 0;
    virtual std::uint32_t pickKey(std::uint32_t tokenSerial, KeyChoice& choice) = 0;
    // A file to create; nullopt when cancelled.
    virtual std::optional<std::filesystem::path> saveFile(const std::string& title, const std::string& initialName) = 0;
    virtual std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) = 0;
    virtual std::uint32_t acquireLogoutBlock() = 0;
    virtual std::uint32_t releaseLogoutBlock() = 0;
    // The open archive changed its members or its key became usable: the views are to be rebuilt.
    virtual void refreshView() {}
};

// Applies a key update stored in the archive; the key-transfer operations fill it. Without it an
// update is never applied.
class TransferHooks
{
public:
    virtual ~TransferHooks() = default;
    // Applies member `index`, a key update, to the logged-in token; true when it was applied.
    virtual bool applyUpdate(ArchiveEngine& engine, std::size_t index) = 0;
};

inline constexpr std::uint16_t kPasswordSlot = 0xFFFF;
inline constexpr int kTokenLoggedIn = 3, kTokenLoggedOut = 4;

class ArchiveController
{
public:
    ArchiveController(ArchiveEngine& engine, ArchivePrompts& prompts, TransferHooks* hooks = nullptr);
    ~ArchiveController();
    ArchiveController(const ArchiveController&) = delete;
    ArchiveController& operator=(const ArchiveController&) = delete;

    // Administrator policy: every archive read-only, none created.
    void setNoModify(bool on) { m_noModify = on; }
    void setSettings(const ArchiveSettings& settings) { m_settings = settings; }
    const ArchiveSettings& settings() const { return m_settings; }

    void onTokenEvent(std::uint32_t serial, int event);
    bool ensureLoggedIn(bool showMessages);
    // The key's zero-based slot in the logged-in token, or -1 (also for a password archive).
    int keySlotOf(std::uint32_t keySerial, std::uint16_t keyId);
    std::string keyNameOf(std::uint32_t keySerial, std::uint16_t keyId);
    // The chosen key or password with its name ("Password" for a password) and, for a password,
    // its digest; nullopt when nobody is logged in or the choice was cancelled.
    struct Pick
    {
        bool password = false;
        std::uint32_t keySerial = 0;
        std::uint16_t keyId = 0;
        std::string name;
        SecureBuffer hash;
    };
    std::optional<Pick> pickKey();

    bool openArchive(const std::filesystem::path& path, bool readOnlyRequested);
    // Asks for a key and a file and creates an empty archive under it.
    bool newArchive(const std::string& initialName = "New Archive");
    bool createArchiveFile(const std::filesystem::path& path);
    void closeArchive();
    // Closes and opens the same file again in the same read-only state.
    void fullRefresh();

    // Extracts member `index` below `destination` with its full path under the member's key:
    // key transfers are passed over (true), names that would leave the destination are refused.
    bool extractWithKey(std::size_t index, const std::filesystem::path& destination);
    // Every live member with its full path, under the logout block; the first failure stops with
    // "Error extracting archive content.". `written` gets the members actually written.
    bool extractAll(const std::filesystem::path& destination, std::vector<std::size_t>* written = nullptr);
    // Extracts every live member, then makes dead exactly the members that were written: after a
    // failure those before it, and never a key transfer, which extraction passes over.
    bool moveAll(const std::filesystem::path& destination);
    // Every live member under `folder` (archive form), written below `destination` as the folder
    // itself with what it holds; false when nothing is under it or an extraction fails.
    bool extractFolder(const std::string& folder, const std::filesystem::path& destination);

    // Called by every operation that caught a failure while the engine wrote: the next close then
    // writes the directory whatever happened.
    void markDamaged() { m_damaged = true; }
    bool damaged() const { return m_damaged; }

    bool isOpen() const { return m_engine.isOpen(); }
    bool readOnly() const { return m_readOnly; }
    bool readOnlyByFallback() const { return m_fallback; }
    // Opened without its key (the user declined a stored update): only key transfers are usable.
    bool openWithoutKey() const { return m_withoutKey; }
    bool isKeySet() const { return m_keyChosen; }
    bool isPasswordArchive() const { return m_password; }
    std::uint32_t keySerial() const { return m_keySerial; }
    std::uint16_t keyId() const { return m_keyId; }
    const std::string& keyName() const { return m_keyName; }
    std::uint32_t tokenSerial() const { return m_tokenSerial; }
    bool tokenValid() const { return m_tokenValid; }
    // The period of the refresh timer, running only for an archive read-only by fallback with the
    // Refresh setting on.
    std::optional<std::uint32_t> refreshIntervalMs() const;

    ArchiveEngine& engine() { return m_engine; }

private:
    enum class Extracted
    {
        Written,
        Skipped, // a key transfer
        Failed,
    };
    Extracted extractMember(std::size_t index, const std::filesystem::path& destination, const std::string& below);
    bool afterOpen();
    bool openFile(const std::filesystem::path& path, bool readOnly);
    bool checkKeyAfterOpen();
    void closeEngine();
    void clearKey();
    void setKey(const Pick& pick);
    bool writeKeyRef();

    ArchiveEngine& m_engine;
    ArchivePrompts& m_prompts;
    TransferHooks* m_hooks;
    ArchiveSettings m_settings;
    bool m_noModify = false;

    std::uint32_t m_tokenSerial = 0;
    bool m_tokenValid = false;
    std::array<std::uint8_t, 42> m_tokenInfo{};

    std::uint32_t m_keySerial = 0;
    std::uint16_t m_keyId = 0;
    std::string m_keyName;
    SecureBuffer m_hash{20};
    bool m_keyChosen = false;
    bool m_password = false;

    bool m_damaged = false;
    bool m_readOnly = false;
    bool m_fallback = false;
    bool m_withoutKey = false;
    std::filesystem::path m_path;
};

} // namespace zxp::archive::ops
