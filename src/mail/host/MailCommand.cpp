/*
 * Carries out the mail command line: runMailCommand takes the leading options, creates the host
 * application from the settings and hands the verb to one function. Most verbs load a message
 * through loadMessage, let an integration act on it and then check what changed, such as the body,
 * the attachment count or the Drafts folder, since an answer from the integration alone does not
 * always prove an effect. Changed messages go back through writeItemBack. Choices that a dialog
 * would ask for are passed to the integration in environment variables, set just before the
 * command and removed after it.
 */
#include "mail/host/MailCommand.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/host/IntegrationCommand.h"

#include "mail/host/MailHostSettings.h"
#include "mail/host/MaildirName.h"
#include "mail/host/MapiCodes.h"
#include "mail/host/MessageListing.h"
#include "mail/host/MimeMessage.h"
#include "mail/host/Transport.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/mapi/MapiMessage.h"
#include "mail/host/om/HostApplication.h"
#include "mail/host/plugins/PluginHost.h"
#include "mail/host/plugins/RibbonPress.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <sys/stat.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;

// Reads all of `in`, at most kMaxMessageBytes; false when it holds more.
std::string oneLine(std::string text)
{
    // Control bytes become spaces, so a subject holding a line break still prints as one line:
    // "a", CR, LF, "b" turns into "a", two spaces, "b". The cast matters where char is signed:
    // without it the bytes of UTF-8 sequences would be negative, fall below 0x20 and be blanked
    // too.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    return text;
}

// A message without a date gets blanks as wide as a formatted one, so the columns after it stay in
// line. Times are shown in the local time zone.
std::string dateText(std::optional<std::int64_t> when)
{
    if (!when)
        return "                ";
    const std::time_t t = static_cast<std::time_t>(*when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

int listFolder(const MailHostSettings& settings, const std::string& folder, std::FILE* out, std::FILE* err)
{
    const MaildirStore store(settings.maildir);
    std::vector<MessageRef> refs;
    if (const HRESULT listed = store.list(folder, refs); listed != S_OK) {
        std::fprintf(err, "zxpmail: %s: no such folder in %s\n", folder.c_str(), settings.maildir.c_str());
        return 1;
    }
    // The summaries run parallel to `refs`, so one index serves both. A message that gave no
    // summary is left out of the listing without failing it.
    const std::vector<std::optional<MessageSummary>> summaries = summarizeMessages(store, folder, refs);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!summaries[i])
            continue;
        const MessageRef& ref = refs[i];
        const MessageSummary& summary = *summaries[i];
        const auto& from = summary.from;
        const std::string sender = from.empty() ? "" : (from[0].name.empty() ? from[0].address : from[0].name);
        // The last column is the entry id in hex, the same form loadMessage accepts, so it can be
        // copied from the listing into another command. Messages still in "new" show N in place of
        // their flags.
        std::fprintf(out, "%s  %-4s  %-24.24s  %s  %s\n", dateText(summary.date).c_str(),
                     ref.inNew ? "N" : ref.flags.c_str(), oneLine(sender).c_str(), oneLine(summary.subject).c_str(),
                     hexFromBin(ref.entryId()).c_str());
    }
    return 0;
}

// A message from a file, standard input ("-") or an entry id of the store.
HRESULT loadMessage(om::HostApplication& app, const std::string& what, std::FILE* in, om::ComPtr<om::_MailItem>& item)
{
    MessageBytes bytes;
    // The order decides what `what` means: "-" first, then an entry id, and a file path last. An
    // id must be valid hex and also parse as an entry id, so an ordinary file name made of hex
    // digits still reaches the file branch.
    if (what == "-") {
        if (const std::error_code ec = MessageBytes::read(in, kMaxMessageBytes, bytes))
            return ec == std::errc::file_too_large ? MAPI_E_TOO_BIG : MAPI_E_DISK_ERROR;
    } else if (const auto id = binFromHex(what); id && parseEntryId(*id)) {
        // A stored message is fetched through the application, which gives the item the entry id
        // that writeItemBack later uses to tell it from a file or standard input.
        return app.GetItemFromID(platform::toUtf16Lossy(what), item.put());
    } else if (const std::error_code ec = MessageBytes::readFile(what, kMaxMessageBytes, bytes)) {
        // Any failure to read the file other than its size is reported as not found; for standard
        // input the same case is a disk error.
        return ec == std::errc::file_too_large ? MAPI_E_TOO_BIG : MAPI_E_NOT_FOUND;
    }
    std::unique_ptr<MimeMessage> message;
    if (const HRESULT parsed = MimeMessage::parse(std::move(bytes), message); parsed != S_OK)
        return parsed;
    // The parsed message moves into the item, so it must not be used here afterwards.
    return app.ItemFromMessage(std::move(message), item.put());
}

