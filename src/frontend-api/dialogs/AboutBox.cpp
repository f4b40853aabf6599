#include "frontend-api/dialogs/AboutBox.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Resources.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/DialogTexts.h"
#include "frontend-api/dialogs/ThemedControls.h"
#include "frontend-api/dialogs/WindowFade.h"
#include "platform/process/Process.h"
#include "ui/QtText.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

namespace zxp::feapi::dialogs {

using namespace ui;
using namespace AboutId;

namespace {

constexpr Control kControls[] = {
    {.id = VersionLabel,
     .kind = ControlKind::Static,
     .text = u"Version:",
     .rect = {7, 80, 70, 9},
     .flags = ControlFlag::Right | ControlFlag::Bold},
    {.id = Version, .kind = ControlKind::Static, .rect = {82, 80, 150, 9}},
    {.id = TypeLabel,
     .kind = ControlKind::Static,
     .text = u"Installation Type:",
     .rect = {7, 92, 70, 9},
     .flags = ControlFlag::Right | ControlFlag::Bold},
    {.id = Type, .kind = ControlKind::Static, .rect = {82, 92, 150, 9}},
    {.id = Website,
     .kind = ControlKind::Hyperlink,
     .text = u"Visit Website",
     .rect = {10, 178, 80, 10},
     .flags = ControlFlag::Hidden},
    {.id = CheckUpdates, .kind = ControlKind::Button, .text = u"Check for Updates...", .rect = {196, 176, 80, 14}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {280, 176, 50, 14}},
};
constexpr DialogTemplate kTemplate{
    .id = 153, .size = {336, 197}, .controls = kControls, .module = &kDialogTexts, .style = DialogStyle::Popup};

constexpr int kInfoBottomDlu = 103;
bool g_aboutOpen = false;

} // namespace

QImage blendIntoBackground(const QImage& picture, QSize fade)
{
    // The picture sits in the top-right corner over its own top-left colour: its left and bottom
    // edges fade out over `fade`, so no hard edge runs through the texts beside and below it.
    QImage out = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&out);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const int fw = std::min(fade.width(), out.width()), fh = std::min(fade.height(), out.height());
    QLinearGradient left(0, 0, fw, 0);
    left.setColorAt(0, QColor(0, 0, 0, 0));
    left.setColorAt(1, QColor(0, 0, 0, 255));
    p.fillRect(QRect(0, 0, fw, out.height()), left);
    QLinearGradient bottom(0, out.height() - fh, 0, out.height());
    bottom.setColorAt(0, QColor(0, 0, 0, 255));
    bottom.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRect(0, out.height() - fh, out.width(), fh), bottom);
    return out;
}

QString legalNotice()
{
    QString text = qs(kDialogTexts.string(txt::LegalFirst));
    for (std::uint32_t id = txt::LegalFirst + 1; id <= txt::LegalLast; ++id) {
        if (!text.endsWith(QLatin1Char(' ')))
            text += QLatin1Char(' ');
        text += qs(kDialogTexts.string(id));
    }
    return text;
}

std::uint32_t productPictureId(bool prerelease)
{
    return prerelease ? 236 : 232;
}

AboutDialog::AboutDialog(QWidget* owner) : Dialog(kTemplate, owner) {}

