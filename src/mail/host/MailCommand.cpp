#include "mail/host/MailCommand.h"
#include "mail/host/AttachmentFiles.h"

#include "mail/host/MailHostSettings.h"
#include "mail/host/MaildirName.h"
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
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    return text;
}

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
    for (MessageRef& ref : refs) {
        LoadedFile file;
        std::unique_ptr<MimeMessage> message;
        if (store.load(ref, file) != S_OK || MimeMessage::parse(file.bytes, message) != S_OK)
            continue;
        const auto from = message->addresses(AddressField::From);
        const std::string sender = from.empty() ? "" : (from[0].name.empty() ? from[0].address : from[0].name);
        std::fprintf(out, "%s  %-4s  %-24.24s  %s  %s\n", dateText(message->date()).c_str(),
                     ref.inNew ? "N" : ref.flags.c_str(), oneLine(sender).c_str(), oneLine(message->subject()).c_str(),
                     hexFromBin(ref.entryId()).c_str());
    }
    return 0;
}

// A message from a file, standard input ("-") or an entry id of the store.
HRESULT loadMessage(om::HostApplication& app, const std::string& what, std::FILE* in, om::ComPtr<om::_MailItem>& item)
{
    MessageBytes bytes;
    if (what == "-") {
        if (const std::error_code ec = MessageBytes::read(in, kMaxMessageBytes, bytes))
            return ec == std::errc::file_too_large ? MAPI_E_TOO_BIG : MAPI_E_DISK_ERROR;
    } else if (const auto id = binFromHex(what); id && parseEntryId(*id)) {
        return app.GetItemFromID(platform::toUtf16Lossy(what), item.put());
    } else if (const std::error_code ec = MessageBytes::readFile(what, kMaxMessageBytes, bytes)) {
        return ec == std::errc::file_too_large ? MAPI_E_TOO_BIG : MAPI_E_NOT_FOUND;
    }
    std::unique_ptr<MimeMessage> message;
    if (const HRESULT parsed = MimeMessage::parse(std::move(bytes), message); parsed != S_OK)
        return parsed;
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
    if (encrypt && offered == 0)
        (void)item->SetUserProperty(u"EncryptOnSend", om::olYesNo, PropertyData{true});
    bool go = true;
    if (addins) {
        go = app.RunSendEvents(item.get());
    } else {
        item->AddRef();
        om::ComPtr<mapi::MapiMessage> mapiMessage(
            new mapi::MapiMessage(session.get(), om::ComPtr<om::_MailItem>(item.get())));
        go = extensions.runSubmit(mapiMessage.get());
    }
    if (!go) {
        std::fprintf(err, "zxpmail: the message was not sent: the send was cancelled\n");
        return kExitTempFail;
    }
    SendOutcome outcome;
    const HRESULT sent = sendThrough(app.settings().sendmail, parseSendmailArgs(args), item->Message(), outcome);
    if (!addins)
        extensions.submitComplete(sent != S_OK);
    if (!outcome.standardError.empty())
        std::fputs(outcome.standardError.c_str(), err);
    switch (sent) {
    case S_OK:
        return 0;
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

int writeItemBack(om::_MailItem& item, const std::string& what, std::FILE* out, std::FILE* err);

// The extension's read-window commands without a window: its menu and toolbar are installed in
// models nobody shows, and the body is a plain editor over the item's text.
class HeadlessSite final : public exchext::ContextSite, public EditorHost
{
public:
    explicit HeadlessSite(std::u16string body) : m_editor(u"RichEdit20W", ES_SAVESEL | ES_NOHIDESEL, 1, std::move(body))
    {
        auto tools = std::make_shared<exchext::MenuModel>();
        tools->append({.id = exchext::EECMDID_ToolsOptions, .text = u"&Options..."});
        m_menu.append({.text = u"&Tools", .popup = tools});
    }
    ~HeadlessSite() override
    {
        std::u16string text = m_editor.text(false);
        secureWipe(text.data(), text.size() * sizeof(char16_t));
        (void)m_editor.setText(text, false);
    }
    om::HostWindow window() override { return 0; }
    exchext::MenuModel* menu() override { return &m_menu; }
    exchext::ToolbarModel* toolbar(std::uint32_t id) override
    {
        return id == exchext::EETBID_STANDARD ? &m_toolbar : nullptr;
    }
    std::vector<std::vector<std::uint8_t>> selection() override { return {}; }
    EditorHost* editorHost() override { return this; }
    std::vector<MessageEditor*> editors() override { return {&m_editor}; }
    exchext::MenuModel& menuModel() { return m_menu; }
    TextMessageEditor& editor() { return m_editor; }

private:
    exchext::MenuModel m_menu;
    exchext::ToolbarModel m_toolbar{exchext::EETBID_STANDARD};
    TextMessageEditor m_editor;
};

// The id of the menu item with this text anywhere below `menu`; 0 when there is none.
std::uint32_t commandByText(const exchext::MenuModel& menu, std::u16string_view text)
{
    for (const exchext::MenuItem& item : menu.items()) {
        if (item.popup) {
            if (const std::uint32_t id = commandByText(*item.popup, text))
                return id;
        } else if (!item.separator && item.text == text) {
            return item.id;
        }
    }
    return 0;
}

// Host version 11: "encrypt" is the extension's Encrypt Message, "decrypt" its Decrypt Now, both
// as a read window over the message runs them.
int runExtensionItemCommand(om::HostApplication& app, bool encrypt, const std::string& what, std::FILE* in,
                            std::FILE* out, std::FILE* err)
{
    om::ComPtr<mapi::MapiSession> session(new mapi::MapiSession(&app));
    exchext::ExtensionHost extensions(session.get());
    (void)extensions.loadExtensions();
    for (const std::string& problem : extensions.problems())
        std::fprintf(err, "zxpmail: extension not loaded: %s\n", problem.c_str());
    om::ComPtr<om::_MailItem> item;
    if (const HRESULT loaded = loadMessage(app, what, in, item); loaded != S_OK) {
        std::fprintf(err, "zxpmail: %s: cannot be read as a message (0x%08X)\n", what.c_str(),
                     static_cast<unsigned>(loaded));
        return 1;
    }
    item->AddRef();
    om::ComPtr<mapi::MapiMessage> message(new mapi::MapiMessage(session.get(), om::ComPtr<om::_MailItem>(item.get())));
    const std::u16string before = item->Body();
    HeadlessSite site(before);
    std::uint32_t command = 0;
    {
        std::unique_ptr<exchext::ExtensionContext> context =
            extensions.openContext(exchext::EECONTEXT_READNOTEMESSAGE, &site, message.get());
        std::uint32_t next = exchext::kFirstExtensionCommand;
        std::uint32_t button = 0;
        context->installCommands(site.menuModel(), site.toolbar(exchext::EETBID_STANDARD), next, button);
        command = commandByText(site.menuModel(), encrypt ? u"Encrypt Message" : u"Decrypt &Now");
        if (command == 0) {
            std::fprintf(err, "zxpmail: no loaded extension can %s a message\n", encrypt ? "encrypt" : "decrypt");
            return 1;
        }
        (void)context->doCommand(command);
    }
    if (!encrypt) {
        std::u16string shown = site.editor().text(false);
        if (shown == before) {
            secureWipe(shown.data(), shown.size() * sizeof(char16_t));
            std::fprintf(err, "zxpmail: %s: the message was not decrypted\n", what.c_str());
            return 1;
        }
        std::string text = platform::toUtf8Lossy(shown);
        secureWipe(shown.data(), shown.size() * sizeof(char16_t));
        std::string lines;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lines += text[i];
        std::fwrite(lines.data(), 1, lines.size(), out);
        secureWipe(text.data(), text.size());
        secureWipe(lines.data(), lines.size());
        return 0;
    }
    if (item->Body() == before) {
        std::fprintf(err, "zxpmail: %s: the message was not encrypted\n", what.c_str());
        return 1;
    }
    return writeItemBack(*item.get(), what, out, err);
}

// "detach": Detach Attachments in a read inspector, its folder question answered with `folder`;
// every encrypted attachment is decrypted there and nothing of the message changes.
int runDetach(om::HostApplication& app, const std::string& what, const std::string& folder, std::FILE* in,
              std::FILE* err)
{
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(folder, ec);
    if (ec || !std::filesystem::is_directory(target, ec)) {
        std::fprintf(err, "zxpmail: %s: not a folder\n", folder.c_str());
        return 1;
    }
    if (app.settings().majorVersion() < 12) {
        std::fprintf(err, "zxpmail: detach needs the add-ins of host version 12 or later\n");
        return 1;
    }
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
    ::setenv(kCommandLineFolderVariable, target.c_str(), 1);
    const int pressed =
        plugins::pressRibbonControl(plugins.addins(), item.get(), false, u"DetatchAttachments", plugins::Press::Click);
    ::unsetenv(kCommandLineFolderVariable);
    if (pressed == 0) {
        std::fprintf(err, "zxpmail: no loaded add-in can detach attachments\n");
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
    if (plugins::pressRibbonControl(plugins.addins(), item.get(), encrypt, control, plugins::Press::Click) == 0) {
        std::fprintf(err, "zxpmail: no loaded add-in can %s a message\n", encrypt ? "encrypt" : "decrypt");
        return 1;
    }
    if (item->Body() == before) {
        std::fprintf(err, "zxpmail: %s: the message was not %s\n", what.c_str(), encrypt ? "encrypted" : "decrypted");
        return 1;
    }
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
    if (!item.EntryID().empty())
        return item.Save() == S_OK ? 0 : 1;
    const std::vector<std::uint8_t> bytes = item.Message().serialize();
    if (bytes.empty()) {
        std::fprintf(err, "zxpmail: %s: the message cannot be written out faithfully\n", what.c_str());
        return 1;
    }
    if (what == "-")
        return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() ? 0 : 1;
    struct stat st
    {};
    const mode_t mode = ::stat(what.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    if (const std::error_code ec = replaceFileAtomically(what, bytes, {}, mode)) {
        std::fprintf(err, "zxpmail: %s: cannot be written: %s\n", what.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}

int runAddins(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    if (args.size() != 2)
        return kMailUsage;
    if (args[1] == "list") {
        std::vector<std::string> problems;
        for (const plugins::AddinEntry& e : plugins::listAddins(problems))
            std::fprintf(out, "%s  %s  %s\n", e.progId.c_str(), propertySetText(e.clsid).c_str(), e.library.c_str());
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
    while (!args.empty() && (args[0] == "--maildir" || args[0] == "--host-version")) {
        if (args.size() < 2)
            return kMailUsage;
        if (args[0] == "--maildir")
            settings.maildir = fs::absolute(args[1]);
        else
            settings.version = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return kMailUsage;
    const std::string verb = args[0];
    if (verb == "addins")
        return runAddins(args, out, err);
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
    if (verb == "sendmail") {
        args.erase(args.begin());
        bool encrypt = false;
        if (!args.empty() && args[0] == "--encrypt") {
            encrypt = true;
            args.erase(args.begin());
        }
        return runSendmail(*app.get(), std::move(args), encrypt, in, err);
    }
    return kMailUsage;
}

} // namespace zxp::mail