int showInfo(om::HostApplication& app, const std::string& what, std::FILE* in, std::FILE* out, std::FILE* err)
{
    om::ComPtr<om::_MailItem> item;
    if (const HRESULT loaded = loadMessage(app, what, in, item); loaded != S_OK) {
        std::fprintf(err, "zxpmail: %s: cannot be read as a message (0x%08X)\n", what.c_str(),
                     static_cast<unsigned>(loaded));
        return 1;
    }
    MimeMessage& m = item->Message();
    std::fprintf(out, "Subject: %s\n", oneLine(m.subject()).c_str());
    std::fprintf(out, "From: %s\n", oneLine(platform::toUtf8Lossy(item->SenderEmailAddress())).c_str());
    std::fprintf(out, "To: %s\n", oneLine(platform::toUtf8Lossy(item->To())).c_str());
    std::fprintf(out, "BodyFormat: %d\n", static_cast<int>(item->BodyFormat()));
    // Attachment numbers start at 1. One that cannot be fetched is passed over without renumbering
    // the others, so the numbers shown stay those of the item.
    for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
        om::AttachmentDetails details;
        if (item->GetAttachment(i, details) == S_OK)
            std::fprintf(out, "Attachment %d: %s (%lld bytes%s)\n", i,
                         oneLine(platform::toUtf8Lossy(details.fileName)).c_str(), static_cast<long long>(details.size),
                         details.type == 5 ? ", message" : "");
    }
    for (const Property& p : m.properties().all())
        std::fprintf(out, "Property: %s\n", formatPropertyHeader(p).c_str());
    return 0;
}

