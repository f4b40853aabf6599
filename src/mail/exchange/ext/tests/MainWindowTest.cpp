// The extension in the mail window at host version 11, loaded from its library as zxpmail loads it:
// Message Properties of the main window shows the page of the selected stored message (a notice for
// a plain one, nothing at all for a class that only starts with IPM.Note, Request Key to the sender of
// one whose key is missing), and Request Key ends
// encryption in the compose window it ran in, not in the one beside it nor in a later one, and the
// window lists the request it attached.
#include "HostedWindow.h"

#include "mail/exchange/ext/ConfigurationPage.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/host/MaildirName.h"
#include "mail/window/MainWindow.h"
#include "mail/window/OptionsSheet.h"
#include "ui/DialogTesting.h"
#include "ui/PropertySheet.h"
#include "ui/UiConstants.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace ext = zxp::mail::exchext;
using mail::window::ComposeWindow;

namespace {

class MainWindowTest : public HostedWindowTest
{};

TEST_F(MainWindowTest, MessagePropertiesShowsThePageOfTheSelectedMessage)
{
    const std::string keyed = libEncrypt("The vault code is 4711", nullptr, 0);
    const Digest digest = digestOf(u"pw");
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X%04X", s_keys[0].keyId, static_cast<unsigned>(s_keys[0].keySubId));
    enum class Shows
    {
        Page,
        Notice,
        Nothing
    };
    struct Case
    {
        const char* unique;
        std::string headers, body;
        Shows shows;
        QString serial, keyName, slot;
    };
    const Case cases[] = {
        {"1700000001.M1P1.host", "", keyed, Shows::Page, QString::fromLatin1(serial), "k", "01"},
        {"1700000002.M1P1.host", "", libEncrypt("The vault code is 4711", &digest, 0), Shows::Page, "N/A",
         "Uses Password", ""},
        {"1700000003.M1P1.host", "", "The vault code is 4711\r\n", Shows::Notice, {}, {}, {}},
        {"1700000004.M1P1.host",
         "X-Zentrox-Property: tag=0x001A001F; value=\"IPM.Note.Something\"\r\n",
         keyed,
         Shows::Nothing,
         {},
         {},
         {}},
    };
    for (const Case& c : cases)
        writeAll(dir() / "Maildir" / "cur" / (std::string(c.unique) + ":2,S"),
                 "From: a@example.org\r\nTo: me@example.org\r\nSubject: plans\r\n" + c.headers + "\r\n" + c.body);

    auto main = std::make_unique<mail::window::MainWindow>(*session);
    main->show();
    const std::uint32_t id = extensionCommand(main->menuModel(), u"&Message Properties");
    ASSERT_NE(id, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unique);
        ASSERT_TRUE(main->select(mail::entryIdHex("Inbox", c.unique)));
        bool shown = false, timedOut = false;
        QString seen;
        zxp::ui::testing::whenModal(
            [&](QWidget* modal) {
                shown = true;
                if (auto* sheet = dynamic_cast<zxp::ui::PropertySheet*>(modal)) {
                    EXPECT_EQ(modal->windowTitle(), QStringLiteral("Zentrox+ : plans"));
                    auto* page = sheet->GetPage(0);
                    EXPECT_EQ(page->itemText(kPropSerialId), c.serial);
                    EXPECT_EQ(page->itemText(kPropKeyNameId), c.keyName);
                    EXPECT_EQ(page->itemText(kPropSlotId), c.slot);
                    EXPECT_FALSE(page->isItemEnabled(kPropRequestId));
                    seen = QStringLiteral("page");
                    zxp::ui::testing::clickControl(modal, zxp::ui::IDCANCEL);
                    return;
                }
                for (const QLabel* label : modal->findChildren<QLabel*>())
                    seen += label->text();
                modal->close();
            },
            [&] { timedOut = true; }, c.shows == Shows::Nothing ? 1500 : 20000);
        main->command(id);
        ASSERT_TRUE(waitFor([&] { return shown || timedOut; }, 25000));
        switch (c.shows) {
        case Shows::Page:
            EXPECT_EQ(seen, QStringLiteral("page"));
            break;
        case Shows::Notice:
            EXPECT_TRUE(seen.contains(QStringLiteral("not encrypted with Zentrox+"))) << seen.toStdString();
            break;
        case Shows::Nothing:
            EXPECT_FALSE(shown);
            break;
        }
    }
}

