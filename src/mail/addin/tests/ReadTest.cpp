// Reading: automatic decryption keeps the plaintext in memory only (unless "Save Decrypted"), one
// decryption at a time, a logout, a move, a folder switch or the host's quit puts the armoured body
// back, and a token event after the add-in left touches nothing of it.
#include "AddinFixture.h"

#include "mail/addin/AddinTexts.h"
#include "mail/addin/MailItemWrapper.h"
#include "mail/host/MaildirName.h"
#include "platform/named/NamedObjects.h"

#include <QCoreApplication>
#include <QWidget>

namespace zxp::mail::addin::testing {
namespace {

class ReadTest : public AddinTest
{
protected:
    // A stored message whose body is the armoured form of `plain`; its entry id.
    std::u16string storeEncrypted(const std::u16string& text)
    {
        EncryptionParams params{38, 0, 1, s_keyId, s_keySubId, {}};
        std::u16string out(4096, u'\0');
        auto length = static_cast<std::uint32_t>(out.size());
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_USE_PARAMS, text.c_str(),
                                             static_cast<std::int32_t>(text.size()), out.data(), &length, nullptr,
                                             &params),
                  0u);
        out.resize(length);
        armoured = out + u"\r\n"; // as the store gives a body back: ending in a line break
        om::ComPtr<om::_MailItem> item;
        EXPECT_EQ(app->CreateMailItem(item.put()), S_OK);
        EXPECT_EQ(item->put_Subject(u"secret"), S_OK);
        EXPECT_EQ(item->put_Body(out), S_OK);
        EXPECT_EQ(item->Save(), S_OK);
        const std::u16string id = item->EntryID();
        EXPECT_EQ(item->Close(om::olDiscard), S_OK);
        return id;
    }
    std::string fileSha(const std::u16string& id)
    {
        MessageRef ref;
        EXPECT_EQ(app->store().findByEntryId(*binFromHex(platform::toUtf8Lossy(id)), ref), S_OK);
        return test::sha256Hex(test::readFile(*app->store().pathOf(ref)));
    }
    std::u16string storedBody(const std::u16string& id)
    {
        om::ComPtr<om::HostApplication> other(om::HostApplication::create(app->settings()));
        om::ComPtr<om::_MailItem> item;
        EXPECT_EQ(other->GetItemFromID(id, item.put()), S_OK);
        return item ? item->Body() : std::u16string();
    }

    std::u16string armoured;
    const std::u16string plain = u"meet at noon";
    // What the reader sees: the text outside the armoured block (the final line break) stays.
    const std::u16string shown = plain + u"\r\n";
};

TEST_F(ReadTest, LeaveEncryptedKeepsTheStoredMessageArmoured)
{
    setUserOption(u"AutoDecrypt", 1);
    const std::u16string id = storeEncrypted(plain);
    const std::string before = fileSha(id);
    openExplorer();
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    ASSERT_EQ(item->Display(), S_OK);
    EXPECT_EQ(item->Body(), shown);
    EXPECT_EQ(item->Save(), E_ABORT); // every write of the decrypted form is cancelled
    ASSERT_EQ(item->Close(om::olSave), S_OK);
    EXPECT_EQ(fileSha(id), before);
    EXPECT_TRUE(addin->wrappers().empty());
}

TEST_F(ReadTest, SaveDecryptedStoresThePlainBodyOnce)
{
    setUserOption(u"AutoDecrypt", 1);
    setUserOption(u"AutoSave", 1);
    const std::u16string id = storeEncrypted(plain);
    openExplorer();
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    ASSERT_EQ(item->Display(), S_OK);
    EXPECT_EQ(storedBody(id), shown);
    EXPECT_EQ(item->Save(), E_ABORT);
}

