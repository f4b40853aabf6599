#pragma once
// The transfer popup: the operation, the file's name and a progress bar, in the corner away from the
// panel. Short transfers show nothing; the server's workers report through the main thread, never
// touching the window themselves.
#include <QPropertyAnimation>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "media/reader/app/TransferPopupRule.h"
#include "media/reader/windows/ThemedDialog.h"

namespace zxp::roam {

// The popup blends in when it shows and out when it closes, over this long.
inline constexpr int kTransferFadeMs = 500;

// The bar: a gradient in two zones of the brand's bar colours (40 and 60 percent) over dark grey.
class ZoneBar : public QWidget
{
public:
    explicit ZoneBar(QWidget* parent = nullptr) : QWidget(parent) {}
    void SetPosition(int percent);
    int Position() const { return m_percent; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_percent = 0;
};

class TransferPopup : public ThemedDialog
{
public:
    using Clock = std::function<std::uint32_t()>;

    // titleId: 129 reading, 128 writing.
    TransferPopup(std::uint32_t titleId, const QString& name, Clock clock = {});

    void Progress(int percent);
    // Blends out (where the windowing system can) and destroys the window; `closed` then runs from
    // the event loop, when the popup may be deleted.
    void Close(std::function<void()> closed = {});
    bool Shown() const { return m_rule.Visible() || isVisible(); }
    ZoneBar* Bar() const { return m_bar; }
    // The blend running now, if any.
    QPropertyAnimation* Fade() const { return m_fade.get(); }

    bool OnInitDialog() override;
    // Enter and Escape do not close it.
    void OnOK() override {}
    void OnCancel() override {}

private:
    void place();
    void fadeIn();

    QString m_title;
    QString m_name;
    Clock m_clock;
    TransferPopupRule m_rule{kTransferPopupDelayMs, kTransferPopupBelowPercent};
    ZoneBar* m_bar = nullptr;
    std::unique_ptr<QPropertyAnimation> m_fade;
};

} // namespace zxp::roam