// Stands in for a sendmail program: the message comes on standard input and the integration may
// change or stop it before it is passed on. The order matters: the integrations load first, then
// the encryption mark is set, then the send events run and can act on it, and the transport comes
// last. Failures found here return kExitTempFail, so the calling mail program learns that nothing
// was sent.
int runSendmail(om::HostApplication& app, std::vector<std::string> args, bool encrypt, std::FILE* in, std::FILE* err)
{
    MessageBytes bytes;
    if (const std::error_code ec = MessageBytes::read(in, kMaxMessageBytes, bytes)) {
        std::fprintf(err, "zxpmail: %s; nothing was sent\n",
                     ec == std::errc::file_too_large ? "the message is larger than the mail host takes"
                                                     : "standard input cannot be read");
        return kExitTempFail;
    }
    std::unique_ptr<MimeMessage> message;
    if (MimeMessage::parse(std::move(bytes), message) != S_OK) {
        std::fprintf(err, "zxpmail: standard input holds no message; nothing was sent\n");
        return kExitTempFail;
    }
    // Version 12 and later load the add-ins and raise ItemSend; 11 loads the extensions and runs their
    // OnSubmit and OnWrite events.
    const bool addins = app.settings().majorVersion() >= 12;
    // Both hosts are created but just one is loaded. They are declared before the item, so the
    // item is released first when the function ends.
    plugins::PluginHost plugins;
    om::ComPtr<mapi::MapiSession> session(new mapi::MapiSession(&app));
    exchext::ExtensionHost extensions(session.get());
    if (addins)
        plugins.loadAddins(&app);
    else
        extensions.loadExtensions();
    for (const std::string& problem : addins ? plugins.problems() : extensions.problems())
        std::fprintf(err, "zxpmail: %s not loaded: %s\n", addins ? "add-in" : "extension", problem.c_str());
    om::ComPtr<om::_MailItem> item;
    if (app.ItemFromMessage(std::move(message), item.put()) != S_OK)
        return kExitTempFail;
    // --encrypt presses the add-ins' Encrypt On Send toggle on the loaded item, as a click in the
    // compose window would; an integration without that button reads the mark itself.
    // Without it the compose ribbon is still shown to the add-ins, as a compose window shows it, so a
    // policy that encrypts new messages by default marks this one too.
    const int offered = addins ? plugins::pressRibbonControl(plugins.addins(), item.get(), true, u"EncryptOnSendButton",
                                                             encrypt ? plugins::Press::ToggleOn : plugins::Press::Show)
                               : 0;
    // For version 11 `offered` is 0, so --encrypt takes this path there every time. With add-ins
    // it is the fallback for when none of them offered the toggle.
    if (encrypt && offered == 0)
        (void)item->SetUserProperty(u"EncryptOnSend", om::olYesNo, PropertyData{true});
    bool go = true;
    if (addins) {
        go = app.RunSendEvents(item.get());
    } else {
        // As the ComPtr takes over a reference, the item gets one for the message object while
        // `item` keeps its own for the send below.
        item->AddRef();
        om::ComPtr<mapi::MapiMessage> mapiMessage(
            new mapi::MapiMessage(session.get(), om::ComPtr<om::_MailItem>(item.get())));
        go = extensions.runSubmit(mapiMessage.get());
    }
    // A cancelled send stops before the transport starts, and submitComplete is not called for it.
    if (!go) {
        std::fprintf(err, "zxpmail: the message was not sent: the send was cancelled\n");
        return kExitTempFail;
    }
    SendOutcome outcome;
    // The transport gets the item's message as it stands after the events, not the bytes read from
    // standard input.
    const HRESULT sent = sendThrough(app.settings().sendmail, parseSendmailArgs(args), item->Message(), outcome);
    // Extensions are told how the submit they approved ended; the argument is true when sending
    // failed.
    if (!addins)
        extensions.submitComplete(sent != S_OK);
    // What the transport wrote as errors is passed on whatever the result, ahead of any message of
    // our own.
    if (!outcome.standardError.empty())
        std::fputs(outcome.standardError.c_str(), err);
    switch (sent) {
    case S_OK:
        return 0;
    // The transport ran but reported failure, so its own exit code goes to the caller unchanged.
    // The cases below never got that far and use kExitTempFail.
    case MAPI_E_CALL_FAILED:
        return outcome.exitCode;
    case MAPI_E_INVALID_PARAMETER:
        std::fprintf(err, "zxpmail: no recipients; nothing was sent\n");
        return kExitTempFail;
    case MAPI_E_CORRUPT_DATA:
        std::fprintf(err, "zxpmail: the message cannot be written out faithfully; nothing was sent\n");
        return kExitTempFail;
    default:
        std::fprintf(err, "zxpmail: %s cannot be started; nothing was sent\n", app.settings().sendmail.c_str());
        return kExitTempFail;
    }
}

// Declared ahead because the version 11 path below needs it before its definition.
int writeItemBack(om::_MailItem& item, const std::string& what, std::FILE* out, std::FILE* err);

