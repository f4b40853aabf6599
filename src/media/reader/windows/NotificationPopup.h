#pragma once
// Short notices in the screen corner next to the desktop's panel: they stay ten seconds, a new one
// replaces the one on display, and a notice that carries a command hands it to the main window when
// clicked. A text "path&message" shows the path shortened to the popup's width and the message
// whole.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include <QPoint>
#include <QPropertyAnimation>

#include "media/reader/windows/ThemedDialog.h"

class QFontMetrics;

namespace zxp::roam {

inline constexpr int kNotificationTimer = 1;
inline constexpr int kNotificationMs = 10000;
inline constexpr int kSlideMs = 500;

// "path&message" with the path elided in its middle to width pixels; other texts unchanged. Only the
// first two parts count.
QString NotificationText(const QString& text, const QFontMetrics& metrics, int width);

class NotificationPopup : public ThemedDialog
{
public:
    explicit NotificationPopup(std::function<void(std::uint32_t command)> onCommand);

    void ShowNotification(const QString& title, const QString& text, std::uint32_t command);
    void HideNotification();
    std::uint32_t Command() const { return m_command; }
    QString Title() const { return m_title; }
    QString Text() const { return m_text; }
    // The slide under way (null before the first); tests step it.
    QPropertyAnimation* Slide() const { return m_slide.get(); }
    QPoint Place() const { return m_place; }
    // Where the popup goes on its screen.
    void PlaceNotification();

    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCancel() override { HideNotification(); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Slides in from the panel's side or back out towards it (shows and hides at once where
    // windows cannot be animated).
    void slide(bool in);
    QPoint slideOffset(std::uint32_t flags) const;

    std::function<void(std::uint32_t)> m_onCommand;
    std::unique_ptr<QPropertyAnimation> m_slide;
    QPoint m_place;
    std::uint32_t m_showFlags = 0;
    std::uint32_t m_hideFlags = 0;
    std::uint32_t m_command = 0;
    QString m_title;
    QString m_text;
};

} // namespace zxp::roam