// A message under a key the key-file no longer holds: the page offers Request Key to its sender, and
// the request it makes opens as a draft to the sender in a compose window.
TEST_F(MainWindowTest, RequestKeyOnThePageOpensTheRequestToTheSender)
{
    std::array<char16_t, 17> name{u"gone"};
    ASSERT_EQ(Zxp_CreateEncryptionKeyW(s_serial, 2, name.data(), static_cast<std::uint32_t>(name.size()), 3, 0), 0u);
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    ASSERT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(s_serial, 2, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                      &keyId, &keySubId, nullptr, nullptr),
              0u);
    const TestKey kept = s_keys[0];
    s_keys[0] = {keyId, keySubId};
    const std::string armour = libEncrypt("The vault code is 4711", nullptr, 0);
    s_keys[0] = kept;
    ASSERT_EQ(Zxp_DeleteEncryptionKey(s_serial, keyId, keySubId, 0), 0u);
    writeAll(dir() / "Maildir" / "cur" / "1700000005.M1P1.host:2,S",
             "From: ann@example.org\r\nTo: me@example.org\r\nSubject: plans\r\n\r\n" + armour);

    auto main = std::make_unique<mail::window::MainWindow>(*session);
    main->show();
    ASSERT_TRUE(main->select(mail::entryIdHex("Inbox", "1700000005.M1P1.host")));
    bool requested = false;
    zxp::ui::testing::whenModal([&](QWidget* modal) {
        auto* sheet = dynamic_cast<zxp::ui::PropertySheet*>(modal);
        ASSERT_NE(sheet, nullptr);
        auto* page = sheet->GetPage(0);
        EXPECT_EQ(page->itemText(kPropKeyNameId), QStringLiteral("Key Not Present"));
        EXPECT_EQ(page->itemText(kPropSenderId), QStringLiteral("ann@example.org"));
        requested = zxp::ui::testing::clickControl(page, kPropRequestId);
        EXPECT_FALSE(page->isItemEnabled(kPropRequestId));
        zxp::ui::testing::clickControl(modal, zxp::ui::IDCANCEL);
    });
    main->command(extensionCommand(main->menuModel(), u"&Message Properties"));
    ASSERT_TRUE(requested);
    ComposeWindow* draft = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* c = dynamic_cast<ComposeWindow*>(w); c != nullptr && c->isVisible())
                draft = c;
        return draft != nullptr;
    }));
    windows.emplace_back(draft);
    EXPECT_EQ(draft->toEdit()->text(), QStringLiteral("ann@example.org"));
    EXPECT_TRUE(draft->subjectEdit()->text().endsWith(QStringLiteral("plans")));
    ASSERT_EQ(draft->attachmentList()->count(), 1);
    EXPECT_TRUE(draft->attachmentList()->item(0)->text().endsWith(QStringLiteral(".zxr")));
    std::size_t drafts = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir() / "Maildir" / ".Drafts" / "cur"))
        ++drafts;
    EXPECT_EQ(drafts, 1u);
}

