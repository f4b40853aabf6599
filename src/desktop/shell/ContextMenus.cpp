/*
 * Turns a selection from the file manager into encryptions and decryptions. Each handler runs in a
 * fixed order: Initialize passes the token and policy gate and sorts the files, QueryContextMenu
 * derives the caption from what was found, and InvokeCommand does the work, relying on the state
 * Initialize left. Inside InvokeCommand every file gets an output name, then a decision on name
 * conflicts, then one library call. Failures are gathered and told to the user after the last
 * file, and the sources that were decrypted are handed to OfferDeleteOriginals.
 */
#include "desktop/shell/ContextMenus.h"

#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <sys/stat.h>

namespace zxp::shell {

namespace {

using ui::res::formatText;

// Decryption and encryption flags of the commands: working dialog, replace the output without
// asking (the name-conflict procedure has asked already).
constexpr std::uint32_t kMenuFlags = 0x90;
constexpr std::uint32_t kDropFlags = 0x80;
// The single-file decryption may ask for the password itself.
constexpr std::uint32_t kDefaultActionFlags = 0xC0;

// stat follows links, so a link to a folder counts as a folder. A path that cannot be examined
// gives false and is left to the encryption query that follows.
bool isFolder(const fs::path& p)
{
    struct stat st
    {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For messages only: the conversion may replace characters that do not translate, so its result
// must not be used to open a file. Paths for the library go through widePath, which can refuse.
std::u16string displayPath(const fs::path& p)
{
    return platform::toUtf16Lossy(p.native());
}

// The detailed text of a status, never cut.
std::u16string errorText(std::uint32_t status)
{
    std::u16string buffer(1024, u'\0');
    (void)shellCalls().ZxpErr_FormatErrorMsg(status, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // The library fills a fixed buffer with a zero-terminated text; without this cut the string
    // would keep its 1024 units, and the zeros would end up in the message built from it.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return buffer;
}

// Sums up one direction of a run. The count covers all failures, while status, extended code and
// path are those of the last one: after failures of a.zpk and b.zpk the count is 2 and the path is
// b.zpk. The path is therefore shown only when the count is 1.
struct Failures
{
    std::uint32_t count = 0;
    std::uint32_t status = 0;
    std::uint32_t extended = 0;
    fs::path path;

    void add(std::uint32_t s, std::uint32_t ext, const fs::path& p)
    {
        ++count;
        status = s;
        extended = ext;
        path = p;
    }
};

// A path that has no wide form ends with a status of its own before the library is called, so
// callers treat it like any other failed file. The digest is null when no password was asked for.
std::uint32_t decryptOne(WindowHandle owner, std::uint32_t flags, const fs::path& source, const fs::path& target,
                         const std::uint8_t* digest)
{
    const auto src = widePath(source);
    const auto dst = widePath(target);
    if (!src || !dst)
        return kStatusNoUnicodeTranslation;
    return shellCalls().DecryptFile(owner, flags, src->c_str(), dst->c_str(), digest);
}

std::uint32_t encryptOne(WindowHandle owner, std::uint32_t flags, const fs::path& source, const fs::path& target,
                         EncryptionParams& params)
{
    const auto src = widePath(source);
    const auto dst = widePath(target);
    if (!src || !dst)
        return kStatusNoUnicodeTranslation;
    return shellCalls().EncryptFile(owner, flags, src->c_str(), dst->c_str(), &params);
}

} // namespace

// Without a logged-in token the answer is still kS_OK, with serial 0 and loggedIn false: the entry
// is then shown grayed instead of vanishing, and the policy is not read at all. Handlers call this
// first in Initialize and later use the stored serial and login state without asking again.
HRESULT TokenGate::check()
{
    std::uint32_t s = 0;
    BOOL in = 0;
    if (shellCalls().GetLoggedInToken(&s, &in) != 0) {
        serial = 0;
        loggedIn = false;
        return kS_OK;
    }
    serial = s;
    loggedIn = in != 0;
    std::uint32_t flags = 0;
    // Only a status with the top bit set counts as unreadable policy; 0x80000005 would refuse the
    // handler, while a small positive status lets the flags decide.
    const std::uint32_t status = shellCalls().Policy_GetFlagsAbsolute(serial, &flags);
    if ((status & 0x80000000u) != 0 || (flags & kPolicyNoShellFileEncryption) != 0)
        return kE_FAIL;
    return kS_OK;
}

// ---- DefaultContextMenu -------------------------------------------------------------------------

HRESULT DefaultContextMenu::Initialize(const std::vector<fs::path>& files)
{
    if (m_gate.check() != kS_OK)
        return kE_FAIL;
    if (files.empty())
        return kE_INVALIDARG;
    for (const fs::path& file : files) {
        if (isFolder(file))
            continue;
        bool encrypted = false;
        bool password = false;
        // Only a file that is gone is dropped here. After any other query result the file stays in
        // the selection, and the encrypted flag, false unless the query set it, decides its
        // direction.
        if (queryEncryptedFile(file, encrypted, &password) == kSTG_E_FILENOTFOUND)
            continue;
        if (encrypted) {
            ++m_encrypted;
            // One file that needs a password is enough: the password is then asked once and its
            // digest goes along with every decryption of the run.
            m_passwordNeeded = m_passwordNeeded || password;
        } else {
            ++m_plain;
        }
        m_selection.push_back({file, encrypted});
    }
    if (m_encrypted == 0 && m_plain == 0)
        return kE_INVALIDARG;
    return kS_OK;
}

// The caption follows the two counts: 3 encrypted and 1 plain give ProcessFiles, 2 encrypted alone
// DecryptFiles, 1 plain alone EncryptFile. The last branch may assume several plain files because
// Initialize refuses a selection in which both counts are 0.
std::optional<MenuItem> DefaultContextMenu::QueryContextMenu(bool defaultOnly) const
{
    if (defaultOnly)
        return std::nullopt;
    std::uint32_t id = 0;
    if (m_encrypted > 0 && m_plain > 0)
        id = txt::ProcessFiles;
    else if (m_encrypted == 1)
        id = txt::DecryptFile;
    else if (m_encrypted >= 2)
        id = txt::DecryptFiles;
    else if (m_plain == 1)
        id = txt::EncryptFile;
    else
        id = txt::EncryptFiles;
    return MenuItem{text(txt::Product), text(id), m_gate.loggedIn};
}

std::optional<std::u16string> DefaultContextMenu::GetCommandString(unsigned offset) const
{
    if (offset != 1)
        return std::nullopt;
    return text(txt::EncryptOrDecrypt);
}

HRESULT DefaultContextMenu::InvokeCommand(WindowHandle owner, unsigned offset)
{
    if (offset != 1)
        return kE_INVALIDARG;
    // The item is grayed while no key-file is logged in: the command cannot be chosen then.
    if (!m_gate.loggedIn)
        return kE_INVALIDARG;

    EncryptionParams request{};
    request.recordSize = ZXPMAF_ENCRYPTION_PARAMS_SIZE;
    request.tokenSerial = m_gate.serial;
    SecureBuffer digest(20);
    // The request receives the passphrase digest from the picker, so it is wiped on every way out,
    // including the early return after a cancelled dialog. The guard must be declared after the
    // request: it is then destroyed first, while the record it refers to still exists.
    struct Wipe
    {
        EncryptionParams& r;
        ~Wipe() { secureWipe(&r, sizeof r); }
    } wipeRequest{request};

    // Starts at 0 so that a selection without plain files skips the picker and still reaches the
    // password question. A picker that ends with another status suppresses that question.
    std::uint32_t status = 0;
    if (m_plain != 0) {
        std::uint32_t keyChosen = request.keyMode;
        std::uint32_t keyId = 0;
        std::uint16_t keySubId = 0;
        status = shellCalls().Picker(owner, m_gate.serial, &keyChosen, &keyId, &keySubId, request.passphraseDigest);
        request.keyMode = keyChosen;
        request.keyId = keyId;
        request.keySubId = keySubId;
    }
    if (status == 0 && m_passwordNeeded)
        status = shellCalls().EnterPassword(owner, text(txt::SomeNeedPassword).c_str(), digest.data());
    // Both dialogs come before the first file, so leaving one of them changes nothing on disk. The
    // command still reports kS_OK; allDone() stays false because m_done was not raised.
    if (status != 0)
        return kS_OK;

    // One variable for the whole run, outside the loop, so that a choice meant for all files holds
    // for the files after it.
    std::uint32_t allChoice = conflict::Ask;
    Failures decryptFailures;
    Failures encryptFailures;
    std::vector<fs::path> decrypted;
    const std::u16string decryptTitle = text(txt::DecryptTitle);
    const std::u16string encryptTitle = text(txt::EncryptTitle);
    for (const SelectionEntry& entry : m_selection) {
        const auto name =
            entry.encrypted ? decryptOutputName(entry.path, nullptr) : encryptOutputName(entry.path, nullptr);
        OutputDecision out;
        if (name)
            out = decideOutput(owner, entry.encrypted ? decryptTitle : encryptTitle, entry.path, *name, allChoice);
        else
            out = {OutputDecision::Failed, {}, statusOf(kE_FAIL)};
        // A skipped file is no failure and raises no message, yet it is not counted in m_done
        // either, so allDone() is false afterwards.
        if (out.kind == OutputDecision::Skip)
            continue;
        Failures& failures = entry.encrypted ? decryptFailures : encryptFailures;
        if (out.kind == OutputDecision::Failed) {
            failures.add(out.status, 0, entry.path);
            continue;
        }
        if (entry.encrypted) {
            const std::uint32_t s =
                decryptOne(owner, kMenuFlags, entry.path, out.path, m_passwordNeeded ? digest.data() : nullptr);
            if (s == 0) {
                decrypted.push_back(entry.path);
                ++m_done;
            } else {
                // The extended code is fetched directly after the failed call, before another
                // library call can replace it.
                failures.add(s, shellCalls().LastError(), entry.path);
            }
        } else {
            const std::uint32_t s = encryptOne(owner, kMenuFlags, entry.path, out.path, request);
            if (s == 0)
                ++m_done;
            else
                failures.add(s, shellCalls().LastError(), entry.path);
        }
    }

    // One message at most is shown for the run. Failures in both directions get a general text
    // without a status; failures in one direction name the file if there was one, or the number if
    // there were more, together with the last status.
    if (decryptFailures.count != 0 && encryptFailures.count != 0) {
        ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text(txt::BothDirectionsFailed)),
                                      ui::qs(text(txt::ErrorCaption)), ui::MB_ICONERROR);
    } else {
        const bool decrypting = decryptFailures.count != 0;
        const Failures& f = decrypting ? decryptFailures : encryptFailures;
        if (f.count != 0) {
            const std::u16string message =
                f.count == 1
                    ? formatText(text(decrypting ? txt::NotDecrypted : txt::NotEncrypted), {displayPath(f.path)})
                    : formatText(text(decrypting ? txt::SeveralNotDecrypted : txt::SeveralNotEncrypted), {f.count});
            (void)shellCalls().ZxpErr_DisplayErrorMsgs(owner, f.status, f.extended, message.c_str());
        }
    }
    // Holds only sources whose decryption returned 0, so a file that failed or was skipped is not
    // offered for deletion. Encrypted files' plain originals are not in the list.
    OfferDeleteOriginals(decrypted, owner);
    return kS_OK;
}

// ---- DefaultAction ------------------------------------------------------------------------------

HRESULT DefaultAction::Initialize(const std::vector<fs::path>& files)
{
    if (m_gate.check() != kS_OK)
        return kE_FAIL;
    if (files.size() != 1)
        return kE_INVALIDARG;
    bool encrypted = false;
    // Stricter than the default menu: the query itself must succeed, since this entry can do
    // nothing but decrypt.
    if (queryEncryptedFile(files.front(), encrypted) != kS_OK || !encrypted)
        return kE_INVALIDARG;
    m_path = files.front();
    return kS_OK;
}

std::optional<MenuItem> DefaultAction::QueryContextMenu(bool defaultOnly) const
{
    if (defaultOnly)
        return std::nullopt;
    return MenuItem{{}, text(txt::DecryptFile), m_gate.loggedIn};
}

std::optional<std::u16string> DefaultAction::GetCommandString(unsigned offset) const
{
    if (offset != 0)
        return std::nullopt;
    return text(txt::DecryptFileHelp);
}

HRESULT DefaultAction::InvokeCommand(WindowHandle owner, unsigned offset)
{
    if (offset != 0 || !m_gate.loggedIn)
        return kE_INVALIDARG;
    std::uint32_t allChoice = conflict::Ask;
    const auto name = decryptOutputName(m_path, nullptr);
    OutputDecision out = name ? decideOutput(owner, text(txt::DecryptTitle), m_path, *name, allChoice)
                              : OutputDecision{OutputDecision::Failed, {}, statusOf(kE_FAIL)};
    if (out.kind == OutputDecision::Skip)
        return kS_OK;
    // A failed output decision brings its own status and goes straight to the message below; for
    // Write the result of the decryption takes its place.
    std::uint32_t status = out.status;
    std::uint32_t extended = 0;
    if (out.kind == OutputDecision::Write) {
        status = decryptOne(owner, kDefaultActionFlags, m_path, out.path, nullptr);
        if (status != 0)
            extended = shellCalls().LastError();
    }
    if (status != 0) {
        const std::u16string message = formatText(text(txt::NotDecrypted), {displayPath(m_path)});
        (void)shellCalls().ZxpErr_DisplayErrorMsgs(owner, status, extended, message.c_str());
        return kS_OK;
    }
    m_done = true;
    OfferDeleteOriginals({m_path}, owner);
    return kS_OK;
}

// ---- DecryptToFolder ----------------------------------------------------------------------------

HRESULT DecryptToFolder::Initialize(const std::vector<fs::path>& files, const fs::path& folder)
{
    if (m_gate.check() != kS_OK)
        return kE_FAIL;
    std::error_code ec;
    // Resolves links and fails for a folder that does not exist, so the names built later rest on
    // the real folder even if the link is changed in between.
    fs::path target = fs::canonical(folder, ec);
    if (ec || !isFolder(target))
        return kE_INVALIDARG;
    m_target = std::move(target);
    if (files.empty())
        return kE_INVALIDARG;
    for (const fs::path& file : files) {
        if (isFolder(file))
            continue;
        bool encrypted = false;
        bool password = false;
        // Plain files and those that cannot be queried are left out without a word. They do not
        // enter m_selection, so allDone() speaks of the encrypted files only.
        if (queryEncryptedFile(file, encrypted, &password) != kS_OK || !encrypted)
            continue;
        ++m_encrypted;
        m_passwordNeeded = m_passwordNeeded || password;
        m_selection.push_back({file, true});
    }
    return m_encrypted == 0 ? kE_INVALIDARG : kS_OK;
}

std::optional<MenuItem> DecryptToFolder::QueryContextMenu(bool defaultOnly) const
{
    if (defaultOnly)
        return std::nullopt;
    return MenuItem{{}, text(m_encrypted == 1 ? txt::DecryptFileHere : txt::DecryptFilesHere), m_gate.loggedIn};
}

HRESULT DecryptToFolder::InvokeCommand(WindowHandle owner, unsigned offset)
{
    if (offset != 0 || !m_gate.loggedIn)
        return kE_INVALIDARG;
    TokenLibraryUse library;
    SecureBuffer digest(20);
    if (m_passwordNeeded && shellCalls().EnterPassword(owner, text(txt::SomeNeedPassword).c_str(), digest.data()) != 0)
        return kS_OK;

    std::uint32_t allChoice = conflict::Ask;
    Failures failures;
    std::vector<fs::path> decrypted;
    const std::u16string title = text(txt::DecryptTitle);
    for (const SelectionEntry& entry : m_selection) {
        // Passing the target folder places the output there; the other handlers pass null for this
        // argument.
        const auto name = decryptOutputName(entry.path, &m_target);
        OutputDecision out = name ? decideOutput(owner, title, entry.path, *name, allChoice)
                                  : OutputDecision{OutputDecision::Failed, {}, statusOf(kE_FAIL)};
        if (out.kind == OutputDecision::Skip)
            continue;
        if (out.kind == OutputDecision::Failed) {
            failures.add(out.status, 0, entry.path);
            continue;
        }
        const std::uint32_t s =
            decryptOne(owner, kDropFlags, entry.path, out.path, m_passwordNeeded ? digest.data() : nullptr);
        if (s == 0) {
            decrypted.push_back(entry.path);
            ++m_done;
        } else {
            failures.add(s, 0, entry.path);
        }
    }
    // The detail comes from the last failure: if 3 files fail for different reasons, the message
    // gives the number 3 and the text of the third status.
    if (failures.count != 0) {
        const std::u16string detail = errorText(failures.status);
        const std::u16string message =
            failures.count == 1 ? formatText(text(txt::NotDecryptedError), {displayPath(failures.path), detail})
                                : formatText(text(txt::SeveralNotDecryptedError), {failures.count, detail});
        ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(message), ui::qs(text(txt::ErrorCaption)),
                                      ui::MB_ICONERROR);
    }
    OfferDeleteOriginals(decrypted, owner);
    return kS_OK;
}

} // namespace zxp::shell
