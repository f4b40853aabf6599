// File → Print in a read window of a message with the extension loaded from its library, as the
// mail window runs it: a message its sender kept to the viewer is only printed when the reader
// insists, an encrypted one is printed decrypted only with the key-file logged in and the reader's
// yes (on the printer the reader picks), and otherwise only as it is, encrypted.
#include "HostedWindow.h"

#include "mail/exchange/core/ExchResources.h"
#include "mail/host/MaildirName.h"
#include "mail/window/ReadWindow.h"
#include "ui/DialogTesting.h"
#include "ui/UiConstants.h"

#include <QFileInfo>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace ext = zxp::mail::exchext;

namespace {

class PrintTest : public HostedWindowTest
{
protected:
    struct Printed
    {
        std::vector<QString> asked; // the questions, in order
        bool printDialog = false;   // a printer was asked for
        QString paper;              // what reached the printer (a PDF file read back)
    };

    // Prints the stored message `unique` from its read window, answering the extension's question
    // with `answer` and the print dialog with a PDF file.
    Printed print(const char* unique, int answer)
    {
        Printed out;
        const fs::path pdf = dir() / "paper.pdf";
        fs::remove(pdf);
        mail::om::ComPtr<mail::om::_MailItem> item;
        EXPECT_EQ(session->app().GetItemFromID(
                      zxp::platform::toUtf16Lossy(mail::hexFromBin(mail::entryIdBytes("Inbox", unique))), item.put()),
                  mail::S_OK);
        const QPointer<mail::window::ReadWindow> read = mail::window::ReadWindow::open(*session, item.get());
        EXPECT_FALSE(read.isNull());
        if (read.isNull())
            return out;
        // The extension's question is a box of its own library's kit, answered as a person clicks;
        // the print dialog, when one follows, is given a PDF file.
        auto printDialog = [&out, pdf](QWidget* modal) {
            auto* dialog = qobject_cast<QPrintDialog*>(modal);
            if (dialog == nullptr)
                return;
            out.printDialog = true;
            dialog->printer()->setOutputFormat(QPrinter::PdfFormat);
            dialog->printer()->setOutputFileName(QString::fromStdString(pdf.string()));
            dialog->done(QDialog::Accepted); // the choice stands as set, past the dialog's own fields
        };
        zxp::ui::testing::whenModal(
            [&](QWidget* box) {
                QString shown;
                for (const QLabel* label : box->findChildren<QLabel*>())
                    shown += label->text();
                out.asked.push_back(shown);
                zxp::ui::testing::whenModal(printDialog, {}, 3000);
                (void)zxp::ui::testing::clickControl(box, answer);
            },
            {}, 20000);
        read->command(ext::EECMDID_FilePrint);
        QTest::qWait(3500); // a print dialog that was not asked for has had its time to come
        if (fs::exists(pdf)) {
            QProcess text;
            text.start(QStringLiteral("pdftotext"), {QString::fromStdString(pdf.string()), QStringLiteral("-")});
            if (text.waitForFinished(30000))
                out.paper = QString::fromUtf8(text.readAllStandardOutput());
        }
        read->close();
        delete read.data();
        return out;
    }
};

QString text(std::uint32_t id)
{
    const std::u16string t = LoadTextW(id);
    return QString::fromStdU16String(t);
}

TEST_F(PrintTest, EncryptedMessagesArePrintedDecryptedOnlyWhenAllowed)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/pdftotext")))
        GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
    writeAll(dir() / "Maildir" / "cur" / "1700000001.A.host:2,S",
             "From: ann@example.org\nTo: me@example.org\nSubject: Code\n\n" +
                 libEncrypt("The vault code is 4711", nullptr, 0) + "\n");
    writeAll(dir() / "Maildir" / "cur" / "1700000002.B.host:2,S",
             "From: ann@example.org\nTo: me@example.org\nSubject: Viewer only\n\n" +
                 libEncrypt("The vault code is 4711", nullptr, ZXPMAF_MSG_FORCE_VIEWER) + "\n");
    struct Case
    {
        const char* what;
        const char* unique;
        bool loggedIn;
        int answer;
        std::uint32_t question;
        bool printed;
        bool decrypted;
    };
    const Case cases[] = {
        {"decrypted copy", "1700000001.A.host", true, zxp::ui::IDYES, str::PrintDecrypted, true, true},
        {"declined: printed as it is", "1700000001.A.host", true, zxp::ui::IDNO, str::PrintDecrypted, true, false},
        {"no key-file: not printed", "1700000001.A.host", false, zxp::ui::IDNO, str::PrintEncryptedOnly, false, false},
        {"no key-file: encrypted", "1700000001.A.host", false, zxp::ui::IDYES, str::PrintEncryptedOnly, true, false},
        {"viewer only: not printed", "1700000002.B.host", true, zxp::ui::IDNO, str::PrintNeedsViewer, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.loggedIn) {
            ASSERT_EQ(Zxp_Logout(s_serial), 0u);
        }
        const Printed p = print(c.unique, c.answer);
        if (!c.loggedIn) {
            ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())),
                      0u);
        }
        ASSERT_EQ(p.asked.size(), 1u);
        EXPECT_TRUE(p.asked[0].simplified().contains(text(c.question).left(40).simplified()))
            << p.asked[0].toStdString();
        EXPECT_EQ(p.printDialog, c.printed);
        EXPECT_EQ(!p.paper.isEmpty(), c.printed) << p.paper.toStdString();
        EXPECT_EQ(p.paper.contains(QStringLiteral("4711")), c.decrypted) << p.paper.toStdString();
        if (c.printed && !c.decrypted) {
            EXPECT_TRUE(p.paper.contains(QStringLiteral("ZXP BEGIN MSG"))) << p.paper.toStdString();
        }
    }
}

} // namespace