TEST_F(MainWindowTest, RequestKeyEndsEncryptionOnlyInItsOwnComposeWindow)
{
    ComposeWindow* first = openCompose(false);
    ComposeWindow* beside = openCompose(false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(beside, nullptr);
    const std::uint32_t request = extensionCommand(first->menuModel(), u"&Request Key");
    ASSERT_NE(request, 0u);
    first->command(request);
    ASSERT_EQ(first->item()->AttachmentCount(), 2) << "the request and its README";
    // The window shows what the command attached.
    ASSERT_EQ(first->attachmentList()->count(), 2);
    EXPECT_TRUE(first->attachmentList()->item(0)->text().endsWith(QStringLiteral(".zxr")));
    EXPECT_EQ(first->attachmentList()->item(1)->text(), QStringLiteral("README.TXT"));
    ComposeWindow* after = openCompose(false);
    ASSERT_NE(after, nullptr);

    EXPECT_EQ(extensionCommand(first->menuModel(), u"&Request Key"), 0u);
    for (const char16_t* text : {u"Encrypt &Now", u"&Encrypt on Send", u"&Force Viewer"})
        EXPECT_FALSE(buttonEnabled(first, extensionCommand(first->menuModel(), text)));
    for (ComposeWindow* other : {beside, after}) {
        EXPECT_NE(extensionCommand(other->menuModel(), u"&Request Key"), 0u);
        for (const char16_t* text : {u"Encrypt &Now", u"&Encrypt on Send", u"&Force Viewer"})
            EXPECT_TRUE(buttonEnabled(other, extensionCommand(other->menuModel(), text)))
                << zxp::platform::toUtf8Lossy(text);
        EXPECT_EQ(other->item()->AttachmentCount(), 0);
    }
}

// Tools → Options of the mail window holds the extension's page, handed over by the loaded
// extension: a choice made there is stored when the sheet is closed with OK, and a sheet closed with
// Cancel leaves what was stored.
TEST_F(MainWindowTest, ToolsOptionsHoldsTheExtensionsPageAndStoresItsChoiceOnOk)
{
    const struct
    {
        const char* what;
        int button;
        std::uint32_t changeSubject;
    } cases[] = {{"OK", zxp::ui::IDOK, 1}, {"Cancel", zxp::ui::IDCANCEL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SaveExtensionSettings(ExtensionSettings{});
        bool pageShown = false, ticked = false, closed = false;
        zxp::ui::testing::whenModal([&](QWidget* sheet) {
            // The window's own Mail page comes first, the extension's page after it.
            auto* options = dynamic_cast<zxp::ui::PropertySheet*>(sheet);
            ASSERT_NE(options, nullptr);
            ASSERT_EQ(options->GetPageCount(), 2);
            pageShown = options->SetActivePage(1);
            ticked = zxp::ui::testing::clickControl(sheet, kCfgChangeSubject);
            closed = zxp::ui::testing::clickControl(sheet, c.button);
        });
        mail::window::showOptions(*session, nullptr);
        EXPECT_TRUE(pageShown);
        EXPECT_TRUE(ticked);
        EXPECT_TRUE(closed);
        zxp::platform::RegistryKey key;
        ASSERT_EQ(key.open(zxp::win::HKEY_CURRENT_USER, kOutlookSettingsKey, zxp::win::KEY_READ),
                  zxp::win::ERROR_SUCCESS);
        EXPECT_EQ(key.readDword(u"ChangeSubject"), c.changeSubject);
        EXPECT_EQ(key.readDword(u"EncryptAttachments"), 1u);
    }
}

// While the extension's own Configuration sheet is open, Tools → Options gets no second page of it;
// otherwise the sheet's end saves the current values whatever button closed it, so a value missing
// from the key is written back even on Cancel (and the cancelled choice is not).
TEST_F(MainWindowTest, ToolsOptionsLeavesThePageOutBesideTheOwnSheetAndSavesTheCurrentValuesOnCancel)
{
    SaveExtensionSettings(ExtensionSettings{});
    {
        // The extension's own sheet, from its Configuration command; Tools → Options opened over it.
        auto main = std::make_unique<mail::window::MainWindow>(*session);
        main->show();
        const std::uint32_t configuration = extensionCommand(main->menuModel(), u"&Configuration");
        ASSERT_NE(configuration, 0u);
        int pages = -1;
        bool ownShown = false;
        zxp::ui::testing::whenModal([&](QWidget* own) {
            ownShown = true;
            zxp::ui::testing::whenModal([&](QWidget* sheet) {
                if (auto* options = dynamic_cast<zxp::ui::PropertySheet*>(sheet))
                    pages = options->GetPageCount();
                zxp::ui::testing::clickControl(sheet, zxp::ui::IDCANCEL);
            });
            mail::window::showOptions(*session, nullptr);
            zxp::ui::testing::clickControl(own, zxp::ui::IDCANCEL);
        });
        main->command(configuration);
        ASSERT_TRUE(waitFor([&] { return pages >= 0; }, 25000));
        EXPECT_TRUE(ownShown);
        EXPECT_EQ(pages, 1) << "the window's own Mail page alone";
    }

    {
        zxp::platform::RegistryKey key;
        ASSERT_EQ(key.open(zxp::win::HKEY_CURRENT_USER, kOutlookSettingsKey, zxp::win::KEY_ALL_ACCESS),
                  zxp::win::ERROR_SUCCESS);
        ASSERT_EQ(key.deleteValue(u"DeleteWarning"), zxp::win::ERROR_SUCCESS);
    }
    int pages = -1;
    zxp::ui::testing::whenModal([&](QWidget* sheet) {
        auto* options = dynamic_cast<zxp::ui::PropertySheet*>(sheet);
        ASSERT_NE(options, nullptr);
        pages = options->GetPageCount();
        options->SetActivePage(1);
        zxp::ui::testing::clickControl(sheet, kCfgChangeSubject);
        zxp::ui::testing::clickControl(sheet, zxp::ui::IDCANCEL);
    });
    mail::window::showOptions(*session, nullptr);
    EXPECT_EQ(pages, 2);
    zxp::platform::RegistryKey key;
    ASSERT_EQ(key.open(zxp::win::HKEY_CURRENT_USER, kOutlookSettingsKey, zxp::win::KEY_READ), zxp::win::ERROR_SUCCESS);
    EXPECT_EQ(key.readDword(u"DeleteWarning"), ExtensionSettings{}.deleteWarning) << "saved again";
    EXPECT_EQ(key.readDword(u"ChangeSubject"), 0u) << "the cancelled choice is not";
}

} // namespace