// Host version 11: "encrypt" is the extension's Encrypt Message, "decrypt" its Decrypt Now, both
// as a read window over the message runs them.
int runExtensionItemCommand(om::HostApplication& app, bool encrypt, const std::string& what, std::FILE* in,
                            std::FILE* out, std::FILE* err)
{
    // Created before the item, so the item is released before the extensions are unloaded.
    HeadlessIntegrations integrations(app, err);
    om::ComPtr<om::_MailItem> item;
    if (const HRESULT loaded = loadMessage(app, what, in, item); loaded != S_OK) {
        std::fprintf(err, "zxpmail: %s: cannot be read as a message (0x%08X)\n", what.c_str(),
                     static_cast<unsigned>(loaded));
        return 1;
    }
    // The text before the command is the yardstick: what the extension answers is not looked at,
    // and success means that the text has changed.
    const std::u16string before = item->Body();
    std::u16string shown;
    // The texts must equal the extension's menu items to the letter, ampersand included, because
    // the lookup compares them whole.
    const IntegrationCommand command{.menuText = encrypt ? u"Encrypt Message" : u"Decrypt &Now"};
    if (!integrations.run(item.get(), command, &shown)) {
        std::fprintf(err, "zxpmail: no loaded extension can %s a message\n", encrypt ? "encrypt" : "decrypt");
        return 1;
    }
    if (!encrypt) {
        // For decryption the window's text is compared, since the extension may decrypt into the
        // window and leave the item itself as it was.
        if (shown == before) {
            secureWipe(shown.data(), shown.size() * sizeof(char16_t));
            std::fprintf(err, "zxpmail: %s: the message was not decrypted\n", what.c_str());
            return 1;
        }
        std::string text = platform::toUtf8Lossy(shown);
        secureWipe(shown.data(), shown.size() * sizeof(char16_t));
        std::string lines;
        // Turns CR LF into LF and keeps a CR that stands alone: "a", CR, LF, "b", CR, "c" becomes
        // "a", LF, "b", CR, "c". The length test keeps the look at the next character inside the
        // text when a CR comes last.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lines += text[i];
        std::fwrite(lines.data(), 1, lines.size(), out);
        // Both strings hold the decrypted text, so both are wiped once it has been written.
        secureWipe(text.data(), text.size());
        secureWipe(lines.data(), lines.size());
        return 0;
    }
    secureWipe(shown.data(), shown.size() * sizeof(char16_t));
    // For encryption the item's own body must differ, because the item and not the window's text
    // is what gets written back.
    if (item->Body() == before) {
        std::fprintf(err, "zxpmail: %s: the message was not encrypted\n", what.c_str());
        return 1;
    }
    return writeItemBack(*item.get(), what, out, err);
}

// A message for one of the integrations' commands; false (said on `err`) when it cannot be read.
bool loadForCommand(om::HostApplication& app, const std::string& what, std::FILE* in, std::FILE* err,
                    om::ComPtr<om::_MailItem>& item)
{
    // The result code is printed in hex as loadMessage returned it, which tells a message that is
    // too large from one that was not found.
    if (const HRESULT loaded = loadMessage(app, what, in, item); loaded != S_OK) {
        std::fprintf(err, "zxpmail: %s: cannot be read as a message (0x%08X)\n", what.c_str(),
                     static_cast<unsigned>(loaded));
        return false;
    }
    return true;
}

// "detach": Detach Attachments (the add-in's) or Detach Files (the extension's) in a read window,
// its folder question answered with `folder`; every encrypted attachment is decrypted there and
// nothing of the message changes.
int runDetach(om::HostApplication& app, const std::string& what, const std::string& folder, std::FILE* in,
              std::FILE* err)
{
    // The folder is made absolute and checked before anything loads, so a mistyped name costs
    // nothing and the integration gets a path that does not depend on the current directory.
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(folder, ec);
    if (ec || !std::filesystem::is_directory(target, ec)) {
        std::fprintf(err, "zxpmail: %s: not a folder\n", folder.c_str());
        return 1;
    }
    HeadlessIntegrations integrations(app, err);
    om::ComPtr<om::_MailItem> item;
    if (!loadForCommand(app, what, in, err, item))
        return 1;
    ::setenv(kCommandLineFolderVariable, target.c_str(), 1);
    // One call names both kinds of command, and the loaded integration picks its own. The read
    // events are raised first since the extension may note the encrypted attachments there;
    // add-ins make no use of that flag.
    const auto result = integrations.run(
        item.get(), {.ribbonControl = u"DetatchAttachments", .menuText = u"&Detach Files", .readEvents = true});
    ::unsetenv(kCommandLineFolderVariable);
    // No result means that the command was not offered. A command that ran and failed is told
    // apart below, by the exit status alone.
    if (!result) {
        std::fprintf(err, "zxpmail: no loaded integration can detach the attachments of %s\n", what.c_str());
        return 1;
    }
    return *result == S_OK ? 0 : 1;
}

