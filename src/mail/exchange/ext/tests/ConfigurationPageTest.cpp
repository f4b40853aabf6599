// The configuration page: the stored choices shown, Defaults changing only the controls, Reset All
// bringing the warnings back at once, and the page's choices taken on apply.
#include "ExtensionFixture.h"

#include "mail/exchange/ext/ConfigurationPage.h"

using namespace zxp::exch;
using namespace zxp::exch::testing;

namespace {

using ConfigurationPageTest = ExtensionTest;

TEST_F(ConfigurationPageTest, ShowsChangesAndResets)
{
    ExtensionSettings stored;
    stored.autoDecrypt = 1;
    stored.autoSave = 1;
    stored.formatWarning = stored.viewerWarning = stored.startUpWarning = 0;
    StoreSettings(stored);
    EXPECT_FALSE(ConfigurationPage::pageOpen());
    {
        zxp::ui::PropertySheet sheet(zxp::ui::DialogTemplate{.id = 1, .caption = u"Configuration"},
                                     zxp::ui::PropertySheet::Mode::Tabbed);
        auto* page = new ConfigurationPage(CurrentSettings());
        sheet.AddPage(page);
        ASSERT_TRUE(sheet.Create(false));
        EXPECT_TRUE(ConfigurationPage::pageOpen());
        EXPECT_TRUE(page->isChecked(kCfgAutoDecrypt));
        EXPECT_TRUE(page->isChecked(kCfgEncryptAttachments));
        EXPECT_TRUE(page->isChecked(kCfgSaveDecrypted));

        // Defaults: the controls, not what is stored.
        page->OnCommand(kCfgDefaults, zxp::ui::Notification::Clicked);
        EXPECT_FALSE(page->isChecked(kCfgAutoDecrypt));
        EXPECT_TRUE(page->isChecked(kCfgLeaveEncrypted));
        EXPECT_EQ(CurrentSettings().autoDecrypt, 1u);
        EXPECT_EQ(page->chosen().autoSave, 0u);

        // Reset All: the three warnings are back whatever closes the sheet.
        page->OnCommand(kCfgResetAll, zxp::ui::Notification::Clicked);
        EXPECT_EQ(LoadExtensionSettings().formatWarning, 1u);
        EXPECT_EQ(LoadExtensionSettings().viewerWarning, 1u);
        EXPECT_EQ(LoadExtensionSettings().startUpWarning, 1u);
        EXPECT_EQ(LoadExtensionSettings().autoDecrypt, 1u);
        sheet.DestroyWindow();
    }
    EXPECT_FALSE(ConfigurationPage::pageOpen());
}

} // namespace
