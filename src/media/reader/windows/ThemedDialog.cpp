/*
 * Carries a reader window from creation to its end. OnInitDialog styles it, picks the starting
 * opacity and queues OnPostInit, which shows it and starts the timer that raises m_alpha to 255;
 * the default OK and Cancel both leave through EndThemed, which lowers the opacity before ending
 * the dialog. A vanished drive takes the Cancel route, whether it goes while the window is open or
 * went before. ReaderFadeAvailable decides both the fading and the rounded mask, so tests can
 * force either behaviour.
 */
#include "media/reader/windows/ThemedDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QThread>

#include "media/reader/windows/DriveWatch.h"
#include "media/reader/windows/ReaderTexts.h"

namespace zxp::roam {

namespace {

std::optional<bool> g_fadeForced;

QString colour(std::uint32_t bgr)
{
    return BrandColour(bgr).name();
}

QString buttonStyle()
{
    using namespace brand;
    // The border colours run top, right, bottom, left: light, dark, dark, light makes a raised
    // button, and the pressed rule swaps the two to sink it.
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid; border-color: %3 %4 %4 %3;"
                          " padding: 3px 10px; }"
                          "QPushButton:pressed { border-color: %4 %3 %3 %4; }"
                          "QPushButton:focus { outline: 1px dotted %2; }"
                          "QPushButton:disabled { background: %5; color: %6; border-color: %7 %8 %8 %7; }"
                          "QLabel { color: %2; background: transparent; }"
                          "QCheckBox { color: %2; }")
        .arg(colour(kButtonFace), colour(kButtonText), colour(kButtonLight), colour(kButtonDark), colour(kDisabledFace),
             colour(kDisabledText), colour(kDisabledLight), colour(kDisabledDark));
}

} // namespace

bool ReaderFadeAvailable()
{
    if (g_fadeForced)
        return *g_fadeForced;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void SetReaderFadeForTesting(std::optional<bool> available)
{
    g_fadeForced = available;
}

ThemedDialog::ThemedDialog(const ui::DialogTemplate& t, QWidget* owner) : ui::Dialog(t, owner)
{
    m_title = QString::fromUtf16(brand::kWindowTitle);
    // With this as the context object the connection ends with the dialog. The flag is read when
    // the signal arrives, so SetCloseOnDriveGone still counts after construction.
    QObject::connect(&DriveWatch::Instance(), &DriveWatch::driveGone, this, [this] {
        if (windowExists() && m_closeOnDriveGone)
            post([this] { OnCancel(); });
    });
}

void ThemedDialog::SetTitle(const QString& title, int id)
{
    m_title = title;
    setCaption(title);
    if (id >= 0)
        setItemText(id, title);
}

bool ThemedDialog::SetControlFont(int kind, int id)
{
    if (kind != 0 && kind != 1)
        return false;
    // The fonts get their sizes in applyTheme, so this is useful only once OnInitDialog of this
    // class has run.
    setItemFont(id, kind == 0 ? m_normalFont : m_bigFont);
    return true;
}

void ThemedDialog::SetStaticAlignment(int id, Qt::Alignment alignment)
{
    if (auto* label = control<QLabel>(id))
        label->setAlignment(alignment);
}

void ThemedDialog::applyTheme()
{
    setWindowFlag(Qt::FramelessWindowHint, true);
    setAttribute(Qt::WA_TranslucentBackground, false);
    setStyleSheet(buttonStyle());
    m_normalFont = font();
    m_normalFont.setPixelSize(13);
    m_normalFont.setWeight(QFont::Medium);
    m_bigFont = m_normalFont;
    m_bigFont.setPixelSize(14);
}

bool ThemedDialog::OnInitDialog()
{
    applyTheme();
    setCaption(m_title);
    setWindowIcon(QApplication::windowIcon());
    // Starts transparent only when a fade will follow; without the timer nothing would raise the
    // opacity again and the window would stay invisible.
    m_alpha = m_fadeIn && ReaderFadeAvailable() ? 0 : 255;
    setWindowOpacity(m_alpha / 255.0);
    post([this] { OnPostInit(); });
    // The signal has already passed if the drive went before this window opened, so the state is
    // asked for once here.
    if (m_closeOnDriveGone && DriveWatch::Instance().Gone())
        post([this] { OnCancel(); });
    return true;
}

void ThemedDialog::OnPostInit()
{
    if (m_stayHidden)
        return;
    show();
    if (m_fadeIn && ReaderFadeAvailable())
        SetTimer(kFadeTimer, kFadeIntervalMs);
}

void ThemedDialog::OnTimer(int id)
{
    if (id != kFadeTimer)
        return;
    // From 0 in steps of 10 the 25th tick reaches 250 and the 26th is capped at 255, which takes
    // about 260 ms.
    m_alpha = std::min(255, m_alpha + kFadeStep);
    setWindowOpacity(m_alpha / 255.0);
    if (m_alpha >= 255)
        KillTimer(kFadeTimer);
}

void ThemedDialog::EndThemed(int result)
{
    // The loop below processes events, so a fade-in timer left running would raise the opacity
    // again in the middle of the fade-out.
    KillTimer(kFadeTimer);
    if (m_fadeOut && isVisible() && ReaderFadeAvailable()) {
        // Runs 26 steps, from 255 down to 5, and holds the caller for about 260 ms. User input is
        // left out of the event processing, so a second click cannot close the dialog again
        // meanwhile.
        for (int alpha = 255; alpha > 0; alpha -= kFadeStep) {
            setWindowOpacity(alpha / 255.0);
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            QThread::msleep(kFadeIntervalMs);
        }
        m_alpha = 0;
    }
    EndDialog(result);
}

void ThemedDialog::showEvent(QShowEvent* event)
{
    ui::Dialog::showEvent(event);
    // Links stay readable on the dark background: the style sheet decides the labels' palettes, so
    // the colour goes into the link's own markup.
    static const QString plain = QStringLiteral("<a href=\"#\">");
    static const QString light = QStringLiteral("<a href=\"#\" style=\"color:#9cc8ff\">");
    for (auto* label : findChildren<QLabel*>()) {
        // The replaced text no longer starts with the plain markup, so showing the window again
        // does not add the colour twice.
        if ((label->textInteractionFlags() & Qt::LinksAccessibleByMouse) && label->text().startsWith(plain))
            label->setText(light + label->text().mid(plain.size()));
    }
}

void ThemedDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0x2B, 0x3A, 0x55));
    gradient.setColorAt(1, QColor(0x0C, 0x12, 0x1E));
    painter.fillRect(rect(), gradient);
}

void ThemedDialog::resizeEvent(QResizeEvent* event)
{
    ui::Dialog::resizeEvent(event);
    // Platforms without window shapes (offscreen) draw the plain rectangle.
    if (!ReaderFadeAvailable())
        return;
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 7.5, 7.5);
    // The mask follows the window's size, so it has to be rebuilt on each resize.
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

void ThemedDialog::mousePressEvent(QMouseEvent* event)
{
    if (m_drag && event->button() == Qt::LeftButton)
        m_dragFrom = event->globalPosition().toPoint() - frameGeometry().topLeft();
    ui::Dialog::mousePressEvent(event);
}

void ThemedDialog::mouseMoveEvent(QMouseEvent* event)
{
    // m_dragFrom, the grab point relative to the window's corner, keeps its value after the
    // release; the button test is what ends the drag.
    if (m_dragFrom && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - *m_dragFrom);
    ui::Dialog::mouseMoveEvent(event);
}

} // namespace zxp::roam