TEST_F(ReadTest, ASecondDecryptionWhileOneRunsIsBusy)
{
    const std::u16string id = storeEncrypted(plain);
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    MailItemWrapper* w = addin->FindWrapper(nullptr, item.get());
    ASSERT_NE(w, nullptr);
    {
        platform::NamedMutex running;
        ASSERT_EQ(running.create(kDecryptGuard, true), win::ERROR_SUCCESS);
        EXPECT_EQ(w->DecryptItem(false, true), static_cast<std::int64_t>(kDecryptBusy));
        EXPECT_EQ(item->Body(), armoured);
    }
    EXPECT_EQ(w->DecryptItem(false, false), 0);
    EXPECT_EQ(item->Body(), shown);
    // An item that is not armoured is left alone without taking the guard.
    om::ComPtr<om::_MailItem> other;
    ASSERT_EQ(app->CreateMailItem(other.put()), S_OK);
    ASSERT_EQ(other->put_Body(u"plain text"), S_OK);
    platform::NamedMutex held;
    ASSERT_EQ(held.create(kDecryptGuard, true), win::ERROR_SUCCESS);
    EXPECT_EQ(addin->FindWrapper(nullptr, other.get())->DecryptItem(false, true), 0);
}

// A decryption that fails: the automatic one (on opening) says nothing unless the passphrase was
// wrong, which the user must hear of; one the user asked for always reports, with its own text.
TEST_F(ReadTest, OnlyAWrongPassphraseIsReportedWhenDecryptingByItself)
{
    // A message under a passphrase; the prompt fails, or is answered with another passphrase.
    std::u16string passphraseId;
    {
        EncryptionParams params{38, 0, 0, 0, 0, {}};
        params.passphraseDigest[0] = 1;
        std::u16string out(4096, u'\0');
        auto length = static_cast<std::uint32_t>(out.size());
        ASSERT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.c_str(),
                                             static_cast<std::int32_t>(plain.size()), out.data(), &length, nullptr,
                                             &params),
                  0u);
        out.resize(length);
        om::ComPtr<om::_MailItem> item;
        ASSERT_EQ(app->CreateMailItem(item.put()), S_OK);
        ASSERT_EQ(item->put_Body(out), S_OK);
        ASSERT_EQ(item->Save(), S_OK);
        passphraseId = item->EntryID();
    }
    connect();
    constexpr std::uint32_t kPromptFailed = 0xC0150002;
    struct Case
    {
        const char* what;
        bool wrongPassphrase; // else the prompt fails
        bool automatic;
        bool reported;
    };
    const Case cases[] = {
        {"prompt failed, by itself", false, true, false},
        {"prompt failed, asked for", false, false, true},
        {"wrong passphrase, by itself", true, true, true},
        {"wrong passphrase, asked for", true, false, true},
    };
    // The passphrase is asked over the mail window in front.
    QWidget mainWindow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted.errors.clear();
        frontEnd.password = c.wrongPassphrase ? std::optional(zxp::maf::Digest{2}) : std::nullopt;
        frontEnd.passwordCancel = kPromptFailed;
        frontEnd.promptOwners.clear();
        om::ComPtr<om::_MailItem> item;
        ASSERT_EQ(app->GetItemFromID(passphraseId, item.put()), S_OK);
        MailItemWrapper* w = addin->FindWrapper(nullptr, item.get());
        ASSERT_NE(w, nullptr);
        const std::u16string before = item->Body();
        om::ComPtr<ExplorerDouble> explorer(new ExplorerDouble());
        explorer->window = reinterpret_cast<om::HostWindow>(&mainWindow);
        app->setExplorer(explorer.get());
        const std::int64_t status = w->DecryptItem(c.automatic, c.automatic);
        app->setExplorer(nullptr);
        EXPECT_EQ(frontEnd.promptOwners, std::vector<WindowHandle>{zxp::ui::toHandle(&mainWindow)});
        EXPECT_EQ(static_cast<std::uint32_t>(status), c.wrongPassphrase ? 0xC01E001Fu : kPromptFailed);
        EXPECT_EQ(item->Body(), before);
        if (!c.reported) {
            EXPECT_TRUE(scripted.errors.empty());
            continue;
        }
        ASSERT_EQ(scripted.errors.size(), 1u);
        EXPECT_EQ(scripted.errors[0].status, static_cast<std::uint32_t>(status));
        EXPECT_EQ(scripted.errors[0].text, loadText(str::NotDecrypted));
    }
}

