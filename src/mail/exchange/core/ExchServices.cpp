/*
 * Default answers to the extension's requests for token state, policy, passwords and dialogs, with
 * the switch that lets a plug-in or a test replace them. Callers go through services(), which
 * picks the bound object or one static default on each call. The default token and policy queries
 * go straight to the front-end library, while calls that open its windows first pass hasDesktop().
 * Without a desktop they come back as if the user had cancelled or nothing needed showing, except
 * that picker() may take its key from policy.
 */
#include "mail/exchange/core/ExchServices.h"

#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "mail/host/AttachmentFiles.h"
#include "platform/text/Text.h"

#include <QCoreApplication>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zxp::exch {

namespace {

// Not owned: whoever binds an object must unbind it before destroying it.
std::atomic<ExtensionServices*> g_bound{nullptr};

// A host without a desktop (the sendmail wrapper) has no application object for windows: the front
// end's dialogs cannot be shown there, and must not be tried.
bool hasDesktop()
{
    // The test goes by class name, so a subclass of QApplication counts and a plain
    // QCoreApplication or QGuiApplication does not.
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->inherits("QApplication");
}

constexpr std::uint32_t kCancelled = 0x401C000A;

} // namespace

std::uint32_t ExtensionServices::loggedInToken(std::uint32_t& serial, bool& loggedIn)
{
    // Cleared first so that a failed call cannot leave the caller's old serial in place.
    serial = 0;
    BOOL in = 0;
    const std::uint32_t s = ZxpFEApi_GetLoggedInToken(&serial, &in);
    loggedIn = in != 0;
    return s;
}

void ExtensionServices::openLogin(WindowHandle owner)
{
    // The result is dropped, so a caller learns whether the login worked only by asking
    // loggedInToken() again.
    if (hasDesktop())
        (void)ZxpFEApi_Login(owner, 0, nullptr);
}

std::uint32_t ExtensionServices::policyFlags(std::uint32_t serial, std::uint32_t& flags)
{
    flags = 0;
    return ZxpFEApi_Policy_GetFlagsAbsolute(serial, &flags);
}

std::uint32_t ExtensionServices::enterPassword(WindowHandle owner, std::u16string_view prompt,
                                               std::span<std::uint8_t, 20> digest)
{
    if (!hasDesktop())
        return kCancelled;
    // A view need not end in NUL, and the library takes a bare pointer, so the prompt is copied
    // into a string first.
    const std::u16string text(prompt);
    return ZxpFEApi_EnterPassword(owner, text.c_str(), digest.data());
}

std::uint32_t ExtensionServices::displayError(WindowHandle owner, std::uint32_t code, std::uint32_t lastStatus,
                                              std::u16string_view context)
{
    if (!hasDesktop())
        return 0;
    const std::u16string text(context);
    return ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(owner, code, lastStatus, text.c_str());
}

bool ExtensionServices::algorithmName(std::uint32_t apiAlgorithm, std::u16string& name)
{
    // The size passed on counts UTF-16 units, 50 of them, not bytes. On failure name keeps its old
    // value.
    std::array<char16_t, 50> buffer{};
    if (!ZxpFEApi_GetAlgorithmForIDW(apiAlgorithm, buffer.data(), static_cast<std::uint32_t>(buffer.size())))
        return false;
    name.assign(buffer.data());
    return true;
}

std::uint32_t ExtensionServices::picker(WindowHandle owner, std::uint32_t serial, std::uint32_t& keyChosen,
                                        std::int32_t& slot, std::int32_t* attachmentSlot,
                                        std::span<std::uint8_t, 20> passwordDigest, std::uint32_t* encryptAttachments)
{
    if (!hasDesktop()) {
        // Without windows only the administrator's choice of the one key can answer.
        std::uint8_t only = 0;
        std::uint32_t high = 0;
        std::uint16_t low = 0;
        if (!ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(serial, 0, &only, &high, &low)) {
            // Virtual, so a bound object that overrides inform() receives this notice instead of
            // standard error.
            inform(owner, mail::kNoKeyWithoutDesktop, true);
            return kCancelled;
        }
        // The answer has the same form as a choice in the dialog: key chosen, and one slot for
        // message and attachments alike. The password digest and encryptAttachments stay as the
        // caller preset them.
        keyChosen = 1;
        slot = only;
        if (attachmentSlot != nullptr)
            *attachmentSlot = only;
        return 0;
    }
    return ZxpFEApi_Picker(owner, serial, &keyChosen, &slot, nullptr, nullptr, attachmentSlot, nullptr, nullptr,
                           passwordDigest.data(), encryptAttachments);
}

bool ExtensionServices::askYesNo(WindowHandle, std::u16string_view)
{
    // No is the answer that starts nothing: RequireLogin, for one, then opens no login.
    return false;
}

void ExtensionServices::inform(WindowHandle, std::u16string_view text, bool error)
{
    std::fprintf(stderr, "Zentrox+%s: %s\n", error ? " error" : "", platform::toUtf8Lossy(text).c_str());
}

void ExtensionServices::about(WindowHandle owner, std::u16string_view text, std::u16string_view)
{
    inform(owner, text, false);
}

int ExtensionServices::showViewer(WindowHandle, std::u16string_view)
{
    return -1;
}

std::optional<std::filesystem::path> ExtensionServices::chooseSaveFile(WindowHandle, std::u16string_view,
                                                                       std::u16string_view,
                                                                       const std::filesystem::path&, const std::string&)
{
    return std::nullopt;
}

std::optional<std::filesystem::path> ExtensionServices::chooseFolder(WindowHandle, std::u16string_view)
{
    const char* named = std::getenv(mail::kCommandLineFolderVariable);
    // A variable set to an empty string counts as unset. The folder is not checked for existence
    // here.
    if (named == nullptr || *named == '\0')
        return std::nullopt;
    return std::filesystem::path(named);
}

ExtensionServices& services()
{
    static ExtensionServices defaults;
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // the binding changes between them.
    ExtensionServices* bound = g_bound.load();
    return bound != nullptr ? *bound : defaults;
}

void setServices(ExtensionServices* s)
{
    g_bound.store(s);
}

ExtensionServices* boundServices()
{
    return g_bound.load();
}

} // namespace zxp::exch
