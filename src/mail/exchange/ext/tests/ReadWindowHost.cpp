// A host with one read window open over a stored message, for the test that kills it: it loads the
// extension, opens the read context (automatic decryption runs), says "ready" and waits to be killed.
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/host/MaildirName.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/mapi/MapiEntryPoints.h"
#include "mail/host/om/HostApplication.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace zxp;
    if (argc != 3)
        return 2;
    QCoreApplication app(argc, argv);
    mail::MailHostSettings settings;
    settings.maildir = argv[1];
    settings.version = "11.0.8217.0";
    mail::om::ComPtr<mail::om::HostApplication> host(mail::om::HostApplication::create(settings));
    mail::om::ComPtr<mail::mapi::MapiSession> session(new mail::mapi::MapiSession(host.get()));
    const mail::mapi::MapiLibrary library = mail::mapi::MapiLibrary::hostLibrary(host.get());
    if (!exch::LoadExtension(&library, 1, settings.version))
        return 3;
    const auto id = mail::binFromHex(argv[2]);
    mail::om::ComPtr<mail::mapi::MapiMessage> message;
    if (!id || session->OpenEntry(*id, message.put()) != mail::S_OK)
        return 4;
    exch::ExchRoot* root = exch::NewRoot(exch::extensionProcess().hostMajor);
    mail::exchext::IExchExtCallback* callback = mail::exchext::makeCallback(session.get(), message.get());
    mail::exchext::IExchExtMessageEvents* events = nullptr;
    if (root->Install(callback, mail::exchext::EECONTEXT_READNOTEMESSAGE, 0) != mail::S_OK ||
        root->QueryInterface(mail::exchext::IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)) != mail::S_OK)
        return 5;
    std::printf("%s\n", events->OnRead(callback) == mail::S_OK ? "ready" : "not decrypted");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
