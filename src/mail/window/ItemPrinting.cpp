/*
 * Prints a mail item by building a temporary document of header lines and body and sending it to a
 * printer. installItemPrinter hooks printItem into the application, which then calls it for each
 * print request.
 */
#include "mail/window/ItemPrinting.h"

#include <QPrinter>
#include <QTextCursor>
#include <QTextDocument>

namespace zxp::mail::window {

namespace {

QString qs(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A mail body is sender-controlled: images, style sheets and anything else it names stay unloaded.
class PrintDocument final : public QTextDocument
{
protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

} // namespace

HRESULT printItem(om::_MailItem& item, QPrinter& printer)
{
    // Native output needs a printer name, other formats an output file name; without it nothing is
    // laid out.
    if (!printer.isValid() || (printer.outputFormat() == QPrinter::NativeFormat ? printer.printerName().isEmpty()
                                                                                : printer.outputFileName().isEmpty()))
        return MAPI_E_NO_SUPPORT;
    PrintDocument document;
    QTextCursor cursor(&document);
    QString from = qs(item.SenderName());
    const QString address = qs(item.SenderEmailAddress());
    // Name N with address A prints as N <A>; a missing name, or one equal to the address, prints
    // the address once.
    if (!address.isEmpty() && address != from)
        from = from.isEmpty() ? address : from + QStringLiteral(" <") + address + QLatin1Char('>');
    const std::pair<const char*, QString> headers[] = {
        {"From", from}, {"To", qs(item.To())}, {"Cc", qs(item.CC())}, {"Subject", qs(item.Subject())}};
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    for (const auto& [name, value] : headers) {
        // A header without a value gets no line, so a message without Cc shows no empty "Cc:".
        if (value.isEmpty())
            continue;
        cursor.insertText(QString::fromLatin1(name) + QStringLiteral(": "), bold);
        cursor.insertText(value + QLatin1Char('\n'), QTextCharFormat());
    }
    cursor.insertText(QStringLiteral("\n"));
    if (item.BodyFormat() == om::olFormatHTML)
        cursor.insertHtml(qs(item.HTMLBody()));
    else
        cursor.insertText(qs(item.Body()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    document.print(&printer);
    document.clear();
    return S_OK;
}

void installItemPrinter(om::HostApplication& app, QPrinter* printer)
{
    app.setItemPrinter([printer](om::_MailItem& item) {
        if (printer != nullptr)
            return printItem(item, *printer);
        // Made anew for each print, so it picks up the desktop's default printer of that moment;
        // with none, printItem answers MAPI_E_NO_SUPPORT.
        QPrinter system;
        return printItem(item, system);
    });
}

} // namespace zxp::mail::window
