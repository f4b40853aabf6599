/*
 * Runs the sheet and its pages as one small state machine around m_active, the index of the page
 * shown, or -1 when there is none. Button clicks, PSM_ messages and tab clicks end up in
 * activate(), which creates a page's window on first need and lets the page accept or refuse being
 * shown. A page is asked to let go before the sheet moves on, and a refusal leaves the sheet where
 * it was. m_switching marks the sheet's own changes to the tab widget, so that they are not taken
 * for clicks by the user. Pages and sheet point at each other, and whichever is destroyed first
 * cuts the link.
 */
#include "ui/PropertySheet.h"

#include <QBoxLayout>
#include <QFrame>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>

#include <iterator>

namespace zxp::ui {
namespace {

DialogTemplate sheetTemplate(DialogTemplate t)
{
    // Without controls and size in the template the base dialog has only the caption and ids to
    // use; the constructor makes the buttons, and its layout sets the size.
    t.controls = {};
    t.size = {};
    return t;
}

} // namespace

// ---- pages ----

PropertyPage::PropertyPage(const DialogTemplate& t) : QWidget(nullptr), ControlHost(t, this)
{
    // Controls exist from construction on, before the page has a window; activate() relies on this
    // and builds them again only for a second run.
    buildControls();
    if (!t.size.empty())
        setFixedSize(mapDialogRect({0, 0, t.size.cx, t.size.cy}).size());
}

PropertyPage::~PropertyPage()
{
    // A page that is a member of a derived sheet dies before the PropertySheet part does, so the
    // sheet is still there to be told. If the sheet went first, its destructor has nulled m_sheet.
    if (m_sheet)
        m_sheet->pageGone(this);
}

void PropertyPage::SetModified(bool changed)
{
    m_modified = changed;
    if (m_sheet)
        m_sheet->updateApply();
}

// ---- the sheet ----

PropertySheet::PropertySheet(const DialogTemplate& t, Mode mode, QWidget* owner)
    : Dialog(sheetTemplate(t), owner), m_mode(mode)
{
    auto* outer = new QVBoxLayout(this);
    // The sheet can't be resized by hand: it follows the size its pages ask for, which the page
    // constructor fixed from the template.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto addButton = [&](int id, const QString& text) {
        auto* b = new QPushButton(text, this);
        // Qt would otherwise let a focused button take over as the default; setDefaultId alone
        // decides what Enter presses.
        b->setAutoDefault(false);
        buttons->addWidget(b);
        registerControl(id, ControlKind::Button, b);
        return b;
    };
    if (mode == Mode::Wizard) {
        m_stack = new QStackedWidget(this);
        outer->addWidget(m_stack);
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        outer->addWidget(line);
        addButton(ID_WIZBACK, QStringLiteral("< &Back"));
        addButton(ID_WIZNEXT, QStringLiteral("&Next >"));
        addButton(ID_WIZFINISH, QStringLiteral("Finish"))->hide();
        addButton(IDCANCEL, QStringLiteral("Cancel"));
        addButton(IDHELP, QStringLiteral("&Help"))->hide();
        setDefaultId(ID_WIZNEXT);
    } else {
        m_tabs = new QTabWidget(this);
        outer->addWidget(m_tabs);
        addButton(IDOK, QStringLiteral("OK"));
        addButton(IDCANCEL, QStringLiteral("Cancel"));
        addButton(ID_APPLY_NOW, QStringLiteral("&Apply"))->setEnabled(false);
        addButton(IDHELP, QStringLiteral("&Help"))->hide();
        setDefaultId(IDOK);
        QObject::connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
            // Skips changes the sheet makes itself and those that come before it has a window,
            // such as the first tab added becoming current.
            if (m_switching || !windowExists() || index == m_active)
                return;
            // Qt has already switched the tab when this runs, so a refused move has to put the old
            // tab back, guarded so that this doesn't count as another click.
            if (!SetActivePage(index)) {
                m_switching = true;
                m_tabs->setCurrentIndex(m_active);
                m_switching = false;
            }
        });
    }
    outer->addLayout(buttons);
}

