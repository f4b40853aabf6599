// zxpepicgallery: renders the progress indicator's windows to PNG files, so that a person can look at
// them.
//     zxpepicgallery [--out FOLDER] [--list] [NAME...]
// Every window is shown over a made-up machine of two disks (0 and 2); nothing is asked of the real
// service.
#include <QApplication>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "disk/progress/CompletionTime.h"
#include "disk/progress/ProgressTexts.h"
#include "disk/progress/ui/ProgressDialog.h"
#include "disk/progress/ui/tests/FakeEpicHost.h"
#include "ui/Screenshot.h"

using namespace zxp::epic;
using zxp::ui::GalleryEntry;

namespace {

// At 512 bytes a sector this is 1,048,576 bytes. The conversion counts are given in sectors, so
// 120'000 * kMb comes to 245,760,000 of them.
constexpr std::uint64_t kMb = 2048; // sectors

// The dialog is handed references to both members, so a Machine has to outlive each window built
// over it.
struct Machine
{
    testing::FakeEpicHost host;
    PowerFields power;
};

// Builds the dialog over two successive readings of the machine. The caller sets disk 2
// beforehand, the first scan reads that state, then `later` alters the clock or the disk and
// refreshNow reads again. A negative row leaves the selection as the dialog made it.
std::unique_ptr<QWidget> dialogOver(Machine& m, const std::function<void(Machine&)>& later, int row = -1)
{
    m.host.order = {0, 2};
    m.host.disks[0] = {0, 0, StateEncrypted, 0};
    // The field counts whole seconds while the clock counts FILETIME units, hence the division:
    // the fake's start gives 100'000.
    m.power.lastPowerEvent = m.host.now / kFileTimeSecond;
    m.host.completion = [](std::uint64_t at, std::uint64_t from) { return completionTimeText(at, from); };
    auto d = std::make_unique<CCryptProgressDlg>(m.host, m.power, false);
    d->Create();
    // The timer is fired by hand, so the first reading is complete before this function goes on
    // and no event loop has to run.
    d->fireTimer(CCryptProgressDlg::kFirstScanTimer);
    if (row >= 0) {
        // The row is a position in the list and not a disk number: with the order {0, 2}, row 1 is
        // disk 2.
        auto* list = qobject_cast<QTreeWidget*>(zxp::ui::findControl(d.get(), CCryptProgressDlg::kDiskList));
        list->setCurrentItem(list->topLevelItem(row));
    }
    if (later) {
        later(m);
        d->refreshNow();
    }
    return d;
}

std::unique_ptr<QWidget> balloons(const std::vector<Balloon>& list)
{
    // The layout and the labels are children of this widget, so the returned pointer frees them
    // all.
    auto w = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(w.get());
    for (const Balloon& b : list) {
        // The label renders markup, so both strings are escaped first. The two-argument arg()
        // fills both places in one pass, so a "%2" inside a title stays as it is.
        auto* label = new QLabel(QStringLiteral("<b>%1</b><br>%2")
                                     .arg(QString::fromStdU16String(b.title).toHtmlEscaped(),
                                          QString::fromStdU16String(b.text).toHtmlEscaped()),
                                 w.get());
        label->setWordWrap(true);
        label->setFrameShape(QFrame::StyledPanel);
        label->setMinimumWidth(360);
        layout->addWidget(label);
    }
    w->show();
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Static storage lets the lambdas below use the machines without capturing them and keeps them
    // alive after a lambda has returned its window. One machine per picture keeps a moved clock or
    // a changed disk out of the others.
    static Machine encrypting, paused, complete;
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("epic-encrypting"),
         [] {
             encrypting.host.disks[2] = {30'000 * kMb, 120'000 * kMb, StateEncrypting, 0};
             return dialogOver(encrypting, [](Machine& m) {
                 // 600 * kMb more in 60 seconds gives the second reading a pace of 10 * kMb a
                 // second.
                 m.host.advance(60);
                 m.host.disks[2].current = 30'600 * kMb;
             });
         }},
        {QStringLiteral("epic-paused"),
         [] {
             paused.host.disks[2] = {2, 0, StatePausedWithReason, 0};
             return dialogOver(
                 paused, [](Machine& m) { m.host.advance(75); }, 1);
         }},
        {QStringLiteral("epic-complete"),
         [] {
             complete.host.disks[2] = {60'000 * kMb, 120'000 * kMb, StateEncrypting, 0};
             return dialogOver(complete, [](Machine& m) { m.host.disks[2] = {0, 0, StateEncrypted, 0}; });
         }},
        {QStringLiteral("epic-balloons"),
         [] {
             return balloons({firstBalloon(true, StateEncrypting, 0, 0), firstBalloon(false, StateDecrypting, 3, 4),
                              firstBalloon(false, StatePausedWithReason, 1, 4), completeBalloon(StateEncrypted),
                              completeBalloon(StateDecrypted)});
         }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
