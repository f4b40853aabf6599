#pragma once
// The activity pop-up the enterprise client shows while it talks to its server: a frameless
// window at the bottom right of the screen, above other windows and never taking the focus, that
// fades in, waits, and fades out (AlertFade), opaque while the cursor is over it and hidden by a
// click. Its look is an exchangeable style (CAlertStyleWinamp: rounded corners, bitmap 153);
// CZXPAlert (dialog 129) adds the picture, the bold title, the coloured status line and the bar of
// blocks whose lit block sweeps back and forth.
//
// Where the windowing system cannot blend windows (the offscreen and minimal platforms) the
// pop-up shows and hides at the same moments without changing its opacity.
#include "enterprise/dialogs/AlertFade.h"
#include "ui/Dialog.h"

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

namespace zxp::enterprise::dialogs {

class CAlertStyle
{
public:
    virtual ~CAlertStyle() = default;
    // Runs on every paint of the window's face.
    virtual void Update(QWidget* window, QPainter& painter) = 0;
    // True when it painted the background.
    virtual bool PaintBackground(QWidget* window, QPainter& painter) = 0;
    virtual void PrepareWindow(QWidget* window) = 0;
};

// Corners rounded by 12 x 12 ellipses, bitmap 153 as the face (spread over the whole window).
class CAlertStyleWinamp : public CAlertStyle
{
public:
    static constexpr int kCornerEllipse = 12;

    void Update(QWidget* window, QPainter& painter) override;
    bool PaintBackground(QWidget* window, QPainter& painter) override;
    void PrepareWindow(QWidget* window) override;
    const QImage& background() const { return m_background; }

private:
    QImage m_background;
};

// The bar: `count` blocks, the one at `position` lit; each Step moves the lit block one place,
// turning at either end. It steps every 100 ms while it is on screen.
class CKnightRider : public QWidget
{
public:
    static constexpr int kStepMs = 100;

    explicit CKnightRider(QWidget* parent = nullptr);

    QColor litColour = QColor(0, 0, 0);
    QColor blockColour = QColor(0, 0, 0);
    int count = 10;
    int gap = 2;
    int step = 1;
    int position = 0;

    void Step();
    bool animating() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_timer;
};

class CAlertDialog : public ui::Dialog, public AlertFadeWindow
{
public:
    CAlertDialog(const ui::DialogTemplate& t, QWidget* parent);
    ~CAlertDialog() override;

    void ShowAlert(std::uint32_t fadeOutMs, std::uint32_t autoHideMs, std::uint8_t target, bool fade)
    {
        m_fade.ShowAlert(fadeOutMs, autoHideMs, target, fade);
    }
    void StartAutoHide(std::uint32_t delayMs) { m_fade.StartAutoHide(delayMs); }
    void HideAlert() { m_fade.HideAlert(); }
    // Sets and applies the alpha at once (the client's "alpha 0" before HideAlert).
    void SetAlpha(int alpha) { m_fade.SetAlpha(alpha); }
    virtual void OnStyleSet() {}
    const AlertFade& fade() const { return m_fade; }
    AlertFade& fade() { return m_fade; }

    // The drawing style; owned by the caller, which keeps it alive while the pop-up exists.
    CAlertStyle* style = nullptr;

    bool OnInitDialog() override;
    void OnTimer(int id) override;

    // AlertFadeWindow
    void setFadeTimer(int id, int milliseconds) override { SetTimer(id, milliseconds); }
    void killFadeTimer(int id) override { KillTimer(id); }
    bool fadeTimerRunning(int id) const override { return hasTimer(id); }
    void applyAlpha(int alpha) override;
    void placeWindow() override;
    void showWindow() override;
    void hideWindow() override { hide(); }
    bool cursorInside() const override;

    // Where placeWindow puts a window of this size on a screen with this available area.
    static QPoint popupPosition(const QRect& availableArea, const QSize& size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    AlertFade m_fade{*this};
};

class CZXPAlert : public CAlertDialog
{
public:
    enum : int
    {
        Picture = 1029,
        Title = 1004,
        Status = 1005,
        Bar = 1028,
    };
    static constexpr std::uint32_t kTemplateId = 129;
    static const QColor kWhite;
    static const QColor kFailed;    // red
    static const QColor kSucceeded; // green

    explicit CZXPAlert(QWidget* parent = nullptr);

    bool OnInitDialog() override;
    // The text colour of label 1004 or 1005.
    void SetLabelColour(int id, const QColor& colour);
    QColor labelColour(int id) const;
    CKnightRider* bar() const { return m_bar; }
    // The picture as drawn: bitmap 154 with its black pixels left out.
    const QImage& picture() const { return m_picture; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    CKnightRider* m_bar = nullptr;
    QImage m_picture;
};

} // namespace zxp::enterprise::dialogs
