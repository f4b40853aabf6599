// zxproamctlgallery: renders the reader's two controls on a themed dialog background to PNG files.
//     zxproamctlgallery [--out FOLDER] [--list] [NAME...]
#include "media/reader/controls/ImageCheckBox.h"
#include "media/reader/controls/StaticFader.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>

using namespace zxp::roam;
using zxp::ui::GalleryEntry;

namespace {

// A gradient like the reader's dialog themes, so that what the controls leave unpainted shows.
class ThemedPanel : public QWidget
{
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, QColor(0xE8, 0xEE, 0xF6));
        gradient.setColorAt(1, QColor(0xB4, 0xC4, 0xDC));
        p.fillRect(rect(), gradient);
    }
};

std::unique_ptr<QWidget> faderPanel(bool fadeIn)
{
    auto panel = std::make_unique<ThemedPanel>();
    panel->resize(320, 60);
    auto* fader = new StaticFader(panel.get());
    fader->setGeometry(10, 18, 300, 24);
    // Half-way through the fade: the clock stands still at 500 ms after the start.
    auto now = std::make_shared<std::chrono::milliseconds>(0);
    fader->SetClock([now] { return *now; });
    fader->Fade(QStringLiteral("The password is not correct."), 100, fadeIn, true);
    *now = std::chrono::milliseconds(fadeIn ? 1500 : 500);
    return panel;
}

std::unique_ptr<QWidget> checkBoxes()
{
    auto panel = std::make_unique<ThemedPanel>();
    panel->resize(420, 110);
    const struct
    {
        bool checked, enabled, left;
    } states[] = {{false, true, false}, {true, true, false}, {true, false, false}, {false, true, true}};
    int y = 8;
    for (const auto& s : states) {
        auto* box = new ImageCheckBox(panel.get());
        box->setGeometry(10, y, 400, 22);
        box->SetCaption(QStringLiteral("Don't show this warning again"));
        box->SetTextOnLeft(s.left);
        box->SetChecked(s.checked);
        box->setEnabled(s.enabled);
        y += 25;
    }
    return panel;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("reader-fader-shown"), [] { return faderPanel(true); }},
        {QStringLiteral("reader-fader-fading-out"), [] { return faderPanel(false); }},
        {QStringLiteral("reader-check-boxes"), [] { return checkBoxes(); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
