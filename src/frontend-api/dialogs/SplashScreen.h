#pragma once
// The splash screen: a borderless, topmost picture with the version and the legal notice over it,
// shown for a given time when the front-end starts and closed early by a click or a key.
#include <QEventLoop>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>

namespace zxp::feapi::dialogs {

// Where a picture of `image` size goes in a `client` area: centred at its own size, or scaled down
// with its proportions kept when the area is smaller in either direction.
QRect fitSplashPicture(QSize image, QSize client);

class SplashScreen : public QWidget
{
public:
    explicit SplashScreen(QWidget* owner = nullptr);
    ~SplashScreen() override;

    // Shows the splash and keeps it up for `milliseconds` (or until a click or a key), in a loop
    // of its own; returns when it has closed.
    void run(int milliseconds);
    // Places, sizes and shows the window without waiting; once (run() after it shows nothing anew).
    void present();
    void closeSplash();
    bool closed() const { return m_closed; }
    std::uint32_t pictureId() const { return m_pictureId; }
    const QString& versionText() const { return m_version; }
    // "Version: " and the version, as painted near the picture's top.
    QString versionLine() const;

    // The layout of the painted texts inside `area` (the picture less its margin): the notice
    // line at the bottom, and the legal text above it at the largest font size (from the one
    // given, which is changed) with which the wrapped text fits below the picture's middle.
    static constexpr int kTextMargin = 10;
    static QRect noticeRect(const QRect& area, const QFont& font);
    static QRect legalRect(const QRect& area, const QRect& notice, QFont& font);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_version;
    QImage m_picture;
    std::uint32_t m_pictureId = 0;
    int m_timer = 0;
    bool m_closed = false;
    bool m_presented = false;
    QEventLoop* m_loop = nullptr;
};

} // namespace zxp::feapi::dialogs
