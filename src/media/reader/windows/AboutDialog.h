#pragma once
// The About box: the rights notice and version fading in, the maker's web address turning into a
// live link a second later, and the state of the WebDAV client's file size limit and proxy
// detection, each with a link to its warning.
#include <QString>

#include "media/reader/app/ClientSettings.h"
#include "media/reader/windows/ThemedDialog.h"

namespace zxp::roam {

class StaticFader;

inline constexpr int kAboutFadeTimer = 1;
inline constexpr int kAboutLinkTimer = 2;
inline constexpr int kAboutHostTimer = 3;

// "Version 1.2.3 Build 4" from the program's record, or "Failed to get version".
QString ReaderVersionText(bool known, unsigned major, unsigned minor, unsigned build, unsigned revision);

class AboutDialog : public ThemedDialog
{
public:
    AboutDialog(WebDavClientSettings& client, QString versionText, QWidget* owner = nullptr);

    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCommand(int id, ui::Notification code) override;

    StaticFader* VersionFader() const { return m_version; }

private:
    void showProxyHint();

    WebDavClientSettings& m_client;
    QString m_versionText;
    StaticFader* m_version = nullptr;
    StaticFader* m_host = nullptr;
    bool m_proxyShown = false;
    bool m_sizeLinkShown = false;
};

} // namespace zxp::roam