PropertySheet::~PropertySheet()
{
    m_switching = true;
    // Pages that are Qt children are deleted later, by the base class; with the link cut they
    // don't call pageGone() on a sheet that is gone.
    for (PropertyPage* p : m_pages)
        p->m_sheet = nullptr;
}

void PropertySheet::AddPage(PropertyPage* page)
{
    // A page belongs to one sheet, once: null, or a page already added here or elsewhere, is
    // ignored.
    if (!page || page->m_sheet)
        return;
    page->m_sheet = this;
    // Pages are stored in the order they get their tabs, since the tab handler uses the tab index
    // as an index into m_pages.
    m_pages.push_back(page);
    m_switching = true;
    if (m_stack)
        m_stack->addWidget(page);
    else
        m_tabs->addTab(page, page->title());
    m_switching = false;
}

void PropertySheet::pageGone(PropertyPage* page)
{
    m_switching = true;
    int index = GetPageIndex(page);
    if (index >= 0) {
        m_pages.erase(m_pages.begin() + index);
        // Keeps m_active on the same page: with page 2 active, losing page 0 makes it 1. Losing
        // the active page itself leaves -1, for which GetActivePage() gives null.
        if (m_active == index)
            m_active = -1;
        else if (m_active > index)
            --m_active;
    }
    m_switching = false;
}

PropertyPage* PropertySheet::GetPage(int index) const
{
    return index >= 0 && index < GetPageCount() ? m_pages[static_cast<std::size_t>(index)] : nullptr;
}

int PropertySheet::GetPageIndex(const PropertyPage* page) const
{
    for (int i = 0; i < GetPageCount(); ++i) {
        if (m_pages[static_cast<std::size_t>(i)] == page)
            return i;
    }
    return -1;
}

int PropertySheet::indexOfResource(LRESULT resourceId) const
{
    for (int i = 0; i < GetPageCount(); ++i) {
        if (static_cast<LRESULT>(m_pages[static_cast<std::size_t>(i)]->resourceId()) == resourceId)
            return i;
    }
    return -1;
}

// Tries `index` and then its neighbours in `direction` (+1 or -1, never 0, or a refusal would loop
// for ever) until a page accepts. Going from page 1 to 2 of four, a refusal by 2 leads to 3; if 3
// refuses too, m_active returns to 1 and the result is false.
bool PropertySheet::activate(int index, int direction)
{
    const int previous = m_active;
    for (int i = index; i >= 0 && i < GetPageCount(); i += direction) {
        PropertyPage* page = m_pages[static_cast<std::size_t>(i)];
        // Set before the page's handlers run, so that a call they make to the sheet, such as
        // GetActivePage(), finds this page.
        m_active = i;
        if (!page->windowExists()) {
            if (page->m_everCreated)
                page->buildControls();
            page->m_everCreated = true;
            page->beginWindow();
            page->OnInitDialog();
        }
        if (page->OnSetActive()) {
            m_switching = true;
            if (m_stack)
                m_stack->setCurrentWidget(page);
            else
                m_tabs->setCurrentWidget(page);
            m_switching = false;
            if (m_mode == Mode::Wizard)
                focusPage(page);
            return true;
        }
    }
    m_active = previous;
    return false;
}

bool PropertySheet::SetActivePage(int index)
{
    if (index < 0 || index >= GetPageCount())
        return false;
    if (index == m_active)
        return true;
    // Only the page being left is asked. With no active page there is nobody to ask, and the
    // search goes forward.
    if (PropertyPage* current = GetActivePage(); current && !current->OnKillActive())
        return false;
    return activate(index, index >= m_active ? 1 : -1);
}

