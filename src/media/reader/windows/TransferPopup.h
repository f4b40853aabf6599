#pragma once
// The transfer popup: the operation, the file's name and a progress bar, in the corner away from the
// panel. Short transfers show nothing; the server's workers report through the main thread, never
// touching the window themselves.
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>

#include "media/reader/app/TransferPopupRule.h"
#include "media/reader/windows/ThemedDialog.h"

namespace zxp::roam {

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
    void Close();
    bool Shown() const { return m_rule.Visible() || isVisible(); }
    ZoneBar* Bar() const { return m_bar; }

    bool OnInitDialog() override;
    // Enter and Escape do not close it.
    void OnOK() override {}
    void OnCancel() override {}

private:
    void place();

    QString m_title;
    QString m_name;
    Clock m_clock;
    TransferPopupRule m_rule{kTransferPopupDelayMs, kTransferPopupBelowPercent};
    ZoneBar* m_bar = nullptr;
};

} // namespace zxp::roam
