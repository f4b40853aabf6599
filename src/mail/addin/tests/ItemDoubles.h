/*
 * Supplies test input at two levels: text for a MIME message and a wrapper around a finished item.
 * One helper encodes raw bytes and the other puts headers in front of the result, giving one part
 * of a multipart message, while the caller writes the message head and the closing delimiter. The
 * wrapper holds a reference to the real item and consults its public failure switches at the
 * moment of each call, so a test can change them between calls. A call that is made to fail never
 * reaches the real item, which therefore stays unchanged.
 */
#pragma once
// What the add-in's tests build messages and items with: attachment parts in base64 and an item that
// fails the calls a test names while passing everything else to a real item.
#include "mail/host/om/ObjectModel.h"

#include <cstdint>
#include <string>

namespace zxp::mail::addin::testing {

inline std::string base64(const std::string& data)
{
    // The position of a character here is its 6-bit value, so the order must not change.
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for data shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is
        // signed. The three bytes must stay within 24 bits, since n >> 18 indexes the table
        // without a mask.
        const auto n = (std::uint32_t(std::uint8_t(data[i])) << 16) | (std::uint32_t(std::uint8_t(data[i + 1])) << 8) |
                       std::uint8_t(data[i + 2]);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
        // Breaks the line after 76 characters, which is 19 groups or 57 bytes. The period is 78
        // because the CRLF counts in out.size() too: breaks come at sizes 76, 154 and so on.
        if (out.size() % 78 == 76)
            out += "\r\n";
    }
    // One or two bytes are left over. "f" becomes "Zg==" and "fo" becomes "Zm8=".
    if (i < data.size()) {
        std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
        if (i + 1 < data.size())
            n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
        out += {k[n >> 18], k[(n >> 12) & 63], i + 1 < data.size() ? k[(n >> 6) & 63] : '=', '='};
    }
    // The closing CRLF puts the next delimiter at the start of a line. Empty data yields just this
    // CRLF.
    return out + "\r\n";
}

// The boundary is fixed, so the enclosing message must declare boundary=mixed and end with
// "--mixed--". nameParam goes into the header verbatim, quotes included, which lets a test choose
// how the name is written.
inline std::string attachmentPart(const std::string& nameParam, const std::string& data)
{
    return "--mixed\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; " +
           nameParam + "\r\n\r\n" + base64(data);
}

// An item that fails what a test asks and forwards everything else to a real item.
struct FailingItem final : om::RefCounted<om::_MailItem>
{
    // inner must not be null. The reference taken here is given back in the destructor, so the
    // caller may drop its own.
    explicit FailingItem(om::_MailItem* inner) : m_inner(inner) { m_inner->AddRef(); }
    ~FailingItem() override { m_inner->Release(); }
    // The real item answers, so calls made through the pointer it hands out bypass the failure
    // switches.
    HRESULT QueryInterface(const om::Guid& iid, void** out) override { return m_inner->QueryInterface(iid, out); }
    HRESULT AddAttachment(const std::filesystem::path& source, const std::u16string& displayName) override
    {
        return failAdd ? MAPI_E_DISK_ERROR : m_inner->AddAttachment(source, displayName);
    }
    std::u16string EntryID() override { return m_inner->EntryID(); }
    std::u16string Subject() override { return m_inner->Subject(); }
    HRESULT put_Subject(const std::u16string& value) override { return m_inner->put_Subject(value); }
    std::u16string Body() override { return m_inner->Body(); }
    HRESULT put_Body(const std::u16string& value) override { return m_inner->put_Body(value); }
    std::u16string HTMLBody() override { return m_inner->HTMLBody(); }
    HRESULT put_HTMLBody(const std::u16string& value) override { return m_inner->put_HTMLBody(value); }
    om::OlBodyFormat BodyFormat() override { return m_inner->BodyFormat(); }
    HRESULT put_BodyFormat(om::OlBodyFormat value) override { return m_inner->put_BodyFormat(value); }
    std::u16string To() override { return m_inner->To(); }
    HRESULT put_To(const std::u16string& value) override { return m_inner->put_To(value); }
    std::u16string CC() override { return m_inner->CC(); }
    HRESULT put_CC(const std::u16string& value) override { return m_inner->put_CC(value); }
    std::u16string BCC() override { return m_inner->BCC(); }
    HRESULT put_BCC(const std::u16string& value) override { return m_inner->put_BCC(value); }
    std::u16string SenderName() override { return m_inner->SenderName(); }
    std::u16string SenderEmailAddress() override { return m_inner->SenderEmailAddress(); }
    bool Sent() override { return m_inner->Sent(); }
    bool Saved() override { return m_inner->Saved(); }
    HRESULT GetUserProperty(const std::u16string& name, PropertyData& value) override
    {
        return m_inner->GetUserProperty(name, value);
    }
    HRESULT SetUserProperty(const std::u16string& name, om::OlUserPropertyType type, const PropertyData& value) override
    {
        return m_inner->SetUserProperty(name, type, value);
    }
    HRESULT DeleteUserProperty(const std::u16string& name) override { return m_inner->DeleteUserProperty(name); }
    std::int32_t AttachmentCount() override { return m_inner->AttachmentCount(); }
    HRESULT GetAttachment(std::int32_t index, om::AttachmentDetails& out) override
    {
        return m_inner->GetAttachment(index, out);
    }
    HRESULT SaveAttachmentAsFile(std::int32_t index, const std::filesystem::path& path) override
    {
        // With failSaveOf at 2, attachments 1 and 3 still go to the real item, which lets a test
        // stop a loop partway.
        return index == failSaveOf ? MAPI_E_DISK_ERROR : m_inner->SaveAttachmentAsFile(index, path);
    }
    HRESULT RemoveAttachment(std::int32_t index) override { return m_inner->RemoveAttachment(index); }
    HRESULT Save() override { return m_inner->Save(); }
    HRESULT Close(om::OlInspectorClose mode) override { return m_inner->Close(mode); }
    HRESULT Copy(om::_MailItem** out) override { return m_inner->Copy(out); }
    HRESULT Delete() override { return m_inner->Delete(); }
    HRESULT Move(const std::u16string& folder) override { return m_inner->Move(folder); }
    HRESULT Send() override { return m_inner->Send(); }
    HRESULT Display() override { return m_inner->Display(); }
    HRESULT PrintOut() override { return m_inner->PrintOut(); }
    HRESULT AdviseItemEvents(om::ItemEvents* sink, std::uint32_t* cookie) override
    {
        return m_inner->AdviseItemEvents(sink, cookie);
    }
    // The cookie came from the real item's AdviseItemEvents, so it has to go back to that same
    // item.
    HRESULT UnadviseItemEvents(std::uint32_t cookie) override { return m_inner->UnadviseItemEvents(cookie); }
    MimeMessage& Message() override { return m_inner->Message(); }
    // While true, every add fails, whatever the source or name.
    bool failAdd = false;
    std::int32_t failSaveOf = 0; // the attachment whose save fails; 0 none
    om::_MailItem* m_inner;
};

} // namespace zxp::mail::addin::testing