bool PropertySheet::OnInitDialog()
{
    m_active = -1;
    for (PropertyPage* p : m_pages)
        p->m_modified = false;
    updateApply();
    // Comes before activate(), so that the buttons a page sets in its OnSetActive are not
    // overwritten by the remembered ones.
    if (m_mode == Mode::Wizard)
        SetWizardButtons(m_wizardButtons);
    // A start index out of range means page 0. The search only goes forward, so pages before the
    // start page are not tried; a sheet without pages ends here as well.
    if (!activate(m_start >= 0 && m_start < GetPageCount() ? m_start : 0, 1))
        EndDialog(IDCANCEL); // no page would show
    return true;
}

void PropertySheet::SetWizardButtons(std::uint32_t flags)
{
    m_wizardButtons = flags;
    if (m_mode != Mode::Wizard)
        return;
    // Either flag swaps Next for Finish: PSWIZB_BACK with PSWIZB_DISABLEDFINISH gives Back
    // enabled, Next hidden, and Finish shown greyed out as the default.
    const bool finish = flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    // Must run while the old buttons are still on; once one is disabled or hidden, Qt has already
    // moved its focus.
    keepFocusOffGoneButtons(flags);
    enableItem(ID_WIZBACK, flags & PSWIZB_BACK);
    showItem(ID_WIZNEXT, !finish);
    enableItem(ID_WIZNEXT, flags & PSWIZB_NEXT);
    showItem(ID_WIZFINISH, finish);
    enableItem(ID_WIZFINISH, flags & PSWIZB_FINISH);
    setDefaultId(finish ? ID_WIZFINISH : ID_WIZNEXT);
}

void PropertySheet::keepFocusOffGoneButtons(std::uint32_t flags)
{
    // Qt hands the focus of a button that goes off to the next one in the chain, which is Cancel
    // whenever Back is off: Enter would then cancel the wizard. The focus goes where Enter does
    // what the wizard offers (the button that takes over), or to the sheet itself.
    const bool finish = flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    const struct
    {
        int id;
        bool available;
    } buttons[] = {{ID_WIZBACK, bool(flags & PSWIZB_BACK)},
                   {ID_WIZNEXT, !finish && (flags & PSWIZB_NEXT)},
                   {ID_WIZFINISH, bool(flags & PSWIZB_FINISH)}};
    // The sheet's own record of its focused child, which holds even while the window is not
    // active.
    QWidget* focused = focusWidget();
    for (const auto& b : buttons) {
        if (focused == nullptr || focused != item(b.id) || b.available)
            continue;
        const int takeOver = finish ? ID_WIZFINISH : ID_WIZNEXT;
        const bool takeOverOn = finish ? bool(flags & PSWIZB_FINISH) : bool(flags & PSWIZB_NEXT);
        QWidget* target = takeOverOn ? item(takeOver) : nullptr;
        if (target != nullptr && target != focused) {
            // The button must be shown and on before it can take the focus.
            target->show();
            target->setEnabled(true);
            target->setFocus(Qt::OtherFocusReason);
        } else {
            setFocus(Qt::OtherFocusReason);
        }
        return;
    }
}

void PropertySheet::focusPage(PropertyPage* page)
{
    // A page shown without the focus inside it would leave it wherever the last button put it,
    // often Cancel: the first control of the page takes it, else the button Enter presses.
    QWidget* focused = focusWidget();
    // (A page counts as its own ancestor; the page itself holding the focus is not good enough.)
    if (focused != nullptr && focused != page && page->isAncestorOf(focused) && focused->isEnabled() &&
        focused->isVisibleTo(page))
        return;
    for (QWidget* w = page->nextInFocusChain(); w != page && page->isAncestorOf(w); w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(page)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
    QWidget* def = item(defaultId());
    if (def != nullptr && def->isEnabled() && !def->isHidden())
        def->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void PropertySheet::PressButton(int button)
{
    // Indexed by the PSBTN_ values.
    static constexpr int kButtons[] = {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL};
    if (button >= 0 && button < static_cast<int>(std::size(kButtons)))
        OnCommand(kButtons[button], Notification::Clicked);
}

LRESULT PropertySheet::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case PSM_SETWIZBUTTONS:
        SetWizardButtons(static_cast<std::uint32_t>(lParam));
        return 0;
    case PSM_PRESSBUTTON:
        PressButton(static_cast<int>(wParam));
        return 0;
    case PSM_CHANGED:
        // The change is credited to the active page, whatever page the message names.
        if (PropertyPage* p = GetActivePage())
            p->SetModified(true);
        return 0;
    default:
        return Dialog::OnMessage(message, wParam, lParam);
    }
}