// The entry ids of the Drafts folder.
std::vector<std::string> draftIds(const MailHostSettings& settings)
{
    // A Drafts folder that cannot be listed gives an empty list. Callers take one list before a
    // command and another after it, and an id found just in the second is the new message.
    std::vector<MessageRef> refs;
    std::vector<std::string> ids;
    if (MaildirStore(settings.maildir).list(settings.draftsFolder, refs) == S_OK)
        for (const MessageRef& ref : refs)
            ids.push_back(hexFromBin(ref.entryId()));
    return ids;
}

// "key-request": Request Encryption Key (Request Key) on a message being written: a key request
// and its README attached, the message written back. "key-issue": Process Key Request on a
// received message, the key named by `choice` sent (none named: the keys are listed and nothing is
// sent); the reply with the update waits in Drafts. "key-update": Process Key Update, imported
// only when `choice` is "yes" (otherwise the question is shown and nothing changes).
int runKeyTransfer(om::HostApplication& app, const std::string& verb, const std::string& what,
                   const std::string& choice, std::FILE* in, std::FILE* out, std::FILE* err)
{
    // All three verbs share one course: load the message, set the answer to the integration's
    // question, run the command, then look for its effect. What counts as the effect differs: a
    // new attachment for a request, a new draft for an issue, the returned result for an update.
    HeadlessIntegrations integrations(app, err);
    om::ComPtr<om::_MailItem> item;
    if (!loadForCommand(app, what, in, err, item))
        return 1;
    IntegrationCommand command;
    // Stays null for a key request, which asks no question, so the environment is left alone
    // there.
    const char* variable = nullptr;
    if (verb == "key-request") {
        // The one verb of the three that runs in a compose window, as the request is attached to a
        // message being written.
        command = {.ribbonControl = u"KeyRequest", .compose = true, .menuText = u"&Request Key"};
    } else if (verb == "key-issue") {
        command = {.ribbonControl = u"KeyIssue", .menuText = u"Process Key Request"};
        variable = ZXPKTW_PICK_KEY_VARIABLE;
    } else {
        command = {.ribbonControl = u"KeyUpdate", .menuText = u"Process Key Update"};
        variable = ZXPKTW_IMPORT_VARIABLE;
    }
    // Only this command line answers the library's question, never a value left in the environment.
    if (variable != nullptr && !choice.empty())
        ::setenv(variable, choice.c_str(), 1);
    else if (variable != nullptr)
        ::unsetenv(variable);
    // Both snapshots must be taken before the command runs, as they are compared with the state
    // after it.
    const std::vector<std::string> draftsBefore = draftIds(app.settings());
    const std::int32_t attachmentsBefore = item->AttachmentCount();
    const auto result = integrations.run(item.get(), command);
    if (variable != nullptr)
        ::unsetenv(variable);
    if (!result) {
        std::fprintf(err, "zxpmail: %s: no loaded integration offers this for the message (%s)\n", what.c_str(),
                     verb == "key-request" ? "a key request is attached already"
                     : verb == "key-issue" ? "it carries no .zxr key request"
                                           : "it carries no .zxu key update");
        return 1;
    }
    if (verb == "key-request") {
        // Success alone is not enough: if the attachment count is the same as before, nothing was
        // attached and the message is not written back.
        if (*result != S_OK || item->AttachmentCount() == attachmentsBefore) {
            std::fprintf(err, "zxpmail: %s: no key request was attached\n", what.c_str());
            return 1;
        }
        return writeItemBack(*item.get(), what, out, err);
    }
    if (verb == "key-issue") {
        // The returned result is not consulted here. A draft that was not there before is the
        // proof that a reply was made, and its id is printed so that it can be opened or sent on.
        for (const std::string& id : draftIds(app.settings())) {
            if (std::find(draftsBefore.begin(), draftsBefore.end(), id) == draftsBefore.end()) {
                std::fprintf(out, "The reply with the key update waits in %s: %s\n",
                             app.settings().draftsFolder.c_str(), id.c_str());
                return 0;
            }
        }
        std::fprintf(err, "zxpmail: %s: no key was sent\n", what.c_str());
        return 1;
    }
    // An import leaves no trace in the message or in Drafts, so here the integration's answer
    // decides.
    if (*result != S_OK) {
        std::fprintf(err, "zxpmail: %s: no key was imported\n", what.c_str());
        return 1;
    }
    std::fprintf(out, "The key was added to your key-file.\n");
    return 0;
}

