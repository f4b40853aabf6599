#pragma once
// Property sheets and wizards: a sheet shows one page at a time (wizard) or pages on tabs, and
// pages are small dialogs of their own (a template, controls by id, messages and timers) with the
// page handlers of the system: OnSetActive, OnKillActive, OnWizardNext/Back/Finish, OnQueryCancel,
// OnReset and OnApply.
//
// Wizard flow: Next asks the page (OnWizardNext: 0 = the next page, -1 = stay, or the resource id
// of the page to go to), then OnKillActive (false = stay), then activates the target; a page whose
// OnSetActive returns false is skipped in the direction of travel. Back works the same way.
// Finish asks OnWizardFinish and ends the sheet with ID_WIZFINISH; Cancel asks OnQueryCancel,
// runs OnReset on every page that was created and ends with IDCANCEL. Pages set the buttons by
// posting PSM_SETWIZBUTTONS to the sheet (or calling SetWizardButtons); with PSWIZB_FINISH or
// PSWIZB_DISABLEDFINISH the Finish button takes the place of Next.
//
// Tabbed sheets have OK, Cancel and Apply: OK and Apply ask the active page's OnKillActive and
// then every created page's OnApply (false = stay on that page); SetModified enables Apply.
#include "ui/Dialog.h"

#include <vector>

class QStackedWidget;
class QTabWidget;

namespace zxp::ui {

class PropertySheet;

class PropertyPage : public QWidget, public ControlHost
{
public:
    explicit PropertyPage(const DialogTemplate& t);
    ~PropertyPage() override;

    PropertySheet* sheet() const { return m_sheet; }
    // The page's title (its template caption, or the satellite's).
    QString title() const { return windowTitle(); }
    bool isCreated() const { return windowExists(); }

    // Tells the sheet that the page has changes to apply (enables Apply on tabbed sheets).
    void SetModified(bool changed = true);

    virtual bool OnSetActive() { return true; }
    virtual bool OnKillActive() { return true; }
    virtual LRESULT OnWizardNext() { return 0; }
    virtual LRESULT OnWizardBack() { return 0; }
    virtual bool OnWizardFinish() { return true; }
    virtual bool OnQueryCancel() { return true; }
    virtual void OnReset() {}
    virtual bool OnApply() { return true; }

private:
    friend class PropertySheet;
    PropertySheet* m_sheet = nullptr;
    bool m_everCreated = false;
    bool m_modified = false;
};

class PropertySheet : public Dialog
{
public:
    enum class Mode
    {
        Wizard,
        Tabbed,
    };

    // The template gives the sheet's resource id, caption and module; its controls are not used.
    PropertySheet(const DialogTemplate& t, Mode mode, QWidget* owner = nullptr);
    ~PropertySheet() override;

    Mode mode() const { return m_mode; }
    // Adds a page; the sheet becomes its Qt parent (a page that is a member of the sheet is fine).
    void AddPage(PropertyPage* page);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    PropertyPage* GetPage(int index) const;
    int GetPageIndex(const PropertyPage* page) const;
    int GetActiveIndex() const { return m_active; }
    PropertyPage* GetActivePage() const { return GetPage(m_active); }
    // The page shown first (before the sheet is created).
    void SetStartPage(int index) { m_start = index; }
    // Moves to a page without asking the pages (as the system's set-current-selection does, apart
    // from OnKillActive of the page left); false when the move was refused.
    bool SetActivePage(int index);
    bool SetActivePage(PropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

    void SetWizardButtons(std::uint32_t flags);
    std::uint32_t wizardButtons() const { return m_wizardButtons; }
    // Presses a button as the user would (PSBTN_ values).
    void PressButton(int button);

    // Activates the start page: sheets that override OnInitDialog call this first.
    bool OnInitDialog() override;
    // PSM_SETWIZBUTTONS, PSM_PRESSBUTTON and PSM_CHANGED; others go to the message map.
    LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) override;
    void OnCommand(int id, Notification code) override;

protected:
    void endChildWindows() override;

private:
    friend class PropertyPage;
    void pageGone(PropertyPage* page);
    void updateApply();
    bool activate(int index, int direction);
    // Next (+1) or Back (-1) as the wizard's buttons do it.
    void go(int direction);
    void finishWizard();
    void cancelSheet();
    bool applyAll();
    int indexOfResource(LRESULT resourceId) const;
    void updatePageArea();
    // Where Enter goes stays where the wizard offers it: on the shown page or its default button.
    void focusPage(PropertyPage* page);
    void keepFocusOffGoneButtons(std::uint32_t flags);

    Mode m_mode;
    std::vector<PropertyPage*> m_pages;
    QStackedWidget* m_stack = nullptr;
    QTabWidget* m_tabs = nullptr;
    int m_active = -1;
    int m_start = 0;
    std::uint32_t m_wizardButtons = PSWIZB_BACK | PSWIZB_NEXT;
    bool m_switching = false;
};

} // namespace zxp::ui
