#pragma once
// The page collection the host hands to OptionsPagesAdd: pages added by ProgID are made through a
// resolver (the window's: the plug-in host's class factories), page objects are held as they are.
// The window then hosts each page in its Tools -> Options sheet.
#include "mail/host/om/ObjectModel.h"

#include <functional>
#include <string>
#include <vector>

namespace zxp::mail::om {

class OptionsPageList final : public RefCounted<PropertyPages>
{
public:
    // Makes the page object of a ProgID (asked for IID_PropertyPage); `why` when it cannot.
    using Resolver = std::function<HRESULT(const std::string& progId, PropertyPage** out, std::string& why)>;

    struct Entry
    {
        ComPtr<PropertyPage> page;
        std::u16string title;
        std::string progId; // empty for a page added as an object
    };

    explicit OptionsPageList(Resolver resolver) : m_resolver(std::move(resolver)) {}

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    // The resolver's failure comes back to the add-in (which reports it); nothing is added then.
    HRESULT AddProgId(const std::u16string& progId, const std::u16string& title) override;
    HRESULT AddPage(PropertyPage* page, const std::u16string& title) override;
    std::int32_t Count() override { return static_cast<std::int32_t>(m_entries.size()); }

    const std::vector<Entry>& entries() const { return m_entries; }
    // Why the last AddProgId failed.
    const std::vector<std::string>& problems() const { return m_problems; }
    // Lets go of every page (before the libraries that made them close).
    void clear() { m_entries.clear(); }

private:
    ~OptionsPageList() override = default;
    Resolver m_resolver;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_problems;
};

} // namespace zxp::mail::om