// "message-info": the add-in's Message Info on a message (host version 12 and later), or the
// extension's Message Properties with the message selected in the main window (11): how it is
// encrypted, with which key and whether the key-file holds it, written out; with `request` the
// dialog's Request (Request Key) is pressed when it is offered, and the message with the key request
// waits in Drafts. ("info" is the host's own view of a message, which needs no integration.)
int runMessageInfo(om::HostApplication& app, const std::string& what, bool request, std::FILE* in, std::FILE* out,
                   std::FILE* err)
{
    HeadlessIntegrations integrations(app, err);
    om::ComPtr<om::_MailItem> item;
    if (!loadForCommand(app, what, in, err, item))
        return 1;
    // Without a request the variable is removed, so a value inherited from the caller's
    // environment cannot press the button.
    if (request)
        ::setenv(kCommandLineRequestVariable, "1", 1);
    else
        ::unsetenv(kCommandLineRequestVariable);
    // Taken before the command, so that a draft it creates can be told from those already waiting.
    const std::vector<std::string> draftsBefore = draftIds(app.settings());
    // Empties our buffer first, so that anything the integration prints by a stream of its own
    // does not land ahead of earlier output.
    std::fflush(out);
    const auto result = integrations.run(
        item.get(), {.ribbonControl = u"MessageInfoButton", .menuText = u"&Message Properties", .mainWindow = true});
    ::unsetenv(kCommandLineRequestVariable);
    if (!result) {
        std::fprintf(err, "zxpmail: no loaded integration shows message information\n");
        return 1;
    }
    // This explanation is for extensions; a failing add-in ends with status 1 just below, without
    // a message from here.
    if (*result != S_OK && integrations.extensions()) {
        // Message Properties is offered for plain notes only; say so when the class is another.
        const Property* kind = item->Message().properties().find(taggedKey(PR_MESSAGE_CLASS_W));
        // A property's value can be of several types. One that is missing or is not a string gives
        // null and leads to the general message.
        const std::string* name = kind != nullptr ? std::get_if<std::string>(&kind->value) : nullptr;
        if (name != nullptr && !platform::equalsNoCase(*name, "IPM.Note"))
            std::fprintf(err, "zxpmail: %s: its message class is %s; the extension shows properties of IPM.Note only\n",
                         what.c_str(), oneLine(*name).c_str());
        else
            std::fprintf(err, "zxpmail: %s: the extension showed no properties for this message\n", what.c_str());
        return 1;
    }
    if (*result != S_OK)
        return 1;
    // The information has been shown by now. With `request` the command succeeds only if a new
    // draft turns up too.
    if (request) {
        for (const std::string& id : draftIds(app.settings())) {
            if (std::find(draftsBefore.begin(), draftsBefore.end(), id) == draftsBefore.end()) {
                std::fprintf(out, "The reply with the key request waits in %s: %s\n",
                             app.settings().draftsFolder.c_str(), id.c_str());
                return 0;
            }
        }
        std::fprintf(err,
                     "zxpmail: %s: no key request was made (the key-file holds the key, or the message names "
                     "none)\n",
                     what.c_str());
        return 1;
    }
    return 0;
}

