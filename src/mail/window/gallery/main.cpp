// zxpmailgallery: renders the mail window's main, read and compose windows and its options sheet to
// PNG files, over a small Maildir made for the purpose (its state lives in a temporary folder, so
// the user's own mail and settings are never touched).
//     zxpmailgallery [--out FOLDER] [--list] [NAME...]
#include "mail/host/MaildirName.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/MainWindow.h"
#include "mail/window/OptionsSheet.h"
#include "mail/window/ReadWindow.h"
#include "platform/Program.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

using namespace zxp::mail;
using namespace zxp::mail::window;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once.
void writeMessage(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

fs::path sampleMaildir(const fs::path& root)
{
    const fs::path maildir = root / "Maildir";
    // The empty name stands for the inbox, whose cur, new and tmp lie directly in the Maildir. The
    // other folders are subfolders whose names start with a dot.
    for (const char* f : {"", ".Drafts", ".Sent", ".Trash", ".Projects"}) {
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(maildir / f / sub);
    }
    // The S after "2," marks this message as seen. It carries the attachment, and both the main
    // window and the read window show it.
    writeMessage(maildir / "cur" / "1700000001.A.gallery:2,S",
                 "From: Ann Example <ann@example.org>\nTo: Me <me@example.org>\nSubject: Quarterly report\n"
                 "Date: Mon, 01 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\n"
                 "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; charset=utf-8\n\n"
                 "Hello,\n\nthe report for the last quarter is attached.\n\nAnn\n--b\n"
                 "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"report.pdf\"\n\n"
                 "%PDF-1.4\n--b--\n");
    // No S after "2,", so this one is listed as unread.
    writeMessage(maildir / "cur" / "1700000002.B.gallery:2,",
                 "From: Bob <bob@example.org>\nTo: me@example.org\nSubject: Lunch on Friday?\n"
                 "Date: Tue, 02 Jan 2024 12:30:00 +0000\n\nShall we meet at noon?\n");
    // A message in new has not been taken up by a mail reader yet, and its name has no flags part.
    writeMessage(maildir / "new" / "1700000003.C.gallery",
                 "From: Carol <carol@example.org>\nTo: me@example.org\nSubject: New key-file policy\n"
                 "Date: Wed, 03 Jan 2024 09:15:00 +0000\n\nPlease read the attached policy.\n");
    return maildir;
}

MailSession& session()
{
    // One session serves all entries and is made on the first call. It is never deleted, so it
    // lives as long as the program does.
    static MailSession* s = [] {
        // Static, because the folder is removed when this object is destroyed: as a plain local it
        // would be gone before the session had used it.
        static QTemporaryDir state;
        // Settings, the runtime folder and the mail all live in the temporary folder.
        ::setenv("ZENTROX_USER_DIR", (state.path() + QStringLiteral("/user")).toLocal8Bit().constData(), 1);
        ::setenv("ZENTROX_RUNTIME_DIR", (state.path() + QStringLiteral("/run")).toLocal8Bit().constData(), 1);
        // The two variables above are set before the session is built, so that it starts with the
        // temporary folders in place.
        MailHostSettings settings;
        settings.maildir = sampleMaildir(state.path().toStdString());
        settings.identity = "Me <me@example.org>";
        // None of the gallery's entries sends a message, so this is only a setting here.
        settings.sendmail = "/usr/sbin/sendmail";
        return new MailSession(settings);
    }();
    return *s;
}

om::ComPtr<om::_MailItem> storedItem(const char* unique)
{
    // The id is made of the folder and the file name's part before ":2,". The lookup's result is
    // dropped, so the caller has to pass a name that sampleMaildir() wrote.
    om::ComPtr<om::_MailItem> item;
    (void)session().app().GetItemFromID(zxp::platform::toUtf16Lossy(hexFromBin(entryIdBytes("Inbox", unique))),
                                        item.put());
    return item;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxpmailgallery", "usage: zxpmailgallery [--out FOLDER] [--list] [NAME...]\n"
                          "  Renders the mail windows to PNG files in FOLDER (default: screenshots), on Qt's\n"
                          "  offscreen platform when there is no display; --list names them.\n"};
    // Help and version are answered before a window system is needed or a temporary folder is
    // made.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // Widgets can't be built before the application is up, so the entries follow this check.
    if (!zxp::ui::startWindows(argc, argv, zxp::ui::Headless::Offscreen))
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    // Each entry is a function, and session() is first called inside one, so the sample mail is
    // written only when a window is really built.
    std::vector<zxp::ui::GalleryEntry> entries = {
        {QStringLiteral("mail-main"),
         [] {
             auto main = std::make_unique<MainWindow>(session());
             // The returned unique_ptr owns the window. Were it also to delete itself on close, it
             // would be destroyed twice.
             main->setAttribute(Qt::WA_DeleteOnClose, false);
             // Selecting the first message fills the reading pane for the picture.
             main->select(hexFromBin(entryIdBytes("Inbox", "1700000001.A.gallery")));
             return std::unique_ptr<QWidget>(main.release());
         }},
        {QStringLiteral("mail-read"),
         [] {
             auto item = storedItem("1700000001.A.gallery");
             ReadWindow* read = ReadWindow::open(session(), item.get());
             // open() gives a window that deletes itself when it closes; that is switched off
             // because the unique_ptr takes it over.
             read->setAttribute(Qt::WA_DeleteOnClose, false);
             return std::unique_ptr<QWidget>(read);
         }},
        {QStringLiteral("mail-compose"),
         [] {
             om::ComPtr<om::_MailItem> item;
             (void)session().app().CreateMailItem(item.put());
             (void)item->put_To(u"Ann Example <ann@example.org>");
             (void)item->put_Subject(u"Re: Quarterly report");
             (void)item->put_Body(u"Thank you, Ann.\r\n\r\nThe figures look good.\r\n");
             ComposeWindow* compose = ComposeWindow::open(session(), item.get());
             // Ownership passes to the unique_ptr here too, so the window must not delete itself.
             compose->setAttribute(Qt::WA_DeleteOnClose, false);
             return std::unique_ptr<QWidget>(compose);
         }},
        {QStringLiteral("mail-options"),
         [] {
             auto sheet = std::make_unique<OptionsSheet>(session(), nullptr);
             // The sheet is created but not run, as running it would block in a modal loop and
             // never return the widget.
             sheet->Create();
             return std::unique_ptr<QWidget>(sheet.release());
         }},
    };
    return zxp::ui::finishProgram(zxp::ui::runGallery(entries, QApplication::arguments()));
}
