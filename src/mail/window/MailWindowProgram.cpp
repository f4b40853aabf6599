/*
 * Tells command line verbs from a request for the mail window, and runs that window from start to
 * exit code. The two argument checks skip the same leading options before they look for a verb.
 * runMailWindow lays the arguments over the stored settings, then builds the session, the main
 * window on it and, if a message was named, that message's own window. The session has to end
 * before the UI is finished.
 */
#include "mail/window/MailWindowProgram.h"

#include "mail/host/MailCommand.h"
#include "mail/host/MaildirName.h"
#include "mail/host/MimeMessage.h"
#include "mail/window/ItemFrame.h"
#include "mail/window/MailTexts.h"
#include "mail/window/MainWindow.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zxp::mail::window {

namespace fs = std::filesystem;

bool wantsWindow(const std::vector<std::string>& args)
{
    std::size_t i = 0;
    // Each option is skipped with its value, so a value that looks like a verb is not taken for
    // one: with "--maildir sendmail encrypt" i stops at 2, on encrypt.
    while (i + 1 < args.size() && (args[i] == "--maildir" || args[i] == "--host-version"))
        i += 2;
    return i >= args.size() || !isMailVerb(args[i]);
}

bool startDesktopForVerb(const std::vector<std::string>& args)
{
    std::size_t i = 0;
    while (i + 1 < args.size() && (args[i] == "--maildir" || args[i] == "--host-version"))
        i += 2;
    if (i >= args.size() || (args[i] != "sendmail" && args[i] != "encrypt"))
        return false;
    // A variable set to an empty string counts as not set.
    auto named = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY"))
        return false;
    // A platform nobody looks at (tests, a renderer) could only leave the picker unanswered.
    if (const char* platform = std::getenv("QT_QPA_PLATFORM");
        platform != nullptr && (std::string_view(platform) == "offscreen" || std::string_view(platform) == "minimal"))
        return false;
    return ui::startWindows();
}

int runMailWindow(int& argc, char** argv, const std::vector<std::string>& args)
{
    MailHostSettings settings = loadMailHostSettings();
    std::string folder(kInbox);
    std::string open;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that comes last has no value and falls through to the usage error, as does a
        // second message name.
        if ((a == "--maildir" || a == "--host-version" || a == "--folder") && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--maildir")
                settings.maildir = fs::absolute(value);
            else if (a == "--host-version")
                settings.version = value;
            else
                folder = value;
        } else if (open.empty() && !a.empty() && a[0] != '-') {
            open = a;
        } else {
            return kMailUsage;
        }
    }
    if (!ui::startWindows(argc, argv))
        return ui::kExitNoDisplay;
    int result = 0;
    {
        MailSession session(settings);
        auto* main = new MainWindow(session, session.app().store().folderPath(folder) ? folder : std::string(kInbox));
        // The main window's constructor loaded the integrations, so the problems are known only
        // from here on.
        for (const std::string& problem : session.problems())
            std::fprintf(stderr, "zxpmail: %s not loaded: %s\n", session.usesAddins() ? "add-in" : "extension",
                         problem.c_str());
        QObject::connect(main, &QObject::destroyed, qApp, &QCoreApplication::quit);
        main->show();
        if (!open.empty()) {
            om::ComPtr<om::_MailItem> item;
            HRESULT got = S_OK;
            const auto id = binFromHex(open);
            // The argument counts as a stored message only if it decodes from hex and parses as an
            // entry id; anything else is read as a file path.
            if (id && parseEntryId(*id)) {
                got = session.app().GetItemFromID(platform::toUtf16Lossy(open), item.put());
            } else {
                std::vector<std::uint8_t> bytes;
                std::unique_ptr<MimeMessage> message;
                // A true result from readWholeFile means failure, whatever its cause, and is
                // reported as not found.
                got = readWholeFile(open, kMaxMessageBytes, bytes) ? MAPI_E_NOT_FOUND
                                                                   : MimeMessage::parse(bytes, message);
                if (got == S_OK)
                    got = session.app().ItemFromMessage(std::move(message), item.put());
            }
            // A message that cannot be read goes to stderr only; the main window stays open.
            if (got != S_OK) {
                std::fprintf(stderr, "zxpmail: %s: cannot be read as a message (0x%08X)\n", open.c_str(),
                             static_cast<unsigned>(got));
            } else {
                session.app().RaiseItemLoad(item.get());
                (void)openInspector(session, item.get());
            }
        }
        result = QApplication::exec();
        session.shutdown(); // the windows still open end first, then the integrations
    }
    return ui::finishProgram(result);
}

} // namespace zxp::mail::window
