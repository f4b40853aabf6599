#pragma once
// The extension in a fake machine: the real token agent with a logged-in key-file (an AES key in
// slot 1, a Blowfish key in slot 2), a Maildir host at version 11 and the extension loaded into
// it, its questions and picker scripted.
#include "InteropFixture.h"

#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/exchange/ext/MessageEvents.h"
#include "mail/host/MailHostSettings.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/mapi/MapiEntryPoints.h"
#include "mail/host/om/HostApplication.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::exch::testing {

namespace mapi = zxp::mail::mapi;
using zxp::mail::HRESULT;
using zxp::mail::om::ComPtr;

// One context of the host: a root installed over a message, with its message events.
struct Context
{
    ExchRoot* root = nullptr;
    ext::IExchExtCallback* callback = nullptr;
    ext::IExchExtMessageEvents* events = nullptr;
    HRESULT installed = mail::S_FALSE;

    ~Context()
    {
        if (events != nullptr)
            events->Release();
        if (root != nullptr)
            root->Release();
        if (callback != nullptr)
            callback->Release();
    }
};

class ExtensionTest : public InteropTest
{
protected:
    void SetUp() override
    {
        InteropTest::SetUp();
        ASSERT_TRUE(zxp::ui::res::GraphicsAssets::instance().load(ZXP_ASSET_BUNDLE));
        UnloadExtension();
        StoreSettings(ExtensionSettings{}); // every test starts from the defaults
        open("11.0.8217.0");
    }
    void TearDown() override
    {
        UnloadExtension();
        session = {};
        app = {};
        InteropTest::TearDown();
    }
    // The host at this version, the extension loaded over its MAPI library (less `without`).
    void open(const std::string& version, std::string_view without = {})
    {
        UnloadExtension();
        zxp::mail::MailHostSettings settings;
        settings.maildir = dir() / "Maildir";
        settings.version = version;
        app = ComPtr<zxp::mail::om::HostApplication>(zxp::mail::om::HostApplication::create(settings));
        session = ComPtr<mapi::MapiSession>(new mapi::MapiSession(app.get()));
        mapi::MapiLibrary library = mapi::MapiLibrary::hostLibrary(app.get());
        if (!without.empty())
            library = library.without(without);
        ASSERT_TRUE(LoadExtension(&library, 1, version));
    }
    std::unique_ptr<Context> install(std::uint32_t context, mapi::MapiMessage* message)
    {
        auto c = std::make_unique<Context>();
        c->root = NewRoot(extensionProcess().hostMajor);
        c->callback = ext::makeCallback(session.get(), message);
        c->installed = c->root->Install(c->callback, context, 0);
        if (c->root->QueryInterface(ext::IID_IExchExtMessageEvents, reinterpret_cast<void**>(&c->events)) != mail::S_OK)
            c->events = nullptr;
        return c;
    }
    // The host's send path: the compose context opens the message, then submit and write.
    HRESULT send(mapi::MapiMessage* message)
    {
        auto c = install(ext::EECONTEXT_SENDNOTEMESSAGE, message);
        if (c->installed != mail::S_OK || c->events == nullptr)
            return mail::MAPI_E_CALL_FAILED;
        (void)c->events->OnRead(c->callback);
        (void)c->events->OnSubmit(c->callback);
        (void)c->events->OnWrite(c->callback);
        const HRESULT wrote = c->events->OnWriteComplete(c->callback, 0);
        (void)c->events->OnSubmitComplete(c->callback, 0);
        return wrote;
    }
    ComPtr<mapi::MapiMessage> parse(const std::string& mime)
    {
        std::unique_ptr<zxp::mail::MimeMessage> m;
        EXPECT_EQ(zxp::mail::MimeMessage::parse(
                      std::span(reinterpret_cast<const std::uint8_t*>(mime.data()), mime.size()), m),
                  mail::S_OK);
        ComPtr<zxp::mail::om::_MailItem> item;
        EXPECT_EQ(app->ItemFromMessage(std::move(m), item.put()), mail::S_OK);
        return ComPtr<mapi::MapiMessage>(new mapi::MapiMessage(session.get(), item));
    }
    static void markForEncryption(mapi::MapiMessage* m)
    {
        (void)m->item()->SetUserProperty(u"EncryptOnSend", zxp::mail::om::olYesNo, zxp::mail::PropertyData{true});
    }

    ComPtr<zxp::mail::om::HostApplication> app;
    ComPtr<mapi::MapiSession> session;
};

} // namespace zxp::exch::testing
