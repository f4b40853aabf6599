#pragma once
// A mail item: the in-memory working copy of one message, stored or not yet.
#include "mail/host/MaildirStore.h"
#include "mail/host/om/ObjectModel.h"

#include <map>
#include <memory>
#include <optional>

namespace zxp::mail::om {

class HostApplication;

class HostMailItem final : public RefCounted<_MailItem>
{
public:
    HostMailItem(HostApplication* application, std::unique_ptr<MimeMessage> message, std::optional<MessageRef> ref,
                 FileIdentity identity, bool readOnly);

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    std::u16string EntryID() override;
    std::u16string Subject() override;
    HRESULT put_Subject(const std::u16string& value) override;
    std::u16string Body() override;
    HRESULT put_Body(const std::u16string& value) override;
    std::u16string HTMLBody() override;
    HRESULT put_HTMLBody(const std::u16string& value) override;
    OlBodyFormat BodyFormat() override;
    HRESULT put_BodyFormat(OlBodyFormat value) override;
    std::u16string To() override;
    HRESULT put_To(const std::u16string& value) override;
    std::u16string CC() override;
    HRESULT put_CC(const std::u16string& value) override;
    std::u16string BCC() override;
    HRESULT put_BCC(const std::u16string& value) override;
    std::u16string SenderName() override;
    std::u16string SenderEmailAddress() override;
    bool Sent() override;
    bool Saved() override;
    HRESULT GetUserProperty(const std::u16string& name, PropertyData& value) override;
    HRESULT SetUserProperty(const std::u16string& name, OlUserPropertyType type, const PropertyData& value) override;
    HRESULT DeleteUserProperty(const std::u16string& name) override;
    std::int32_t AttachmentCount() override;
    HRESULT GetAttachment(std::int32_t index, AttachmentDetails& out) override;
    HRESULT SaveAttachmentAsFile(std::int32_t index, const std::filesystem::path& path) override;
    HRESULT SaveAttachmentAsWorkingCopy(std::int32_t index, const std::filesystem::path& path) override;
    HRESULT AddAttachment(const std::filesystem::path& source, const std::u16string& displayName) override;
    HRESULT RemoveAttachment(std::int32_t index) override;
    HRESULT Save() override;
    HRESULT Close(OlInspectorClose mode) override;
    HRESULT Copy(_MailItem** out) override;
    HRESULT Delete() override;
    HRESULT Move(const std::u16string& folder) override;
    HRESULT Send() override;
    // Opens the item's window through the application's shower; without one (or from inside it) the
    // same as RaiseOpening.
    HRESULT Display() override;
    // Read, then Open (E_ABORT when a handler cancelled it); the item becomes the active one. What a
    // window raises as it opens.
    HRESULT RaiseOpening();
    HRESULT PrintOut() override;
    HRESULT AdviseItemEvents(ItemEvents* sink, std::uint32_t* cookie) override;
    HRESULT UnadviseItemEvents(std::uint32_t cookie) override;
    MimeMessage& Message() override { return *m_message; }

    // An HTML body with the text it shows beside it, as a window's HTML editor gives both: Body then
    // answers that text, as it does for an HTML item whose text the host derives.
    HRESULT putHtmlBodyWithText(const std::u16string& html, const std::u16string& text);
    // Raises the item's Send event; false when a sink cancelled.
    bool RaiseSend();
    // Raises Read (a reading pane shows the item without an inspector, so no Open follows).
    void RaiseRead();
    // What Save does after its Write event: the working copy to the store (MAPI's SaveChanges).
    HRESULT store();
    // What Send does after its events: the transport, then the copy in Sent (MAPI's SubmitMessage).
    HRESULT transmit();
    const std::optional<MessageRef>& ref() const { return m_ref; }
    // The store cannot write this message (a symbolic link).
    bool readOnly() const { return m_readOnly; }

private:
    ~HostMailItem() override;
    template <typename Fn> void raise(Fn&& fn);
    HRESULT putAddresses(AddressField field, const std::u16string& value);
    HRESULT saveAttachment(std::int32_t index, const std::filesystem::path& path, bool sync);
    void unload();

    HostApplication* m_application; // AddRef'd
    std::unique_ptr<MimeMessage> m_message;
    std::optional<MessageRef> m_ref;
    FileIdentity m_identity;
    bool m_readOnly = false;
    bool m_unloaded = false;
    std::map<std::uint32_t, ItemEvents*> m_sinks;
    std::uint32_t m_nextCookie = 1;
};

} // namespace zxp::mail::om