TEST_F(ReadTest, AMessageShownConvertedToPlainTextIsNotDecrypted)
{
    const std::u16string id = storeEncrypted(plain);
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    // The editor says HTML while the item shows plain text: the reader sees a conversion.
    item->Message().setProperty({taggedKey(0x59090003), 3, PropertyData{std::int32_t{2}}});
    om::ComPtr<om::RibbonHost> ribbon = ribbonOf(item.get(), false);
    ASSERT_TRUE(ribbon);
    ASSERT_EQ(ribbon->Click(u"DecryptNow"), S_OK);
    EXPECT_EQ(item->Body(), armoured);
    ASSERT_EQ(scripted.boxes.size(), 1u);
    EXPECT_EQ(scripted.boxes[0].text.substr(0, 40), u"Decryption of this message is not possib");
}

TEST_F(ReadTest, LogoutAndMoveRestoreTheArmouredBodyAtOnce)
{
    setUserOption(u"AutoDecrypt", 1);
    const std::u16string id = storeEncrypted(plain);
    openExplorer();
    connect();
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(app->GetItemFromID(id, item.put()), S_OK);
    ASSERT_EQ(item->Display(), S_OK);
    ASSERT_EQ(item->Body(), shown);
    // Shown in an inspector it stays readable; once closed from view (reading pane), a logout
    // puts the armour back without waiting for the next item.
    addin->FindWrapper(nullptr, item.get())->OnClose();
    CCOMConnect::tokenEvent(s_serial, 4, addin.get());
    QCoreApplication::processEvents();
    EXPECT_EQ(item->Body(), armoured);
    EXPECT_FALSE(addin->loggedOut());

    // Read again, then deleted: the decrypted form is dropped before the move.
    om::ComPtr<om::_MailItem> again;
    ASSERT_EQ(app->GetItemFromID(id, again.put()), S_OK);
    ASSERT_EQ(again->Display(), S_OK);
    ASSERT_EQ(again->Body(), shown);
    ASSERT_EQ(again->Delete(), S_OK);
    std::vector<MessageRef> trash;
    ASSERT_EQ(app->store().list(app->settings().trashFolder, trash), S_OK);
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(storedBody(platform::toUtf16Lossy(hexFromBin(trash[0].entryId()))), armoured);
}

// Switching folders in the main window puts the armour back on every automatically decrypted item
// that is no longer in view; one still open in its window stays readable. Quitting the host restores
// every item, open ones too, and lets go of them all.
TEST_F(ReadTest, FolderSwitchAndQuitRestoreTheArmouredBodies)
{
    setUserOption(u"AutoDecrypt", 1);
    const std::u16string firstId = storeEncrypted(plain);
    const std::u16string firstArmoured = armoured;
    const std::u16string secondId = storeEncrypted(plain);
    const std::u16string secondArmoured = armoured;
    openExplorer();
    connect();
    om::ComPtr<om::_MailItem> left, open;
    ASSERT_EQ(app->GetItemFromID(firstId, left.put()), S_OK);
    ASSERT_EQ(app->GetItemFromID(secondId, open.put()), S_OK);
    ASSERT_EQ(left->Display(), S_OK);
    ASSERT_EQ(open->Display(), S_OK);
    ASSERT_EQ(left->Body(), shown);
    ASSERT_EQ(open->Body(), shown);
    addin->FindWrapper(nullptr, left.get())->OnClose();
    app->RaiseFolderSwitch();
    EXPECT_EQ(left->Body(), firstArmoured);
    EXPECT_EQ(open->Body(), shown);

    app->RaiseQuit();
    EXPECT_EQ(open->Body(), secondArmoured);
    EXPECT_TRUE(addin->wrappers().empty());
    // Nothing decrypted reached the store on the way.
    EXPECT_EQ(storedBody(firstId), firstArmoured);
    EXPECT_EQ(storedBody(secondId), secondArmoured);
}

TEST_F(ReadTest, ATokenEventAfterDisconnectionTouchesNothingFreed)
{
    connect();
    (void)addin->OnDisconnection(om::ext_dm_HostShutdown);
    addin = {};
    ASSERT_EQ(Zxp_Logout(s_serial), 0u);
    QCoreApplication::processEvents();
    ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
}

} // namespace
} // namespace zxp::mail::addin::testing
