#pragma once
// The root's smaller interfaces: the user events of the main window (which keep nothing), the
// attached-file events (which note that the user attached a file to the window's message) and the
// property-sheet pages (the configuration page in the host's Tools -> Options). Each answers its
// own interface and hands IUnknown to the root; the root holds one reference to each and detaches
// them when it goes.
#include "mail/host/exchext/ExchangeExtension.h"

namespace zxp::exch {

class ExchRoot;
namespace ext = mail::exchext;
using mail::HRESULT;

template <typename Interface> class RootPart : public Interface
{
public:
    RootPart(ExchRoot* root, const mail::om::Guid& iid) : m_root(root), m_iid(iid) {}

    HRESULT QueryInterface(const mail::om::Guid& iid, void** out) override;
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override
    {
        const std::uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    void setContext(std::uint32_t context) { m_context = context; }
    // The root goes: later calls do nothing.
    void detach() { m_root = nullptr; }

protected:
    virtual ~RootPart() = default;
    ExchRoot* m_root;
    std::uint32_t m_context = 0;

private:
    mail::om::Guid m_iid;
    std::uint32_t m_refs = 1; // the root's
};

class UserEvents final : public RootPart<ext::IExchExtUserEvents>
{
public:
    explicit UserEvents(ExchRoot* root) : RootPart(root, ext::IID_IExchExtUserEvents) {}
    void OnSelectionChange(ext::IExchExtCallback* callback) override;
    void OnObjectChange(ext::IExchExtCallback*) override {}
};

class AttachEvents final : public RootPart<ext::IExchExtAttachedFileEvents>
{
public:
    explicit AttachEvents(ExchRoot* root) : RootPart(root, ext::IID_IExchExtAttachedFileEvents) {}
    HRESULT OnReadPattFromSzFile(mail::mapi::MapiAttach*, const std::filesystem::path&, std::uint32_t) override;
    HRESULT OnWritePattToSzFile(mail::mapi::MapiAttach*, const std::filesystem::path&, std::uint32_t) override
    {
        return mail::S_FALSE;
    }
    HRESULT QueryDisallowOpenPatt(mail::mapi::MapiAttach*) override { return mail::S_FALSE; }
    HRESULT OnOpenPatt(mail::mapi::MapiAttach*) override { return mail::S_FALSE; }
    HRESULT OnOpenSzFile(const std::filesystem::path&, std::uint32_t) override { return mail::S_FALSE; }
};

class PropSheets final : public RootPart<ext::IExchExtPropertySheets>
{
public:
    explicit PropSheets(ExchRoot* root) : RootPart(root, ext::IID_IExchExtPropertySheets) {}
    std::uint32_t GetMaxPageCount(std::uint32_t flags) override;
    HRESULT GetPages(ext::IExchExtCallback* callback, std::uint32_t flags, ext::PropSheetPageRecord* pages,
                     std::uint32_t* count) override;
    void FreePages(ext::PropSheetPageRecord* pages, std::uint32_t flags, std::uint32_t count) override;
};

} // namespace zxp::exch
