// The error report: folding details, the toggle's captions, the version line and the icon.
#include "frontend-api/dialogs/ErrorReport.h"

#include "base/Version.h"

#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/tests/FeApiTestSupport.h"
#include "ui/DialogTesting.h"
#include "ui/QtText.h"
#include "ui/Screenshot.h"

#include <QLabel>

namespace zxp::feapi::testing {
namespace {

using namespace dialogs;
using namespace dialogs::ErrorReportId;
using ui::IDCANCEL;

// Prepares the report with texts, icon and start state, creates it, and compares the controls and
// the window's height with what should be folded or shown. prepare() has to come before Create(),
// as the dialog is built from what it was given. The folded height is measured from a hidden
// marker control, the full one from the template's size. Most tests work on the dialog directly;
// the last one goes through the export and its modal loop.
class ErrorReport : public FeApiTest
{
protected:
    void installVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t fix)
    {
        // The same packing the dialog unpacks: 4, 7 and 2 become 0x40007 and 2, shown as v4.7.2.
        setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallVersion", major << 16 | minor);
        setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallBugFix", fix);
    }
    // QRect::bottom() is the last row inside the rectangle, so one more gives the height of a
    // window that ends right at the marker's lower edge.
    static int markerBottom(ErrorReportDialog& dlg) { return dlg.item(Marker)->geometry().bottom() + 1; }
};

TEST_F(ErrorReport, ToggleFoldsAndUnfoldsTheDetails)
{
    ErrorReportDialog dlg;
    dlg.prepare(u"Zentrox+ Error", u"It failed.", u"Context: saving", ui::IDI_ERROR, false);
    ASSERT_TRUE(dlg.Create());
    // The unfolded height in pixels, from 185 dialog units, so the check holds for whatever font
    // the units are based on.
    const int full = dlg.mapDialogRect({0, 0, 340, 185}).height();
    EXPECT_FALSE(dlg.expanded());
    EXPECT_EQ(dlg.height(), markerBottom(dlg));
    EXPECT_EQ(dlg.itemText(Toggle), "&More >>");
    EXPECT_FALSE(dlg.isItemShown(Marker));
    EXPECT_FALSE(dlg.isItemShown(Copy));

    ASSERT_TRUE(ui::testing::clickControl(&dlg, Toggle));
    EXPECT_TRUE(dlg.expanded());
    EXPECT_EQ(dlg.height(), full);
    EXPECT_EQ(dlg.itemText(Toggle), "&Less <<");
    ui::screenshotIfRequested(&dlg, "error-report-expanded");

    ASSERT_TRUE(ui::testing::clickControl(&dlg, Toggle));
    EXPECT_FALSE(dlg.expanded());
    EXPECT_EQ(dlg.height(), markerBottom(dlg));
    EXPECT_EQ(dlg.itemText(Toggle), "&More >>");
}

TEST_F(ErrorReport, StartStateFollowsDetailsAndFlag)
{
    struct Case
    {
        const char16_t* details;
        bool startExpanded;
        bool expanded;
        bool toggleShown;
    };
    // The flag counts only when there are details. Without them there is nothing to unfold, so the
    // toggle is hidden as well.
    const Case cases[] = {
        {u"some details", true, true, true},
        {u"some details", false, false, true},
        {nullptr, true, false, false}, // no details: folded whatever the caller asked
        {nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        ErrorReportDialog dlg;
        dlg.prepare(u"c", u"m", c.details, ui::IDI_WARNING, c.startExpanded);
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.expanded(), c.expanded) << (c.details != nullptr) << c.startExpanded;
        EXPECT_EQ(dlg.isItemShown(Toggle), c.toggleShown);
        EXPECT_EQ(dlg.itemText(Details).isEmpty(), c.details == nullptr);
        if (!c.expanded) {
            EXPECT_EQ(dlg.height(), markerBottom(dlg));
        }
    }
}

TEST_F(ErrorReport, DetailsEndWithTheVersionLine)
{
    installVersion(4, 7, 2);
    struct Case
    {
        bool managed;
        const char* line;
    };
    // The unmanaged case has to come first, because managed() stays in force until the settings
    // are cleared.
    for (const Case& c : {Case{false, "\n(Zentrox+ v4.7.2)"}, Case{true, "\n(Zentrox+ v4.7.2 Managed Client)"}}) {
        if (c.managed)
            managed();
        ErrorReportDialog dlg;
        dlg.prepare(u"c", u"m", u"first line", ui::IDI_ERROR, true);
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.itemText(Details), QStringLiteral("first line") + QString::fromLatin1(c.line));
    }
    // Removes the recorded version and the managed state together, so the line expected next has
    // no "Managed Client".
    clearSettings();
    // Nothing recorded: the build's own version.
    const std::string built = std::string("\n(Zentrox+ v") + zxp::kVersionString + ")";
    EXPECT_EQ(reportVersionLine(), std::u16string(built.begin(), built.end()));
}

TEST_F(ErrorReport, NullTextsLeaveCaptionAndMessageEmpty)
{
    ErrorReportDialog dlg;
    dlg.prepare(nullptr, nullptr, nullptr, ui::IDI_ERROR, false);
    ASSERT_TRUE(dlg.Create());
    EXPECT_TRUE(dlg.windowTitle().isEmpty());
    EXPECT_TRUE(dlg.itemText(Message).isEmpty());
}

TEST_F(ErrorReport, IconFollowsTheIdAndUnknownIdsShowNone)
{
    // 4711 stands for an id the dialog does not know. The label must still exist then, only
    // without a pixmap.
    for (std::uint32_t icon : {ui::IDI_ERROR, ui::IDI_WARNING, ui::IDI_INFORMATION, 4711u}) {
        ErrorReportDialog dlg;
        dlg.prepare(u"c", u"m", nullptr, icon, false);
        ASSERT_TRUE(dlg.Create());
        auto* picture = dlg.control<QLabel>(Icon);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->pixmap().isNull(), icon == 4711u) << icon;
    }
}

TEST_F(ErrorReport, ExportRunsTheReportModallyAndReturnsZero)
{
    QString shownMessage;
    // The message is copied out while the box is up, since it cannot be read once the export has
    // returned.
    ui::testing::whenModal([&](QWidget* box) {
        shownMessage = ui::hostOf(box)->itemText(Message);
        ui::testing::clickControl(box, IDCANCEL);
    });
    // The box is closed with Cancel, yet the result is 0: how the user closes the report is not
    // passed on.
    EXPECT_EQ(ZxpFEApi_DisplayErrorMsgsDirect(nullptr, u"Zentrox+", u"Saved nothing.", nullptr, ui::IDI_ERROR, 0), 0u);
    EXPECT_EQ(shownMessage, "Saved nothing.");
}

} // namespace
} // namespace zxp::feapi::testing