void PropertySheet::go(int direction)
{
    PropertyPage* page = GetActivePage();
    if (!page)
        return;
    LRESULT target = direction > 0 ? page->OnWizardNext() : page->OnWizardBack();
    // The handler may itself have moved the sheet to another page; that move stands and this one
    // is dropped.
    if (target == -1 || GetActivePage() != page)
        return;
    // From page 1, Next with target 0 gives index 2. An unknown resource id gives -1, and Next on
    // the last page gives an index past the end; both stay put without calling OnKillActive.
    int index = target == 0 ? m_active + direction : indexOfResource(target);
    if (index < 0 || index >= GetPageCount() || !page->OnKillActive())
        return;
    activate(index, direction);
}

void PropertySheet::finishWizard()
{
    // Neither OnKillActive nor OnApply is called on this path, so a page has to check and store
    // its data in OnWizardFinish.
    PropertyPage* page = GetActivePage();
    if (page && !page->OnWizardFinish())
        return;
    EndDialog(ID_WIZFINISH);
}

void PropertySheet::cancelSheet()
{
    PropertyPage* page = GetActivePage();
    if (page && !page->OnQueryCancel())
        return;
    // Only the active page can veto the cancel; after that, pages never shown are passed over, as
    // they have nothing to undo.
    for (PropertyPage* p : m_pages) {
        if (p->windowExists())
            p->OnReset();
    }
    EndDialog(IDCANCEL);
}

bool PropertySheet::applyAll()
{
    PropertyPage* current = GetActivePage();
    if (current && !current->OnKillActive())
        return false;
    // Every created page is asked, modified or not. If page 1 of three refuses, page 0 has already
    // applied, page 2 is not asked, and the sheet stays open on page 1.
    for (int i = 0; i < GetPageCount(); ++i) {
        PropertyPage* p = m_pages[static_cast<std::size_t>(i)];
        if (!p->windowExists())
            continue;
        if (!p->OnApply()) {
            SetActivePage(i);
            return false;
        }
        p->m_modified = false;
    }
    updateApply();
    return true;
}

void PropertySheet::updateApply()
{
    if (m_mode != Mode::Tabbed)
        return;
    bool any = false;
    // One modified page is enough, so a page clearing its own flag doesn't grey Apply while
    // another still has changes.
    for (PropertyPage* p : m_pages)
        any = any || p->m_modified;
    enableItem(ID_APPLY_NOW, any);
}

void PropertySheet::OnCommand(int id, Notification code)
{
    if (code != Notification::Clicked)
        return;
    switch (id) {
    case ID_WIZBACK:
        go(-1);
        break;
    case ID_WIZNEXT:
        go(1);
        break;
    case ID_WIZFINISH:
        finishWizard();
        break;
    case IDOK:
        if (applyAll())
            EndDialog(IDOK);
        break;
    case ID_APPLY_NOW:
        applyAll();
        break;
    case IDCANCEL:
        cancelSheet();
        break;
    default:
        break;
    }
}

void PropertySheet::endChildWindows()
{
    // If the sheet is run again, activate() finds the pages without windows, rebuilds their
    // controls and calls OnInitDialog afresh.
    for (PropertyPage* p : m_pages)
        p->endWindow();
}

} // namespace zxp::ui
