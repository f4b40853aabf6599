/*
 * Builds the About window and runs its timed entrance. OnInitDialog fills the controls with both
 * faders hidden, then starts a chain of three timers, each step in OnTimer starting the next. The
 * last two swap the faded web address for a clickable link at the same place. The size limit and
 * proxy state come from the shared client settings; OnCommand opens the matching warning as a
 * modal child and afterwards puts the links back from m_sizeLinkShown and m_proxyShown.
 */
#include "media/reader/windows/AboutDialog.h"

#include "media/reader/app/SizeText.h"
#include "media/reader/controls/StaticFader.h"
#include "media/reader/windows/ClientWarnings.h"
#include "media/reader/windows/ReaderTexts.h"
#include "platform/process/Process.h"

namespace zxp::roam {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::IDOK;
namespace flag = ui::ControlFlag;

constexpr int kNotice = 1004;
constexpr int kWebLink = 1024;
constexpr int kWebHost = 1025;
constexpr int kSizeText = 1022;
constexpr int kPerformance = 1028;
constexpr int kProxyLink = 1029;
constexpr int kSizeLink = 1030;

// The web host placeholder and the web link have the same rectangle on purpose: the fader shows
// the address first and the link, hidden at the start, takes its place. Moving one means moving
// the other.
constexpr Control kControls[] = {
    {.id = kNotice, .kind = ControlKind::Placeholder, .rect = {10, 10, 230, 46}},
    {.id = kWebHost, .kind = ControlKind::Placeholder, .rect = {10, 60, 230, 12}},
    {.id = kWebLink, .kind = ControlKind::Hyperlink, .rect = {10, 60, 230, 12}, .flags = flag::Hidden},
    {.id = kSizeText, .kind = ControlKind::Static, .rect = {10, 80, 170, 10}},
    {.id = kSizeLink, .kind = ControlKind::Hyperlink, .rect = {182, 80, 58, 10}},
    {.id = kPerformance, .kind = ControlKind::Static, .rect = {10, 92, 170, 10}},
    {.id = kProxyLink, .kind = ControlKind::Hyperlink, .rect = {182, 92, 58, 10}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {190, 108, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 100, .size = {250, 130}, .controls = kControls, .style = ui::DialogStyle::Popup};

} // namespace

QString ReaderVersionText(bool known, unsigned major, unsigned minor, unsigned build, unsigned revision)
{
    if (!known)
        return ReaderString(109);
    return ReaderFormat(108, {major, minor, build, revision});
}

AboutDialog::AboutDialog(WebDavClientSettings& client, QString versionText, QWidget* owner)
    : ThemedDialog(kTemplate, owner), m_client(client), m_versionText(std::move(versionText))
{}

bool AboutDialog::OnInitDialog()
{
    SetFade(true, true);
    ThemedDialog::OnInitDialog();
    m_version = new StaticFader(this);
    replaceControl(kNotice, m_version);
    m_host = new StaticFader(this);
    replaceControl(kWebHost, m_host);
    // Both faders stay hidden until the first timer fires, so nothing of them is seen before the
    // fade begins.
    for (StaticFader* fader : {m_version, m_host}) {
        fader->SetFadeColours(BrandColour(brand::kSecondText), BrandColour(brand::kText));
        fader->SetTextFlags(Qt::AlignHCenter | Qt::TextWordWrap);
        fader->setFont(BigFont());
        fader->hide();
    }
    m_version->SetFadeText(QString::fromUtf16(brand::kNoticeLine) + QStringLiteral("\n\n") + m_versionText);
    m_host->SetFadeText(QString::fromUtf16(brand::kWebHost));
    setItemText(kPerformance, ReaderString(142));
    setItemText(IDOK, ReaderString(149));
    SetControlFont(0, IDOK);
    SetControlFont(1, kWebLink);
    setItemText(kWebLink, QString::fromUtf16(brand::kWebHost));
    showItem(kWebLink, false);
    const std::uint32_t limit = m_client.FileSizeLimit();
    // Kept as a member because OnCommand hides the link while a warning is open and needs to know
    // whether to bring it back. Without a limit there is nothing to warn about, so the link stays
    // hidden.
    m_sizeLinkShown = limit != kNoFileSizeLimit;
    if (m_sizeLinkShown) {
        const QString size = QString::fromStdString(FormatSize(limit));
        setItemText(kSizeText, ReaderFormat(110, {size.toStdU16String()}));
        setItemText(kSizeLink, ReaderString(141));
    } else {
        setItemText(kSizeText, ReaderString(111));
    }
    showItem(kSizeLink, m_sizeLinkShown);
    showProxyHint();
    // The entrance takes about 1350 ms from here: 300 until the fades start, 1000 more until the
    // link appears, and 50 more until the faded host is hidden.
    SetTimer(kAboutFadeTimer, 300);
    return true;
}

// Reads the detection state afresh on each call, so it serves both the first display and the
// return from the proxy warning, whose Change button may have switched detection off.
void AboutDialog::showProxyHint()
{
    m_proxyShown = m_client.ProxyDetectionOn();
    setItemText(kProxyLink, ReaderString(141));
    showItem(kProxyLink, m_proxyShown);
    showItem(kPerformance, m_proxyShown);
}

// Each step kills its own timer before starting the next, so the sequence runs through once.
void AboutDialog::OnTimer(int id)
{
    ThemedDialog::OnTimer(id);
    switch (id) {
    case kAboutFadeTimer:
        KillTimer(kAboutFadeTimer);
        m_version->Fade(true, 100);
        m_host->Fade(true, 100);
        SetTimer(kAboutLinkTimer, 1000);
        return;
    case kAboutLinkTimer:
        KillTimer(kAboutLinkTimer);
        // The link is shown 50 ms before the fader under it is hidden; the overlap keeps the
        // address from blinking out between the two.
        showItem(kWebLink, true);
        SetTimer(kAboutHostTimer, 50);
        return;
    case kAboutHostTimer:
        KillTimer(kAboutHostTimer);
        m_host->hide();
        return;
    default:
        return;
    }
}

void AboutDialog::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked && (id == kProxyLink || id == kSizeLink)) {
        // OK and both links are out of reach while the warning is up, so this window can't be
        // dismissed or open a second warning beneath it.
        enableItem(IDOK, false);
        showItem(kProxyLink, false);
        showItem(kSizeLink, false);
        if (id == kProxyLink) {
            ClientWarningDialog warning(ClientWarningDialog::Kind::Proxy, m_client, false, true, true, this);
            warning.DoModal();
            showProxyHint();
        } else {
            ClientWarningDialog warning(ClientWarningDialog::Kind::SizeLimit, m_client, true, true, true, this);
            warning.DoModal();
            // The size warning doesn't touch proxy detection, so the remembered state is enough
            // here.
            showItem(kProxyLink, m_proxyShown);
        }
        showItem(kSizeLink, m_sizeLinkShown);
        enableItem(IDOK, true);
        return;
    }
    if (id == kWebLink && code == ui::Notification::Clicked) {
        (void)platform::openAddress(std::u16string_view(brand::kWebAddress));
        return;
    }
    ThemedDialog::OnCommand(id, code);
}

} // namespace zxp::roam
