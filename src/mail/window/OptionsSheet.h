#pragma once
// Tools -> Options: a tabbed sheet with the window's own "Mail" page (the mail host settings), then
// the add-ins' pages (OptionsPagesAdd; a page given by ProgID is made through its class factory and
// hosted with a page site: its status changes enable Apply, Apply and OK call its Apply, Cancel
// calls nothing) and, under host version 11, the extensions' pages of the property-sheet context.
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/om/OptionsPages.h"
#include "ui/PropertySheet.h"

#include <memory>
#include <vector>

namespace zxp::mail::window {

class MailSession;

// The page's title lives before the page's template refers to it.
struct PageTitle
{
    std::u16string title;
};

// One add-in page in the sheet.
class HostedOptionsPage : private PageTitle, public ui::PropertyPage
{
public:
    HostedOptionsPage(om::PropertyPage* page, const std::u16string& title);
    ~HostedOptionsPage() override;

    bool OnInitDialog() override;
    bool OnApply() override;
    // The site's OnStatusChange: Apply follows Dirty.
    void statusChanged();
    om::PropertyPage* page() const { return m_page.get(); }

private:
    struct Site;
    om::ComPtr<om::PropertyPage> m_page;
    Site* m_site = nullptr; // AddRef'd
};

class OptionsSheet : public ui::PropertySheet
{
public:
    OptionsSheet(MailSession& session, QWidget* owner);
    ~OptionsSheet() override;

    // Runs the sheet; the extensions' pages are handed back when it ended.
    int run();
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    MailSession& m_session;
    om::ComPtr<om::OptionsPageList> m_pages;
    std::unique_ptr<exchext::ExtensionContext> m_context;
    std::vector<exchext::PropSheetPageRecord> m_records;
    std::vector<std::string> m_problems;
};

void showOptions(MailSession& session, QWidget* owner);

} // namespace zxp::mail::window
