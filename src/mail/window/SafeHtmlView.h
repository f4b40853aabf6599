#pragma once
// A message's HTML shown without trusting it: nothing is fetched from the network or read from the
// file system (a tracking image or a file: reference loads nothing), only images of the message's
// own parts (cid: references the window resolves) are drawn, no script runs (the view has no
// script engine), and a clicked link opens only through the desktop's handler and only for http,
// https and mailto addresses.
#include <QTextBrowser>

#include <functional>

namespace zxp::mail::window {

class SafeHtmlView : public QTextBrowser
{
public:
    // The bytes of the message part a cid: reference names; empty when there is none.
    using PartLookup = std::function<QByteArray(const QString& contentId)>;

    explicit SafeHtmlView(QWidget* parent = nullptr);
    void setPartLookup(PartLookup lookup) { m_lookup = std::move(lookup); }
    // How many resources the document asked for and were refused (tests).
    int refused() const { return m_refused; }

protected:
    QVariant loadResource(int type, const QUrl& url) override;

private:
    PartLookup m_lookup;
    int m_refused = 0;
};

} // namespace zxp::mail::window
