// The mail host's readers of sender-controlled text: the first byte picks the reader (Maildir file
// name, property header, whole message), the rest is its input. A message that reads must also write
// back and read again, and its HTML give its text; a property header that reads must format to one
// that reads the same.
#include "mail/host/HtmlText.h"
#include "mail/host/MaildirName.h"
#include "mail/host/MimeMessage.h"
#include "mail/host/PropertyHeader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::mail;
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    switch (data[0] % 3) {
    case 0: {
        const auto name = parseMaildirName(text);
        if (name && name->hasInfo &&
            parseMaildirName(composeMaildirName(name->unique, name->flags))->unique != name->unique)
            std::abort();
        (void)parseEntryId(std::vector<std::uint8_t>(input.begin(), input.end()));
        break;
    }
    case 1: {
        const auto property = parsePropertyHeader(text);
        if (property) {
            const auto again = parsePropertyHeader(formatPropertyHeader(*property));
            if (!again || again->key != property->key || again->value != property->value)
                std::abort();
        }
        break;
    }
    default: {
        std::unique_ptr<MimeMessage> message;
        if (MimeMessage::parse(input, message) != S_OK)
            break;
        (void)message->subject();
        (void)message->recipients();
        (void)message->plainBody();
        if (const auto html = message->htmlBody())
            (void)htmlToText(*html);
        const auto attachments = message->attachments();
        for (std::size_t i = 0; i < attachments.size() && i < 8; ++i) {
            std::vector<std::uint8_t> bytes;
            (void)message->attachmentData(i, bytes);
        }
        message->setPlainBody("replaced");
        const std::vector<std::uint8_t> written = message->serialize();
        if (written.empty())
            break; // refused: nothing would be stored
        std::unique_ptr<MimeMessage> back;
        // A body that is the message's last part gets the line break that ends the file.
        if (MimeMessage::parse(written, back) != S_OK || !back->plainBody().value_or("").starts_with("replaced"))
            std::abort();
        (void)back->serializeForTransport();
        break;
    }
    }
    return 0;
}
