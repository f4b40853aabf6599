// The header query of a received message under any message bytes: the mail host reads the MIME
// message, the extension reads its plain body's first armoured block. Whatever the body, the query
// and the block test agree, and nothing is read past the body.
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/host/MailHostSettings.h"
#include "mail/host/MimeMessage.h"
#include "mail/host/om/HostApplication.h"
#include "mail/host/om/HostMailItem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

using namespace zxp::mail;

// A session over an empty Maildir of this run, removed when the run ends.
struct Host
{
    Host()
    {
        std::string t = (std::filesystem::temp_directory_path() / "zxpexch-msgfuzz-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr)
            std::abort();
        folder = t;
        MailHostSettings settings;
        settings.maildir = folder / "Maildir";
        application = om::ComPtr<om::HostApplication>(om::HostApplication::create(settings));
        session = om::ComPtr<mapi::MapiSession>(new mapi::MapiSession(application.get()));
    }
    ~Host()
    {
        session = {};
        application = {};
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    om::ComPtr<om::HostApplication> application;
    om::ComPtr<mapi::MapiSession> session;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Host host;
    std::unique_ptr<MimeMessage> parsed;
    if (MimeMessage::parse(std::span(data, size), parsed) != S_OK)
        return 0;
    om::ComPtr<om::_MailItem> item(
        new om::HostMailItem(host.application.get(), std::move(parsed), std::nullopt, {}, true));
    om::ComPtr<mapi::MapiMessage> message(new mapi::MapiMessage(host.session.get(), item));
    std::vector<std::uint8_t> flags;
    const std::uint32_t status = zxp::exch::ReadMessageHeaderField(message.get(), 8, flags);
    if ((status == 0xC021000A) == zxp::exch::BodyHasArmouredBlock(message.get()) && status != 0xC0210018)
        std::abort();
    if (status == 0 && flags.size() != 4)
        std::abort();
    return 0;
}