// "encrypt": Encrypt Now! in a compose inspector, the result saved back (a file in place, standard input
// to standard output, a stored message to the store). "decrypt": Decrypt Now! in a read inspector, the
// text printed and nothing saved.
int runItemCommand(om::HostApplication& app, bool encrypt, const std::string& what, std::FILE* in, std::FILE* out,
                   std::FILE* err)
{
    // Version 11 has no ribbon, so it takes the extension's menu commands instead.
    if (app.settings().majorVersion() < 12)
        return runExtensionItemCommand(app, encrypt, what, in, out, err);
    plugins::PluginHost plugins;
    plugins.loadAddins(&app);
    for (const std::string& problem : plugins.problems())
        std::fprintf(err, "zxpmail: add-in not loaded: %s\n", problem.c_str());
    om::ComPtr<om::_MailItem> item;
    if (const HRESULT loaded = loadMessage(app, what, in, item); loaded != S_OK) {
        std::fprintf(err, "zxpmail: %s: cannot be read as a message (0x%08X)\n", what.c_str(),
                     static_cast<unsigned>(loaded));
        return 1;
    }
    const std::u16string before = item->Body();
    const char16_t* control = encrypt ? u"EncryptNowButton" : u"DecryptNow";
    // `encrypt` also chooses the window: a compose inspector for encrypting, a read inspector for
    // decrypting. A count of 0 means no add-in offered the button.
    if (plugins::pressRibbonControl(plugins.addins(), item.get(), encrypt, control, plugins::Press::Click) == 0) {
        std::fprintf(err, "zxpmail: no loaded add-in can %s a message\n", encrypt ? "encrypt" : "decrypt");
        return 1;
    }
    // The press can be accepted and still do nothing, for instance when it fails inside the
    // add-in, so an unchanged body counts as failure.
    if (item->Body() == before) {
        std::fprintf(err, "zxpmail: %s: the message was not %s\n", what.c_str(), encrypt ? "encrypted" : "decrypted");
        return 1;
    }
    // The add-in decrypts into the item in memory. It is printed from there with CR LF turned into
    // LF, and as nothing calls Save here, this function does not write the plain text back.
    if (!encrypt) {
        std::string text = platform::toUtf8Lossy(item->Body());
        std::string lines;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lines += text[i];
        std::fwrite(lines.data(), 1, lines.size(), out);
        secureWipe(text.data(), text.size());
        secureWipe(lines.data(), lines.size());
        return 0;
    }
    return writeItemBack(*item.get(), what, out, err);
}

