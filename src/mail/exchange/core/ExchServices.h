#pragma once
// What the extension's core asks of its surroundings: the front end's token state, login, policy,
// password prompt and error report, and the user's answers to its questions, its notices and the
// viewer. The extension's plug-in binds these to the prompt service; tests script them. Until
// something is bound, the front-end calls go to the front-end library, every question is answered
// No, notices go to standard error, the viewer cannot be shown, no file is chosen and the folder is
// the one the command line named (kCommandLineFolderVariable), so nothing unasked happens headless.
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::exch {

class ExtensionServices
{
public:
    virtual ~ExtensionServices() = default;

    // ZxpFEApi_GetLoggedInToken: 0 with the serial (0: no token) and whether it is logged in.
    virtual std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn);
    // ZxpFEApi_Login for the main window, no serial.
    virtual void openLogin(WindowHandle owner);
    // ZxpFEApi_Policy_GetFlagsAbsolute.
    virtual std::uint32_t policyFlags(std::uint32_t serial, std::uint32_t& flags);
    // ZxpFEApi_EnterPassword: 0 and the password's 20-byte digest, 0x401C000A on cancel.
    virtual std::uint32_t enterPassword(WindowHandle owner, std::u16string_view prompt,
                                        std::span<std::uint8_t, 20> digest);
    // ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx.
    virtual std::uint32_t displayError(WindowHandle owner, std::uint32_t code, std::uint32_t lastStatus,
                                       std::u16string_view context);
    // ZxpFEApi_GetAlgorithmForIDW for a token algorithm id.
    virtual bool algorithmName(std::uint32_t apiAlgorithm, std::u16string& name);

    // ZxpFEApi_Picker: the key or password for the message and, when `attachmentSlot` is given, for
    // the attachments. `slot` and `attachmentSlot` come in preset; 0 after a choice, 0x401C000A when
    // cancelled.
    virtual std::uint32_t picker(WindowHandle owner, std::uint32_t serial, std::uint32_t& keyChosen, std::int32_t& slot,
                                 std::int32_t* attachmentSlot, std::span<std::uint8_t, 20> passwordDigest,
                                 std::uint32_t* encryptAttachments);

    // A Yes/No question (question icon, the extension's caption); true for Yes.
    virtual bool askYesNo(WindowHandle owner, std::u16string_view text);
    // An information or error notice.
    virtual void inform(WindowHandle owner, std::u16string_view text, bool error);
    // A notice under a caption of its own (information icon): the plug-in's description.
    virtual void about(WindowHandle owner, std::u16string_view text, std::u16string_view caption);
    // The message viewer with the text; the dialog's result, -1 when it cannot be shown.
    virtual int showViewer(WindowHandle owner, std::u16string_view text);
    // The save dialog (overwrite prompt, path must exist): the proposal's name, and its folder when
    // it has one, the default extension without its dot; none when cancelled.
    virtual std::optional<std::filesystem::path> chooseSaveFile(WindowHandle owner, std::u16string_view title,
                                                                std::u16string_view filter,
                                                                const std::filesystem::path& proposal,
                                                                const std::string& defaultExtension);
    // A folder the user chooses (title given); none when cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(WindowHandle owner, std::u16string_view title);
};

// The services in use: the bound ones, else the defaults above.
ExtensionServices& services();
// Binds `s` (null: back to the defaults); the caller keeps it alive while bound.
void setServices(ExtensionServices* s);
// The bound services, null while the defaults answer.
ExtensionServices* boundServices();

// Binds services for one scope (tests, a plug-in's lifetime).
class ScopedServices
{
public:
    explicit ScopedServices(ExtensionServices& s) { setServices(&s); }
    ~ScopedServices() { setServices(nullptr); }
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;
};

} // namespace zxp::exch
