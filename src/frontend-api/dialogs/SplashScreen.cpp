#include "frontend-api/dialogs/SplashScreen.h"

#include "frontend-api/Library.h"
#include "frontend-api/Resources.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/AboutBox.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/DialogTexts.h"
#include "frontend-api/dialogs/WindowFade.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

namespace zxp::feapi::dialogs {

QRect fitSplashPicture(QSize image, QSize client)
{
    if (image.isEmpty() || client.isEmpty())
        return {};
    QSize size = image;
    if (client.width() < image.width() || client.height() < image.height()) {
        size = QSize(client.width(), image.height() * client.width() / image.width());
        if (size.height() > client.height())
            size = QSize(image.width() * client.height() / image.height(), client.height());
    }
    return QRect(QPoint((client.width() - size.width()) / 2, (client.height() - size.height()) / 2), size);
}

SplashScreen::SplashScreen(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::StrongFocus);
    bool prerelease = false;
    m_version = ui::qs(formatVersionText(prerelease));
    m_pictureId = productPictureId(prerelease);
    QByteArray block;
    if (!loadAssetPng(m_pictureId, block, m_picture))
        m_picture = QImage();
    // The window is the picture: everything painted on it is placed inside the picture. Without
    // one the window has no size and nothing is drawn; the call still lasts its time.
    if (!m_picture.isNull())
        resize(m_picture.size());
}

SplashScreen::~SplashScreen()
{
    qApp->removeEventFilter(this);
}

void SplashScreen::present()
{
    // The export presents the splash before it starts the deployment client and then runs it:
    // a second fade would blank the picture the user already sees.
    if (m_presented)
        return;
    m_presented = true;
    // A key anywhere in the program closes the splash while it is up, as a click on it does.
    qApp->installEventFilter(this);
    const QSize size = m_picture.size();
    if (size.isEmpty())
        return;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2);
    }
    resize(size);
    fadeIn(this, kFadeInMs, false);
}

void SplashScreen::run(int milliseconds)
{
    present();
    if (m_closed)
        return;
    m_timer = startTimer(std::max(0, milliseconds));
    QEventLoop loop;
    m_loop = &loop;
    if (!m_closed)
        loop.exec();
    m_loop = nullptr;
}

void SplashScreen::closeSplash()
{
    if (m_timer != 0) {
        killTimer(m_timer);
        m_timer = 0;
    }
    qApp->removeEventFilter(this);
    if (m_closed)
        return;
    m_closed = true;
    fadeOut(this, kFadeOutMs);
    if (m_loop != nullptr)
        m_loop->quit();
}

void SplashScreen::timerEvent(QTimerEvent*)
{
    closeSplash();
}

void SplashScreen::mousePressEvent(QMouseEvent*)
{
    closeSplash();
}

void SplashScreen::keyPressEvent(QKeyEvent*)
{
    closeSplash();
}

bool SplashScreen::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        closeSplash();
        return true;
    }
    return false;
}

void SplashScreen::paintEvent(QPaintEvent*)
{
    const QRect target = fitSplashPicture(m_picture.size(), size());
    if (target.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Around the picture the window is plain white.
    QRegion outside = QRegion(rect()).subtracted(target);
    p.setClipRegion(outside);
    p.fillRect(rect(), Qt::white);
    p.setClipping(false);
    p.drawImage(target, m_picture);
    // The texts sit inside the picture, a margin from its
    // edges: the version near the top, the notice line at the bottom and the legal text, wrapped to
    // the picture's width, just above it; the font shrinks until the legal text fits.
    const QRect area = target.adjusted(kTextMargin, kTextMargin, -kTextMargin, -kTextMargin);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(12);
    p.setFont(font);
    p.setPen(QColor(0xA4, 0xA4, 0xA4));
    p.drawText(QRect(area.left(), area.top() + 35, area.width(), QFontMetrics(font).height()),
               Qt::AlignLeft | Qt::AlignTop, versionLine());
    const QRect notice = noticeRect(area, font);
    const QRect legal = legalRect(area, notice, font);
    p.setFont(font);
    p.setPen(QColor(255, 255, 255, 0x7F));
    p.drawText(legal, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, legalNotice());
    p.drawText(notice, Qt::AlignLeft | Qt::AlignTop, ui::qs(kDialogTexts.string(txt::NoticeLine)));
}

QString SplashScreen::versionLine() const
{
    return ui::qs(kDialogTexts.string(txt::VersionLabel)) + QLatin1Char(' ') + m_version;
}

QRect SplashScreen::noticeRect(const QRect& area, const QFont& font)
{
    const int h = QFontMetrics(font).height();
    return {area.left(), area.bottom() + 1 - h, area.width(), h};
}

QRect SplashScreen::legalRect(const QRect& area, const QRect& notice, QFont& font)
{
    // Below the picture's middle, where the product name is drawn, and above the notice line.
    const int top = area.top() + area.height() * 3 / 5;
    for (int px = font.pixelSize(); px >= 7; --px) {
        font.setPixelSize(px);
        const QFontMetrics fm(font);
        const int room = notice.top() - fm.height() / 2 - top;
        const QRect needed = fm.boundingRect(QRect(0, 0, area.width(), 100000), Qt::TextWordWrap, legalNotice());
        if (needed.height() <= room || px == 7)
            return {area.left(), notice.top() - fm.height() / 2 - needed.height(), area.width(), needed.height()};
    }
    return {};
}

} // namespace zxp::feapi::dialogs

using namespace zxp::feapi;

extern "C" {

std::uint32_t ZxpFEApi_ShowSplashScreen(WindowHandle owner, std::uint32_t /*serial*/, std::uint32_t milliseconds)
{
    startupLog(false, u"ZxpFEApi_ShowSplashScreen() In.\n");
    try {
        Library::instance();
        dialogs::SplashScreen splash(zxp::ui::widgetFromHandle(owner));
        splash.present();
        if (ZxpFEApi_IsEnterpriseClient()) {
            startupLog(false, u"ZxpFEApi_ShowSplashScreen() Running Deployment Client.\n");
            (void)ZxpFEAPI_LaunchZxpLoy();
        }
        splash.run(static_cast<int>(std::min<std::uint32_t>(milliseconds, 0x7FFFFFFF)));
    } catch (...) {
    }
    startupLog(false, u"ZxpFEApi_ShowSplashScreen() Out.\n");
    return 0;
}

} // extern "C"
