/*
 * Builds a new plain-text item from a message: recipients and threading headers for a reply,
 * attachments for a forward, and a prefixed subject with the quoted body for both. The recipients
 * come from the original's headers, while the subject and body come from the item, so in-memory
 * changes to those are quoted. The new item reaches the caller only at the very end.
 */
#include "mail/window/Replies.h"

#include "mail/host/MimeMessage.h"
#include "mail/window/MailTexts.h"
#include "platform/text/Text.h"
#include "ui/QtText.h"

#include <algorithm>
#include <cctype>

namespace zxp::mail::window {
namespace {

// tolower() takes only values of an unsigned char, so bytes above 127, as in UTF-8 text, are
// converted first.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The prefix is compared without its outer spaces and without regard to case: with a prefix of
// "Re: ", the subject "RE:Lunch" counts as prefixed and gets no second one.
bool startsWithPrefix(const std::u16string& subject, const QString& prefix)
{
    return ui::qs(subject).startsWith(prefix.trimmed(), Qt::CaseInsensitive);
}

} // namespace

HRESULT makeReply(om::HostApplication& app, om::_MailItem* source, ReplyKind kind, om::_MailItem** out)
{
    // After this check *out is null on each failure, so the caller never sees a half-built item.
    if (source == nullptr || out == nullptr)
        return E_POINTER;
    *out = nullptr;
    om::ComPtr<om::_MailItem> reply;
    if (const HRESULT made = app.CreateMailItem(reply.put()); made != S_OK)
        return made;
    const MimeMessage& original = source->Message();
    MimeMessage& message = reply->Message();

    if (kind != ReplyKind::Forward) {
        // Reply-To wins over From; reply to all adds To and Cc, leaving out our own address.
        std::vector<MailAddress> to;
        if (const auto replyTo = original.header("Reply-To"))
            to = MimeMessage::parseAddressText(*replyTo).value_or(std::vector<MailAddress>());
        // A Reply-To that is missing or can't be parsed leaves the list empty, and From is used.
        if (to.empty())
            to = original.addresses(AddressField::From);
        std::vector<MailAddress> cc;
        if (kind == ReplyKind::All) {
            std::string own;
            if (const auto identity = MimeMessage::parseAddressText(app.settings().identity);
                identity && !identity->empty())
                own = lower((*identity)[0].address);
            // Adds an address unless it is our own or already in either list, ignoring case. For
            // From ann, To me and bob, Cc BOB, the reply goes to ann and bob, and Cc stays empty.
            auto addUnique = [&](std::vector<MailAddress>& into, const MailAddress& a) {
                const std::string key = lower(a.address);
                if (key == own)
                    return;
                for (const auto& list : {&to, &cc}) {
                    for (const MailAddress& seen : *list) {
                        if (lower(seen.address) == key)
                            return;
                    }
                }
                into.push_back(a);
            };
            for (const MailAddress& a : original.addresses(AddressField::To))
                addUnique(to, a);
            for (const MailAddress& a : original.addresses(AddressField::Cc))
                addUnique(cc, a);
        }
        (void)message.setAddresses(AddressField::To, to);
        if (!cc.empty())
            (void)message.setAddresses(AddressField::Cc, cc);
        // The original's id goes to the end of the chain: References "a b" and id "c" give "a b
        // c", and without References the id stands alone.
        if (const auto id = original.header("Message-ID")) {
            message.setHeader("In-Reply-To", *id);
            const std::string references = original.header("References").value_or(std::string());
            message.setHeader("References", references.empty() ? *id : references + " " + *id);
        }
    }
    const QString prefix = text(kind == ReplyKind::Forward ? kTextForwardPrefix : kTextReplyPrefix);
    const std::u16string subject = source->Subject();
    (void)reply->put_Subject(startsWithPrefix(subject, prefix) ? subject : std::u16string(ui::u16(prefix)) + subject);

    std::u16string quoted = u"\r\n\r\n" + textU16(kTextOriginal) + u"\r\n";
    quoted += textU16(kTextFrom) + u" " + source->SenderEmailAddress() + u"\r\n";
    quoted += textU16(kTextSubject) + u" " + subject + u"\r\n\r\n";
    quoted += source->Body();
    (void)reply->put_BodyFormat(om::olFormatPlain);
    (void)reply->put_Body(quoted);

    if (kind == ReplyKind::Forward) {
        const auto parts = original.attachments();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::vector<std::uint8_t> data;
            // An attachment of another method, or one whose data can't be read, is left out and
            // the forward still succeeds.
            if (parts[i].method == 1 && original.attachmentData(i, data) == S_OK)
                message.addAttachment(parts[i].fileName, parts[i].mimeType, data);
        }
    }
    *out = reply.detach();
    // detach() gave the reference to the caller, who has to release it.
    return S_OK;
}

} // namespace zxp::mail::window
