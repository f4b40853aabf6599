/*
 * Converts line ends between Qt's text and CR LF text.
 */
#include "mail/window/Editors.h"

namespace zxp::mail::window {

std::u16string toCrLf(const QString& text)
{
    QString out = text;
    out.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    // Existing pairs are folded to LF first; otherwise the next step would turn "\r\n" into
    // "\r\r\n".
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return {reinterpret_cast<const char16_t*>(out.utf16()), static_cast<std::size_t>(out.size())};
}

QString fromCrLf(std::u16string_view text)
{
    QString in = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    in.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return in;
}

} // namespace zxp::mail::window
