/*
 * Carries out the commands that add a selection to an archive or mail it encrypted. runArchiveAdd
 * and runSend collect facts through the SendToCalls they are given, let decideSendTo turn them
 * into a SendToState, and go on only when that state would have offered the command. runSend then
 * settles the mode: sendFiles encrypts file by file and hands the list to the mail helper, or the
 * archive application builds and mails one archive. linkedSendToCalls supplies the working
 * callbacks, while the key picker, the encryption and the name conflicts are called directly.
 * Refusals and failures end in fail, which writes a line to standard error.
 */
#include "desktop/shell/SendCommands.h"

#include "desktop/shell/ArchiveCommands.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellDialogs.h"
#include "desktop/shell/ShellTexts.h"
#include "desktop/shell/mailhelper/MailHelper.h"
#include "platform/SecureBuffer.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include <sys/stat.h>

namespace zxp::shell {

namespace {

constexpr char16_t kPolicyKey[] = u"Software\\Zentrox\\Client\\Policy";
constexpr char16_t kSettingsKey[] = u"Software\\Zentrox\\Client\\Settings";
// Encrypt into the mail folder, replacing a file there: the name conflict was settled already.
constexpr std::uint32_t kSendFlags = 0x80;

// Returns the failure code so that callers can report and leave in one statement.
int fail(const std::string& line)
{
    std::cerr << "zxpshell: " << line << "\n" << std::flush;
    return kExitFailed;
}

std::string utf8(const std::u16string& s)
{
    return platform::toUtf8Lossy(s);
}

bool hasZxpExtension(const fs::path& p)
{
    std::string ext = p.extension().string();
    // Folds ASCII letters only, whatever the locale: 'Z' (90) becomes 'z' (122), so ".ZXP"
    // matches, and other bytes stay as they are.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return ext == ".zxp";
}

// A name in a mail request cannot hold the list's separator; the mailed copy gets '_' instead.
std::string mailableName(std::string name)
{
    std::replace(name.begin(), name.end(), '|', '_');
    return name;
}

// The refusal when the selection's menu would not offer the entry, or would grey it.
int notOffered(const SendToState& state, std::uint32_t why)
{
    // Both callers also come here for a missing login, so that reason is told before the text
    // about the selection.
    if (!state.loggedIn)
        return fail("no key-file is logged in");
    return fail(utf8(text(why)));
}

// The archive application that is missing, or would not start, is told in a box too: from a file
// manager's menu nothing else would show.
int archiverUnavailable(const SendToCalls& calls, const fs::path& folder)
{
    calls.showError(archiverUnavailableText(folder));
    return fail("the archive application could not be started from \"" + folder.string() + "\"");
}

// Turns the starter's result into an exit code: 0 is success, anything else brings the box and the
// line of archiverUnavailable.
int archiveStarted(int started, const SendToCalls& calls, const fs::path& folder)
{
    return started == 0 ? kExitOk : archiverUnavailable(calls, folder);
}

std::optional<std::uint32_t> readDword(win::HKEY root, const char16_t* key, const char16_t* value)
{
    platform::RegistryKey k;
    // A key that cannot be opened reads as a value that is not set.
    if (k.open(root, key, win::KEY_READ | win::KEY_WOW64_64KEY) != 0)
        return std::nullopt;
    return k.readDword(value);
}

// Mode 2: every file of the selection encrypted (or, when it is an encrypted file already, copied)
// into a new mail folder, then the folder's list handed to the mail helper.
int sendFiles(const SendToState& state, const SendToCalls& calls)
{
    TokenLibraryUse library;
    EncryptionParams params{};
    params.recordSize = ZXPMAF_ENCRYPTION_PARAMS_SIZE;
    params.tokenSerial = state.serial;
    // The picker writes a passphrase digest into params, so the record is wiped on every way out,
    // the cancelled choice included. Declared after params, the wiper is destroyed first, while
    // the record still exists.
    struct Wipe
    {
        EncryptionParams& r;
        ~Wipe() { secureWipe(&r, sizeof r); }
    } wipe{params};
    // The key is asked for only when something is left to encrypt; a selection with nonEncrypted
    // at 0 goes on without the picker.
    if (state.nonEncrypted != 0) {
        std::uint32_t keyChosen = params.keyMode;
        std::uint32_t keyId = 0;
        std::uint16_t keySubId = 0;
        if (shellCalls().Picker(nullptr, state.serial, &keyChosen, &keyId, &keySubId, params.passphraseDigest) != 0)
            return kExitOk; // the user cancelled the choice
        params.keyMode = keyChosen;
        params.keyId = keyId;
        params.keySubId = keySubId;
    }
    int error = 0;
    // Made only after the picker, so that a cancelled choice leaves no folder behind.
    const auto folder = mail::makeMailFolder(calls.mailRoot, error);
    if (!folder) {
        calls.showError(text(txt::NoMailFolder) + u"\n\n" + platform::toUtf16Lossy(calls.mailRoot.string()));
        return fail(std::string("the mail folder cannot be made: ") + std::strerror(error));
    }

    // Lives outside the loop because decideOutput gets the same variable for every file.
    std::uint32_t allChoice = conflict::Ask;
    std::vector<std::u16string> names;
    std::size_t failed = 0;
    const std::u16string title = text(txt::EncryptTitle);
    for (const SendToItem& item : state.selection) {
        struct stat st
        {};
        // Items that have vanished and folders are passed over and do not count as failures.
        if (::stat(item.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        fs::path written;
        if (item.encrypted && hasZxpExtension(item.path)) {
            written = *folder / mailableName(item.path.filename().string());
            std::error_code ec;
            if (!fs::copy_file(item.path, written, fs::copy_options::overwrite_existing, ec)) {
                ++failed;
                continue;
            }
        } else {
            auto name = encryptOutputName(item.path, &*folder);
            if (!name) {
                ++failed;
                continue;
            }
            // The separator is replaced before decideOutput, so a conflict is judged on the final
            // name: "a|b" is checked as "a_b".
            name->stem = mailableName(name->stem);
            name->extension = mailableName(name->extension);
            const OutputDecision out = decideOutput(nullptr, title, item.path, *name, allChoice);
            // A skipped file is the outcome of the name conflict, not an error, so failed stays as
            // it is.
            if (out.kind == OutputDecision::Skip)
                continue;
            const auto src = widePath(item.path);
            const auto dst = widePath(out.path);
            // The order matters: src and dst are tested before they are dereferenced for the
            // encryption call.
            if (out.kind == OutputDecision::Failed || !src || !dst ||
                shellCalls().EncryptFile(nullptr, kSendFlags, src->c_str(), dst->c_str(), &params) != 0) {
                ++failed;
                continue;
            }
            written = out.path;
        }
        // The name comes from the written file, not the source, since cleaning and the conflict
        // decision may have changed it.
        const std::u16string n = platform::toUtf16Lossy(written.filename().string());
        // Two items can end as one file when the second replaces the first; the list then names it
        // once.
        if (std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    }
    if (names.empty()) {
        std::error_code ec;
        // remove deletes a directory only when it is empty, and the error code keeps a refusal
        // from throwing.
        fs::remove(*folder, ec);
        return fail("no file was encrypted, so nothing was mailed");
    }
    bool sent = false;
    {
        // The wait while the list goes to the mail helper, which may first have to start.
        const WorkingDialogUse working(text(txt::CreatingEmail).c_str());
        const auto record = mail::encodeMailFileList({platform::toUtf16Lossy(folder->string()) + u"/", names, 1});
        if (record.empty())
            return fail("the mail folder's path is too long for the mail helper");
        sent = calls.sendMailList(record);
    }
    // The encrypted files are kept, and the line names their folder so that the user can still
    // reach them.
    if (!sent)
        return fail("the mail helper could not be reached; the encrypted files are in \"" + folder->string() + "\"");
    // The mail has gone to the helper by now, yet the exit code tells of the gap: with 2 of 5
    // files failed, 3 are mailed and the verb ends with kExitFailed.
    if (failed != 0)
        return fail(std::to_string(failed) + " file(s) could not be encrypted and were left out of the mail");
    return kExitOk;
}

} // namespace

// None of the lambdas captures anything, so the returned struct can be copied and kept freely.
SendToCalls linkedSendToCalls()
{
    SendToCalls c;
    c.facts = [](const std::vector<fs::path>& paths) {
        SendToFacts f;
        std::uint32_t serial = 0;
        BOOL in = 0;
        // When the query fails, the token fields keep their defaults; tokenAnswered tells that
        // case from a token that answered "not logged in".
        if (shellCalls().GetLoggedInToken(&serial, &in) == 0) {
            f.tokenAnswered = true;
            f.serial = serial;
            f.loggedIn = in != 0;
            std::uint32_t flags = 0;
            // Only the top bit counts as failure here: a status of 1 still stores the flags,
            // 0x80000001 does not.
            if ((shellCalls().Policy_GetFlagsAbsolute(serial, &flags) & 0x80000000u) == 0)
                f.policy = flags;
        }
        const ArchiverPlace archiver = findArchiver();
        f.archiverPresent = archiver.present;
        f.archiverFolder = archiver.folder;
        platform::RegistryKey policy;
        if (policy.open(win::HKEY_LOCAL_MACHINE, kPolicyKey, win::KEY_READ | win::KEY_WOW64_64KEY) == 0)
            f.caption = policy.readString(u"ZPKExt_1");
        // Limits the policy's text to 100 UTF-16 units; one of 130 loses its last 30.
        if (f.caption && f.caption->size() > 100)
            f.caption->resize(100);
        f.ensOverride = readDword(win::HKEY_LOCAL_MACHINE, kPolicyKey, u"EnSOverride");
        // A user who never changed a setting has no settings key yet: that is not a refusal.
        platform::RegistryKey settings;
        const auto opened = settings.open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ | win::KEY_WOW64_64KEY);
        // Any other error, such as a denied access, leaves userSettingsOpen false.
        f.userSettingsOpen = opened == 0 || opened == win::ERROR_FILE_NOT_FOUND;
        if (opened == 0) {
            f.sendOff = settings.readDword(u"EncryptAndSend");
            f.ensSetting = settings.readDword(u"EnSSetting");
        }
        for (const fs::path& p : paths) {
            bool encrypted = false;
            // Items that no longer exist are dropped, so the facts can hold fewer items than there
            // were paths. Any other result keeps the item.
            if (queryEncryptedFile(p, encrypted) == kSTG_E_FILENOTFOUND)
                continue;
            std::error_code ec;
            SendToItem item{p, fs::is_directory(p, ec), encrypted, false};
            // A folder is never tested as an archive, whatever its name ends in.
            item.archive = !item.folder && isArchiveFile(p);
            f.items.push_back(std::move(item));
        }
        return f;
    };
    c.startArchiver = [](const std::vector<std::string>& args) {
        return static_cast<int>(startArchiverIn(findArchiver().folder, args));
    };
    // A file dialog opened on the folder and showing only archives stands in for the menu's list;
    // what is chosen must still be one of them.
    c.chooseArchive = [](const fs::path& folder, const std::vector<std::string>&) -> std::optional<std::string> {
        ui::FileDialogRequest dialog;
        dialog.title = ui::qs(text(txt::AddToOther));
        dialog.folder = QString::fromStdString(folder.string());
        dialog.filters = {{ui::qs(text(txt::ArchiveType)), QStringLiteral("*.zpk *.ZPK")}};
        dialog.flags = ui::OFN_FILEMUSTEXIST | ui::OFN_HIDEREADONLY;
        const std::optional<QString> chosen = ui::PromptService::openFile(dialog);
        if (!chosen)
            return std::nullopt;
        const fs::path path(chosen->toStdString());
        // A choice inside the folder comes back as a bare name so that it can match the list:
        // "/docs/a.zpk" chosen in "/docs" gives "a.zpk". One from elsewhere keeps its full path,
        // matches no name there and is refused by runArchiveAdd.
        return path.parent_path() == folder ? path.filename().string() : path.string();
    };
    c.askSendMode = []() -> std::optional<std::pair<std::uint32_t, bool>> {
        SendOptionDialog dlg(nullptr);
        if (dlg.DoModal() != ui::IDOK)
            return std::nullopt;
        return std::make_pair(dlg.mode(), dlg.always());
    };
    c.rememberSendMode = [](std::uint32_t mode) {
        platform::RegistryKey key;
        // Created rather than opened, because a user who never changed a setting has no key yet. A
        // failure is ignored: the mode of the current send does not depend on it.
        if (key.create(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_WRITE | win::KEY_WOW64_64KEY) == 0)
            (void)key.writeDword(u"EnSSetting", mode);
    };
    // Worked out once, when the struct is built, unlike the callbacks, which do their work at each
    // call.
    c.mailRoot = mail::mailRoot();
    c.startMailHelper = [] { mail::startMailHelperIfMissing(); };
    c.sendMailList = [](std::span<const std::uint8_t> record) {
        return mail::sendMailRequest(mail::kMailFileList, record);
    };
    c.showError = [](const std::u16string& message) {
        ui::PromptService::messageBox(nullptr, ui::qs(message), ui::qs(text(txt::Product)), ui::MB_ICONERROR);
    };
    return c;
}

int runArchiveAdd(const std::string& verb, const std::vector<fs::path>& paths, const SendToCalls& calls)
{
    SendToState state;
    const SendToFacts facts = calls.facts(paths);
    if (decideSendTo(facts, state) != kS_OK)
        return fail("the machine's policy does not allow this, or none of the items can be used");
    // Tested before the offer itself, so a missing archive application is told in a box whatever
    // the selection holds.
    if (!facts.archiverPresent)
        return archiverUnavailable(calls, facts.archiverFolder);
    if (!state.archiveItems || state.singleArchive || state.allArchives || !state.loggedIn)
        return notOffered(state, txt::AddNotOffered);
    // Relies on a selection with at least one item after kS_OK, since front() on an empty vector
    // is undefined.
    const SendToItem& first = state.selection.front();
    const auto started = [&](const std::vector<std::string>& args) {
        return archiveStarted(calls.startArchiver(args), calls, facts.archiverFolder);
    };
    if (verb == "add")
        return started(addArguments(state.selection));
    if (verb == "add-named")
        return started(multiArguments(archiveNamedAfter(first.path, first.folder), state.selection));
    // Any verb other than the two above is handled as add-to.
    const std::vector<std::string> others = otherArchives(first.path.parent_path(), state.selection);
    if (others.empty())
        return fail(utf8(text(txt::NoOtherArchives)));
    const auto chosen = calls.chooseArchive(first.path.parent_path(), others);
    // Cancelling is not a failure, and nothing has been started yet.
    if (!chosen)
        return kExitOk;
    // The file dialog lets the user leave the folder or pick an archive of the selection itself,
    // so the answer is checked against the list.
    if (std::find(others.begin(), others.end(), *chosen) == others.end())
        return fail("\"" + *chosen + "\" is not one of the other archives of the folder");
    return started(multiArguments(first.path.parent_path() / *chosen, state.selection));
}

int runSend(const std::vector<fs::path>& paths, const SendToCalls& calls)
{
    SendToState state;
    const SendToFacts facts = calls.facts(paths);
    if (decideSendTo(facts, state) != kS_OK)
        return fail("the machine's policy does not allow this, or none of the items can be used");
    if (!sendOffset(state) || state.sendDisabled || !state.loggedIn)
        return notOffered(state, txt::SendNotOffered);
    // Started before the question below, so the helper can come up while the user chooses; it is
    // therefore also started for a send that is then cancelled.
    calls.startMailHelper();
    std::uint32_t mode = state.sendMode;
    if (mode == sendmode::Ask) {
        const auto answer = calls.askSendMode();
        if (!answer)
            return kExitOk; // cancelled: nothing made, nothing remembered
        mode = answer->first;
        // Stored before the sending begins, so the choice is remembered even when the send fails
        // later.
        if (answer->second)
            calls.rememberSendMode(mode);
    }
    if (mode == sendmode::Files)
        return sendFiles(state, calls);
    // Ask was resolved above, so only a value outside the known modes gets here.
    if (mode != sendmode::Archive)
        return fail("unknown send mode " + std::to_string(mode));
    // The archive is built in a private mail folder and mailed from there by the archive application.
    int error = 0;
    const auto folder = mail::makeMailFolder(calls.mailRoot, error);
    if (!folder) {
        calls.showError(text(txt::NoMailFolder) + u"\n\n" + platform::toUtf16Lossy(calls.mailRoot.string()));
        return fail(std::string("the mail folder cannot be made: ") + std::strerror(error));
    }
    const SendToItem& first = state.selection.front();
    // archiveNamedAfter gives a full path; only its file name is used, so the archive lands in the
    // mail folder and not beside the first item.
    const fs::path archive = *folder / mailableName(archiveNamedAfter(first.path, first.folder).filename().string());
    // The starter does not wait, so kExitOk means that the application was launched, not that the
    // mail went out. The folder has to stay, as the archive is still to be written there.
    return archiveStarted(calls.startArchiver(addAndMailArguments(archive, state.selection)), calls,
                          facts.archiverFolder);
}

} // namespace zxp::shell