bool AboutDialog::OnInitDialog()
{
    // Drawn without a title bar, but the desktop still names the window (task bar, switcher).
    setCaption(qs(Library::instance().applicationTitle()));
    m_managed = ZxpFEApi_IsEnterpriseClient() != FALSE;
    for (int id : {VersionLabel, TypeLabel, Version, Type}) {
        ThemedStatic* label = themeStatic(*this, id);
        const bool isLabel = id == VersionLabel || id == TypeLabel;
        if (isLabel) {
            QFont bold = font();
            bold.setBold(true);
            label->setFont(bold);
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        }
        label->setTransparent(true);
        label->setTextColour(isLabel ? QColor(0xA4, 0xA4, 0xA4) : QColor(0xFF, 0xFF, 0xFF));
    }
    themeButton(*this, CheckUpdates);
    themeButton(*this, IDOK);
    const bool updatesAllowed =
        m_managed ? ZxpFEApi_IsUpdaterAllowed() != FALSE : ZxpFEApi_IsOfflineStandaloneMode() == FALSE;
    if (!updatesAllowed)
        showItem(CheckUpdates, false);

    bool prerelease = false;
    const QString version = qs(formatVersionText(prerelease));
    m_pictureId = productPictureId(prerelease);
    QByteArray block;
    if (loadAssetPng(m_pictureId, block, m_picture)) {
        m_background = QColor::fromRgba(m_picture.convertToFormat(QImage::Format_ARGB32).pixel(0, 0));
        m_picture = blendIntoBackground(m_picture, mapDialogRect({0, 0, 40, 40}).size());
    }
    // The system's link blue cannot be read on the dark picture: the link carries its own colour
    // (the style's link colour would win over the label's palette).
    if (auto* link = control<QLabel>(Website)) {
        link->setText(QStringLiteral("<a href=\"#\" style=\"color: %1\">%2</a>")
                          .arg(QColor(kLinkColour).name(), itemText(Website).toHtmlEscaped()));
    }

    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
    }
    m_legal = legalNotice();
    m_notice = qs(kDialogTexts.string(txt::NoticeLine));
    fitUpdateButton();
    setItemText(Type, qs(kDialogTexts.string(m_managed ? txt::ManagedClient : txt::UnmanagedClient)));
    if (version.isEmpty())
        showItem(Version, false);
    else
        setItemText(Version, version);
    // The box comes up fully transparent and stays so until its blend starts; the modal run shows
    // it at once, which would otherwise put it up whole for a moment before the blend.
    if (windowFadeAvailable())
        setWindowOpacity(0.0);
    postMessage(kFadeIn);
    return true;
}

void AboutDialog::fitUpdateButton()
{
    QWidget* update = item(CheckUpdates);
    QWidget* ok = item(IDOK);
    if (update == nullptr || ok == nullptr)
        return;
    const int needed = QFontMetrics(update->font()).horizontalAdvance(itemText(CheckUpdates)) + 8;
    if (needed < update->width()) {
        const int width = std::max(needed, ok->width());
        const int right = update->geometry().right();
        update->setGeometry(right - width + 1, update->y(), width, update->height());
    }
}

LRESULT AboutDialog::OnMessage(std::uint32_t message, WPARAM w, LPARAM l)
{
    if (message == kFadeIn) {
        m_fadedIn = true;
        // Blended in where it stands: hiding a running modal dialog would end it.
        fadeIn(this, kFadeInMs, true);
        showItem(Website, true);
        return 0;
    }
    return Dialog::OnMessage(message, w, l);
}

void AboutDialog::OnCommand(int id, Notification code)
{
    if (code == Notification::Clicked) {
        if (id == Website) {
            (void)platform::openAddress(kDialogTexts.string(txt::WebAddress));
        } else if (id == CheckUpdates) {
            // No look for a running updater here: a manual check is what the user asked for.
            (void)ZxpFEApi_RunUpdater(FALSE, FALSE, TRUE, FALSE);
            EndDialog(0);
            return;
        }
    }
    Dialog::OnCommand(id, code);
}

void AboutDialog::paintEvent(QPaintEvent*)
{
    // One painter over the whole window: picture, texts and the themed controls do not flicker.
    QPainter p(this);
    p.fillRect(rect(), m_background);
    if (!m_picture.isNull())
        p.drawImage(QPoint(width() - m_picture.width(), 0), m_picture);
    const int dpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
    const int h = noticeFontHeight(dpi);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(std::max(1, h));
    p.setFont(font);
    p.setPen(QColor(255, 255, 255, 0x7F));
    const QWidget* link = item(Website);
    const QWidget* ok = item(IDOK);
    if (link == nullptr || ok == nullptr)
        return;
    const int left = link->x() - 2;
    const int okTop = ok->y();
    p.drawText(QPoint(left, okTop - h - h / 2 + QFontMetrics(font).ascent()), m_notice);
    const int infoBottom = mapDialogRect({0, 0, 0, kInfoBottomDlu}).height();
    const QRect band(left, infoBottom + (okTop - infoBottom - 5 * h) / 2, width() - 2 * left, 5 * h);
    p.drawText(band, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, m_legal);
}

} // namespace zxp::feapi::dialogs

using namespace zxp::feapi;
using namespace zxp::feapi::dialogs;

extern "C" {

std::uint32_t ZxpFEApi_AboutBox(WindowHandle owner, std::uint32_t /*serial*/)
{
    if (g_aboutOpen)
        return code::AlreadyOpen;
    try {
        Library::instance();
        g_aboutOpen = true;
        AboutDialog dlg(zxp::ui::widgetFromHandle(owner));
        dlg.DoModal();
    } catch (...) {
    }
    g_aboutOpen = false;
    return 0;
}

} // extern "C"
