/*
 * Renders a message's HTML in a QTextBrowser and takes both ways out of it, link clicks and
 * resource loads, into its own hands.
 */
#include "mail/window/SafeHtmlView.h"

#include "platform/process/Process.h"

#include <QImage>
#include <QTextDocument>

namespace zxp::mail::window {

SafeHtmlView::SafeHtmlView(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        // openAddress passes on http, https and mailto addresses only.
        (void)zxp::platform::openAddress(url.toString(QUrl::FullyEncoded).toStdString());
    });
}

QVariant SafeHtmlView::loadResource(int type, const QUrl& url)
{
    // For cid:logo@x the lookup gets "logo@x". Other resources, missing parts and bytes that don't
    // decode as an image count as refused.
    if (type == QTextDocument::ImageResource && url.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) == 0 &&
        m_lookup) {
        const QByteArray bytes = m_lookup(url.path());
        QImage image;
        if (!bytes.isEmpty() && image.loadFromData(bytes))
            return image;
    }
    ++m_refused;
    return {};
}

} // namespace zxp::mail::window