// An encrypted item back where it came from: the store, standard output or its file (in place).
int writeItemBack(om::_MailItem& item, const std::string& what, std::FILE* out, std::FILE* err)
{
    // An entry id marks an item that came from the store, and that one is saved there. Other items
    // have none, and `what` tells where they go.
    if (!item.EntryID().empty())
        return item.Save() == S_OK ? 0 : 1;
    const std::vector<std::uint8_t> bytes = item.Message().serialize();
    // Empty output means the message could not be serialized. Checking it before the file is
    // touched keeps the existing file from being replaced by nothing.
    if (bytes.empty()) {
        std::fprintf(err, "zxpmail: %s: the message cannot be written out faithfully\n", what.c_str());
        return 1;
    }
    if (what == "-")
        return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() ? 0 : 1;
    struct stat st
    {};
    // An existing file keeps its permission bits: st_mode 0100644 masked with 0777 gives 0644. If
    // the file cannot be examined, the new one is readable and writable by its owner alone.
    const mode_t mode = ::stat(what.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    // The file is replaced as a whole, so a failed write does not leave half a message under the
    // name it was read from.
    if (const std::error_code ec = replaceFileAtomically(what, bytes, {}, mode)) {
        std::fprintf(err, "zxpmail: %s: cannot be written: %s\n", what.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}

// Here args[0] is the verb itself, so the size of 2 means exactly one word after it.
int runAddins(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    if (args.size() != 2)
        return kMailUsage;
    if (args[1] == "list") {
        std::vector<std::string> problems;
        for (const plugins::AddinEntry& e : plugins::listAddins(problems))
            std::fprintf(out, "%s  %s  %s\n", e.progId.c_str(), propertySetText(e.clsid).c_str(), e.library.c_str());
        // Problems while listing are printed but do not change the exit status, unlike those while
        // registering below.
        for (const std::string& p : problems)
            std::fprintf(err, "zxpmail: %s\n", p.c_str());
        return 0;
    }
    if (args[1] != "register" && args[1] != "unregister")
        return kMailUsage;
    std::vector<std::string> problems;
    const int found = plugins::registerInstalledIntegrations(args[1] == "register", problems);
    for (const std::string& p : problems)
        std::fprintf(err, "zxpmail: %s\n", p.c_str());
    // Finding nothing to register is reported but is no failure by itself; the status depends on
    // the problems alone.
    if (found == 0)
        std::fprintf(out, "zxpmail: no mail integration is installed in %s\n",
                     platform::placePath(platform::Place::InstallDir).c_str());
    return problems.empty() ? 0 : 1;
}

} // namespace

int runMailCommand(const std::vector<std::string>& argsIn, std::FILE* in, std::FILE* out, std::FILE* err)
{
    MailHostSettings settings = loadMailHostSettings();
    std::vector<std::string> args = argsIn;
    // The host options are accepted before the verb, in either order; when one is repeated the
    // last value wins. Each needs a value, and both words are removed, so that args[0] is the verb
    // once the loop ends.
    while (!args.empty() && (args[0] == "--maildir" || args[0] == "--host-version")) {
        if (args.size() < 2)
            return kMailUsage;
        // Made absolute at once, so later code does not depend on the current directory.
        if (args[0] == "--maildir")
            settings.maildir = fs::absolute(args[1]);
        else
            settings.version = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return kMailUsage;
    const std::string verb = args[0];
    // Handled before the application is created, because registering and listing add-ins need no
    // mail host.
    if (verb == "addins")
        return runAddins(args, out, err);
    // Created after the options are read, so that it sees the chosen maildir and version. It
    // outlives the verb's function, which borrows it by reference.
    om::ComPtr<om::HostApplication> app(om::HostApplication::create(settings));
    if (verb == "list") {
        if (args.size() > 2)
            return kMailUsage;
        return listFolder(settings, args.size() == 2 ? args[1] : std::string(kInbox), out, err);
    }
    if (verb == "info") {
        if (args.size() != 2)
            return kMailUsage;
        return showInfo(*app.get(), args[1], in, out, err);
    }
    if (verb == "encrypt" || verb == "decrypt") {
        if (args.size() != 2)
            return kMailUsage;
        return runItemCommand(*app.get(), verb == "encrypt", args[1], in, out, err);
    }
    if (verb == "detach") {
        if (args.size() != 4 || args[2] != "--to")
            return kMailUsage;
        return runDetach(*app.get(), args[1], args[3], in, err);
    }
    // From here the argument count is part of the condition, apart from sendmail, so a known verb
    // with wrong arguments falls through to the usage result at the end.
    if (verb == "message-info" && (args.size() == 2 || (args.size() == 3 && args[2] == "--request")))
        return runMessageInfo(*app.get(), args[1], args.size() == 3, in, out, err);
    if (verb == "key-request" && args.size() == 2)
        return runKeyTransfer(*app.get(), verb, args[1], {}, in, out, err);
    if (verb == "key-issue" && (args.size() == 2 || (args.size() == 4 && args[2] == "--key")))
        return runKeyTransfer(*app.get(), verb, args[1], args.size() == 4 ? args[3] : std::string(), in, out, err);
    // Without --yes the choice is empty, so runKeyTransfer clears the variable and the question is
    // shown without being answered.
    if (verb == "key-update" && (args.size() == 2 || (args.size() == 3 && args[2] == "--yes")))
        return runKeyTransfer(*app.get(), verb, args[1], args.size() == 3 ? "yes" : "", in, out, err);
    if (verb == "sendmail") {
        args.erase(args.begin());
        bool encrypt = false;
        // --encrypt is recognised just as the first word after the verb. Everything else goes on
        // untouched to be parsed as sendmail arguments.
        if (!args.empty() && args[0] == "--encrypt") {
            encrypt = true;
            args.erase(args.begin());
        }
        return runSendmail(*app.get(), std::move(args), encrypt, in, err);
    }
    return kMailUsage;
}

} // namespace zxp::mail
