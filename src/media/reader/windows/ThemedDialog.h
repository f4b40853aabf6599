#pragma once
// The look every reader window shares: frameless and dark with rounded corners, white text, flat
// buttons in the brand's colours (the desktop's compositor draws the shadow), a fade-in when it opens and a fade-out
// when it closes, dragged by any point of its body, and closed as by Cancel when the drive goes away. Where the
// windowing system cannot make windows translucent they simply show and hide.
#include <QFont>
#include <QPoint>

#include <optional>

#include "ui/Dialog.h"

namespace zxp::roam {

inline constexpr int kFadeTimer = 255;
inline constexpr int kFadeStep = 10;
inline constexpr int kFadeIntervalMs = 10;

bool ReaderFadeAvailable();
// Tests: force the answer (nullopt: the platform's again).
void SetReaderFadeForTesting(std::optional<bool> available);

class ThemedDialog : public ui::Dialog
{
public:
    explicit ThemedDialog(const ui::DialogTemplate& t, QWidget* owner = nullptr);

    void SetFade(bool in, bool out)
    {
        m_fadeIn = in;
        m_fadeOut = out;
    }
    void SetDragByBody(bool drag) { m_drag = drag; }
    void SetStayHidden(bool hidden) { m_stayHidden = hidden; }
    void SetCloseOnDriveGone(bool close) { m_closeOnDriveGone = close; }
    // The caption, also shown in the control `id` when there is one.
    void SetTitle(const QString& title, int id = -1);
    // kind 0: the normal font, 1: the big one.
    bool SetControlFont(int kind, int id);
    void SetStaticAlignment(int id, Qt::Alignment alignment);
    const QFont& NormalFont() const { return m_normalFont; }
    const QFont& BigFont() const { return m_bigFont; }
    int Opacity() const { return m_alpha; }

    bool OnInitDialog() override;
    // Runs once the window has been initialised and the event loop turns (shows and fades in).
    virtual void OnPostInit();
    void OnTimer(int id) override;
    void OnOK() override { EndThemed(ui::IDOK); }
    void OnCancel() override { EndThemed(ui::IDCANCEL); }

protected:
    // Fades out (when on) and ends the dialog with result.
    void EndThemed(int result);
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void applyTheme();

    QFont m_normalFont;
    QFont m_bigFont;
    QString m_title;
    bool m_fadeIn = true;
    bool m_fadeOut = true;
    bool m_drag = true;
    bool m_stayHidden = false;
    bool m_closeOnDriveGone = true;
    int m_alpha = 255;
    std::optional<QPoint> m_dragFrom;
};

} // namespace zxp::roam
