#pragma once
// The About box: version and installation type over the product picture, the legal notice, a link
// to the maker's web page and a button that starts the updater for a manual check.
#include "ui/Dialog.h"

#include <QColor>
#include <QImage>

#include <cstdint>

namespace zxp::feapi::dialogs {

namespace AboutId {
inline constexpr int VersionLabel = 1051;
inline constexpr int Version = 1052;
inline constexpr int TypeLabel = 1022;
inline constexpr int Type = 1023;
inline constexpr int Website = 1030;
inline constexpr int CheckUpdates = 1029;
} // namespace AboutId

// The pixel height of the notice font at a screen resolution (12 pixels at 96 DPI).
inline int noticeFontHeight(int dpi)
{
    return 12 * dpi / 96;
}
// Strings 15 to 19 joined, a blank between two strings unless the text so far ends with one.
QString legalNotice();
// The picture with its left and bottom edges faded to transparent over `fade`.
QImage blendIntoBackground(const QImage& picture, QSize fade);
// The colour of the About box's link, light enough to read on the dark picture.
inline constexpr QRgb kLinkColour = 0xFFA8D0FF;
// The picture of the installation: 236 for a pre-release ("beta" in any case), else 232.
std::uint32_t productPictureId(bool prerelease);

class AboutDialog : public ui::Dialog
{
public:
    static constexpr std::uint32_t kFadeIn = 0x0401;
    explicit AboutDialog(QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM w, ui::LPARAM l) override;

    std::uint32_t pictureId() const { return m_pictureId; }
    QColor backgroundColour() const { return m_background; }
    bool fadedIn() const { return m_fadedIn; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void fitUpdateButton();
    bool m_managed = false;
    bool m_fadedIn = false;
    std::uint32_t m_pictureId = 0;
    QImage m_picture;
    QColor m_background = QColor(0, 0, 0);
    QString m_legal;
    QString m_notice;
};

} // namespace zxp::feapi::dialogs
