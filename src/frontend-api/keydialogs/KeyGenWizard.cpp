/*
 * Runs the four-page wizard that creates an encryption key in one slot of a key-file. The pages
 * keep little themselves: the name page hands its choice to the sheet through setChoice, the type
 * page sets the algorithm and has the sheet create the key, and the finish page reads the result
 * back. Message boxes mark the sheet busy, so a close request that arrives meanwhile is remembered
 * and carried out after the answer. Key-file events reach the sheet as posted messages and close
 * it when its key-file is removed or logged out.
 */
#include "frontend-api/keydialogs/KeyGenWizard.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/ThemedControls.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

namespace zxp::feapi::keys {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

// Set by the constructor when no other wizard holds it and cleared by that wizard's destructor.
// RequestClose works through this pointer, not through an object passed in.
KeyGenWizard* g_open = nullptr;

// Every page: the banner down the left, the title in a band to its right, the page's own
// controls below the band.
constexpr DluRect kBanner{0, 0, 80, 150};

// The banner starts hidden and is shown by the page's first posted message; the slot text is
// filled in at initialisation.
constexpr Control kStartControls[] = {
    {.id = KeyGenWizard::Banner, .kind = ControlKind::Picture, .rect = kBanner, .flags = Hidden},
    {.id = 1160,
     .kind = ControlKind::Static,
     .text = u"This wizard creates a new encryption key in your key-file.",
     .rect = {90, 24, 200, 20},
     .flags = WordWrap},
    {.id = KeyGenWizard::SlotText, .kind = ControlKind::Static, .rect = {90, 48, 200, 20}, .flags = WordWrap},
    {.id = 1163, .kind = ControlKind::Static, .text = u"Click Next to continue.", .rect = {90, 130, 200, 8}},
};
// The limit of 16 characters matches the 17-unit buffer in createKey, which needs one unit for the
// terminator. Change both together.
constexpr Control kNameControls[] = {
    {.id = KeyGenWizard::Banner, .kind = ControlKind::Picture, .rect = kBanner},
    {.id = 1165, .kind = ControlKind::Static, .text = u"Encryption &key name:", .rect = {90, 26, 200, 8}},
    {.id = KeyGenWizard::Name, .kind = ControlKind::Edit, .rect = {90, 37, 140, 13}, .limit = 16},
    {.id = KeyGenWizard::NameNote,
     .kind = ControlKind::Static,
     .text = u"Tick the box below to use the new key whenever no other key is chosen.",
     .rect = {90, 60, 200, 20},
     .flags = WordWrap},
    {.id = KeyGenWizard::SetDefault,
     .kind = ControlKind::CheckBox,
     .text = u"&Set as default key",
     .rect = {90, 84, 150, 10}},
};
constexpr Control kTypeControls[] = {
    {.id = KeyGenWizard::Banner, .kind = ControlKind::Picture, .rect = kBanner},
    {.id = 1170, .kind = ControlKind::Static, .text = u"&Algorithm:", .rect = {90, 26, 200, 8}},
    {.id = KeyGenWizard::Algorithm, .kind = ControlKind::ComboBox, .rect = {90, 37, 140, 60}},
    {.id = KeyGenWizard::Description, .kind = ControlKind::Static, .rect = {90, 58, 200, 50}, .flags = WordWrap},
    {.id = 1173, .kind = ControlKind::Static, .text = u"Click Next to generate the key.", .rect = {90, 130, 200, 8}},
};
constexpr Control kFinishControls[] = {
    {.id = KeyGenWizard::Banner, .kind = ControlKind::Picture, .rect = kBanner},
    {.id = KeyGenWizard::Summary, .kind = ControlKind::Static, .rect = {90, 26, 200, 40}, .flags = WordWrap},
    {.id = 1177, .kind = ControlKind::Static, .text = u"Click Finish to close the wizard.", .rect = {90, 130, 200, 8}},
};

constexpr DialogTemplate kStartPage{.id = 201, .size = {300, 150}, .controls = kStartControls};
constexpr DialogTemplate kNamePage{.id = 202, .size = {300, 150}, .controls = kNameControls};
constexpr DialogTemplate kTypePage{.id = 203, .size = {300, 150}, .controls = kTypeControls};
constexpr DialogTemplate kFinishPage{.id = 204, .size = {300, 150}, .controls = kFinishControls};
constexpr DialogTemplate kSheet{.id = 0};

QString text(std::uint32_t id)
{
    return qs(keyString(id));
}

// Common ground of the four pages: the banner picture, the painted title band and the question
// asked before cancelling.
class WizardPage : public PropertyPage
{
public:
    WizardPage(const DialogTemplate& t, std::uint32_t titleId) : PropertyPage(t), m_titleId(titleId) {}

    // The cast holds because these pages are added to a sheet only in the KeyGenWizard
    // constructor. It must not be called before the page has been added.
    KeyGenWizard* wizard() const { return static_cast<KeyGenWizard*>(sheet()); }

    bool OnQueryCancel() override { return wizard()->mayCloseWithoutKey(); }

    bool OnInitDialog() override
    {
        setBitmap(KeyGenWizard::Banner, res::GraphicsAssets::instance().bitmap(170));
        return true;
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        // The base class paints first, so that the title band is drawn on top of the page and not
        // under it.
        PropertyPage::paintEvent(e);
        QPainter painter(this);
        const std::u16string title = keyString(m_titleId);
        ZxpFEApi_DrawGradientWizardBar(toHandle(this), KeyGenWizard::Banner, &painter, title.c_str());
    }

private:
    std::uint32_t m_titleId;
};

class StartPage : public WizardPage
{
public:
    StartPage() : WizardPage(kStartPage, str::WizardWelcome) {}

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        setItemText(KeyGenWizard::SlotText, qs(res::formatText(keyString(str::WizardSlot), {int(wizard()->slot())})));
        wizard()->SetWizardButtons(PSWIZB_NEXT);
        // Posted rather than called: the slot check can open a message box or end the wizard, and
        // this way it runs after initialisation has returned.
        postMessage(WM_APP + 3);
        return true;
    }
    bool OnSetActive() override
    {
        wizard()->setStep(1);
        wizard()->SetWizardButtons(PSWIZB_NEXT);
        return true;
    }
    LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) override
    {
        if (message != WM_APP + 3)
            return WizardPage::OnMessage(message, wParam, lParam);
        showItem(KeyGenWizard::Banner);
        // Next is off while the slot is checked, since checkSlot may hold a message box open. It
        // comes back only when the slot can be used; otherwise the wizard ends as cancelled.
        wizard()->SetWizardButtons(0);
        if (wizard()->checkSlot())
            wizard()->SetWizardButtons(PSWIZB_NEXT);
        else
            wizard()->EndDialog(IDCANCEL);
        return 0;
    }
};

class NamePage : public WizardPage
{
public:
    NamePage() : WizardPage(kNamePage, str::WizardNameTitle) {}

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        // The first key of a key-file is its default whatever the user would choose.
        if (tokenCalls().allSlotsFree(wizard()->serial()) == 0) {
            setItemText(KeyGenWizard::NameNote, text(str::FirstKeyIsDefault));
            showItem(KeyGenWizard::SetDefault, false);
            // The box is hidden but still ticked, because OnWizardNext reads its state whether or
            // not it can be seen.
            setCheckState(KeyGenWizard::SetDefault, BST_CHECKED);
        }
        setItemText(KeyGenWizard::Name, qs(wizard()->defaultKeyName()));
        if (auto* edit = control<QLineEdit>(KeyGenWizard::Name))
            edit->selectAll();
        return true;
    }
    bool OnSetActive() override
    {
        wizard()->setStep(2);
        // Button state and focus are set from a posted message, after the page switch has
        // finished, so that the switch does not move the focus away again.
        postMessage(WM_APP + 1);
        return true;
    }
    LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) override
    {
        if (message != WM_APP + 1)
            return WizardPage::OnMessage(message, wParam, lParam);
        updateButtons();
        setFocusTo(KeyGenWizard::Name);
        return 0;
    }
    void OnCommand(int id, Notification code) override
    {
        // Runs on each edit of the name. This also brings Next back after a name with forbidden
        // characters was refused.
        if (id == KeyGenWizard::Name && code == Notification::Changed)
            updateButtons();
        WizardPage::OnCommand(id, code);
    }
    LRESULT OnWizardNext() override
    {
        KeyGenWizard* w = wizard();
        const std::u16string name = itemText(KeyGenWizard::Name).toStdU16String();
        // Off while the name is examined. The paths that go on restore the buttons through
        // updateButtons.
        w->SetWizardButtons(0);
        // A name such as "a:b" is refused here, before any key is looked up.
        if (name.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) {
            // The buttons stay off until the name is edited.
            w->ask(str::InvalidCharacters, MB_OK | MB_ICONWARNING);
            return -1;
        }
        if (w->nameExists(name)) {
            const int answer = w->ask(str::WizardDuplicateName, MB_OKCANCEL | MB_ICONWARNING);
            // The wizard may have been closed while the question was open, as ask() carries out a
            // pending close request. An end code of 0 or more shows that, and the page then leaves
            // the buttons alone.
            if (w->endCode() >= 0)
                return -1;
            updateButtons();
            if (answer != IDOK)
                return -1;
        } else {
            updateButtons();
        }
        // Only stored here; the key itself is created when the type page is left.
        w->setChoice(name, isChecked(KeyGenWizard::SetDefault));
        return 0;
    }

private:
    void updateButtons()
    {
        // An empty name leaves Back as the only button, so OnWizardNext does not have to deal with
        // one.
        const bool any = !itemText(KeyGenWizard::Name).isEmpty();
        wizard()->SetWizardButtons(any ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
    }
};

class TypePage : public WizardPage
{
public:
    TypePage() : WizardPage(kTypePage, str::WizardTypeTitle) {}

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        dialogs::themeCombo(*this, KeyGenWizard::Algorithm);
        // The last argument is the algorithm number kept as item data. It is what createKey
        // receives and what describe() switches on, so the three values must stay in step with
        // both.
        addString(KeyGenWizard::Algorithm, QStringLiteral("3DES"), 2);
        const int aes = addString(KeyGenWizard::Algorithm, QStringLiteral("AES"), 3);
        addString(KeyGenWizard::Algorithm, QStringLiteral("Blowfish"), 1);
        // Selected by the index addString returned, which stays right if the entries are
        // reordered.
        setCurSel(KeyGenWizard::Algorithm, aes);
        return true;
    }
    bool OnSetActive() override
    {
        describe();
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == KeyGenWizard::Algorithm && code == Notification::SelectionChanged)
            describe();
        WizardPage::OnCommand(id, code);
    }
    LRESULT OnWizardNext() override
    {
        KeyGenWizard* w = wizard();
        // Takes the item data, not the list position: choosing AES passes 3 wherever it stands in
        // the list.
        w->setAlgorithm(static_cast<std::uint32_t>(itemData(KeyGenWizard::Algorithm, curSel(KeyGenWizard::Algorithm))));
        // A result of -1 keeps the wizard on this page, so after a failed creation the user can
        // try another algorithm or go back.
        return w->createKey() ? 0 : -1;
    }

private:
    // Serves both page activation and a change of selection, which is why the step number and the
    // buttons are set here as well as the text.
    void describe()
    {
        std::uint32_t id = str::AboutUnknown;
        switch (itemData(KeyGenWizard::Algorithm, curSel(KeyGenWizard::Algorithm))) {
        case 1:
            id = str::AboutBlowfish;
            break;
        case 2:
            id = str::AboutTripleDes;
            break;
        case 3:
            id = str::AboutAes;
            break;
        default:
            break;
        }
        setItemText(KeyGenWizard::Description, text(id));
        wizard()->setStep(3);
        wizard()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    }
};

class FinishPage : public WizardPage
{
public:
    FinishPage() : WizardPage(kFinishPage, str::WizardFinished) {}

    // Reads the name, slot and default choice from the sheet, so it has to run after createKey has
    // succeeded.
    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        KeyGenWizard* w = wizard();
        w->SetWizardButtons(PSWIZB_FINISH);
        std::u16string summary =
            res::formatText(keyString(str::KeyGenerated), {w->keyName(), static_cast<int>(w->slot())});
        if (w->setAsDefault())
            summary += keyString(str::KeyAlsoDefault);
        setItemText(KeyGenWizard::Summary, qs(summary));
        return true;
    }
    bool OnSetActive() override
    {
        // The key exists now: there is nothing left to cancel.
        wizard()->enableItem(IDCANCEL, false);
        wizard()->setStep(4);
        wizard()->SetWizardButtons(PSWIZB_FINISH);
        return true;
    }
};

} // namespace

// The sheet gets raw page pointers while m_pages owns the pages, so the pages must stay in m_pages
// for as long as the sheet uses them.
KeyGenWizard::KeyGenWizard(std::uint32_t serial, std::uint8_t slot, QWidget* owner)
    : PropertySheet(kSheet, Mode::Wizard, owner), m_serial(serial), m_slot(slot)
{
    m_pages.push_back(std::make_unique<StartPage>());
    m_pages.push_back(std::make_unique<NamePage>());
    m_pages.push_back(std::make_unique<TypePage>());
    m_pages.push_back(std::make_unique<FinishPage>());
    for (auto& page : m_pages)
        AddPage(page.get());
    if (g_open == nullptr)
        g_open = this;
    // Brings a running wizard to the front when the application becomes active. With this object
    // as context, Qt drops the connection when the wizard is destroyed.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && isRunning()) {
            raise();
            activateWindow();
        }
    });
}

KeyGenWizard::~KeyGenWizard()
{
    // The event relay goes first, so that no key-file event is delivered to a half-destroyed
    // wizard.
    m_events.reset();
    if (g_open == this)
        g_open = nullptr;
    // The pages go before the sheet's widget does, each telling the sheet.
    m_pages.clear();
}

KeyGenWizard* KeyGenWizard::openWizard()
{
    return g_open;
}

std::uint32_t KeyGenWizard::RequestClose()
{
    KeyGenWizard* w = g_open;
    if (w == nullptr || !w->windowExists())
        return code::NotFound;
    // A message box is open on top of the wizard, so the request is only noted. The code that
    // opened the box calls closeIfAsked once it is answered, and that comes back here with m_busy
    // cleared.
    if (w->m_busy) {
        w->m_closeRequested = true;
        return code::AlreadyOpen;
    }
    // Dropped before the dialog ends, so a further event from the key-file cannot ask for a second
    // close.
    w->m_events.reset();
    w->EndDialog(IDCANCEL);
    return 0;
}

bool KeyGenWizard::OnInitDialog()
{
    // State left by an earlier run is cleared before the event relay starts and before the base
    // class sets up the pages.
    m_busy = false;
    m_closeRequested = false;
    m_generated = false;
    setCaption(text(str::WizardCaption));
    m_events = relayTokenEvents(*this);
    return PropertySheet::OnInitDialog();
}

void KeyGenWizard::OnDestroy()
{
    m_events.reset();
}

LRESULT KeyGenWizard::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    // Relayed key-file events arrive as WM_APP + 2 with the serial in wParam and the event in
    // lParam. Events of other key-files are swallowed without effect.
    if (message != WM_APP + 2)
        return PropertySheet::OnMessage(message, wParam, lParam);
    const auto event = static_cast<std::uint32_t>(lParam);
    if (static_cast<std::uint32_t>(wParam) == m_serial && (event == kEventRemoved || event == kEventLoggedOut)) {
        if (m_busy)
            m_closeRequested = true;
        else
            EndDialog(IDCANCEL);
    }
    return 0;
}

int KeyGenWizard::ask(std::uint32_t textId, std::uint32_t style)
{
    m_busy = true;
    const int answer = PromptService::messageBox(this, text(textId), text(str::WizardCaption), style);
    // Must be cleared before closeIfAsked, or RequestClose would see the wizard as busy and merely
    // note the request again. The answer is still returned after such a close, so callers look at
    // endCode() too.
    m_busy = false;
    closeIfAsked();
    return answer;
}

void KeyGenWizard::closeIfAsked()
{
    if (m_closeRequested) {
        // Cleared first, so that one request leads to one close.
        m_closeRequested = false;
        RequestClose();
    }
}

bool KeyGenWizard::mayCloseWithoutKey()
{
    // Cancel, Escape and the close box all come here; a slip of the keyboard must not throw the
    // wizard's work away unasked. No is the default answer.
    if (m_generated)
        return true;
    // If a pending close already ended the dialog while the question was open, a Yes must not
    // cancel it a second time; the endCode() test sees to that.
    return ask(str::WizardCloseWithoutKey, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES && endCode() < 0;
}

bool KeyGenWizard::checkSlot()
{
    TokenCalls& calls = tokenCalls();
    // Zero means the slot is free. Otherwise the wizard gives up without a message.
    if (calls.isSlotFree(m_serial, m_slot) != 0)
        return false;
    if (calls.firstFreeSlot(m_serial, nullptr) == 0)
        return true;
    ask(str::KeyFileFull, MB_OK | MB_ICONWARNING);
    return false;
}

bool KeyGenWizard::nameExists(const std::u16string& name)
{
    // Zero from the lookup means that a key with this name was found.
    return tokenCalls().findKeyByName(m_serial, name.c_str()) == 0;
}

// Tries the plain name, then numbered ones, for at most as many rounds as there are keys. With two
// keys named "My New Key" and "My New Key (2)", both are tested and "(3)" is returned untested:
// two keys cannot hold three names.
std::u16string KeyGenWizard::defaultKeyName()
{
    std::u16string candidate = keyString(str::NewKeyName);
    std::uint32_t count = 0;
    if (tokenCalls().getNumEncryptionKeys(m_serial, &count) != 0)
        count = 64;
    const std::u16string base = keyString(str::NewKeyNameBase).substr(0, 14);
    for (std::uint32_t i = 1; i <= count;) {
        if (!nameExists(candidate))
            break;
        ++i;
        // The form gets tighter as the base gets longer, so that a two-digit number still fits in
        // 16 characters: 11 + " (12)" is 16, 13 + " 12" is 16, and 14 + "12" is 16.
        if (base.size() <= 11)
            candidate = res::formatText(u"%s (%d)", {base, i});
        else if (base.size() <= 13)
            candidate = res::formatText(u"%s %d", {base, i});
        else
            candidate = res::formatText(u"%s%d", {base, i});
    }
    return candidate;
}

void KeyGenWizard::setChoice(const std::u16string& name, bool setAsDefault)
{
    m_name = name;
    m_setAsDefault = setAsDefault;
}

bool KeyGenWizard::createKey()
{
    char16_t buffer[17] = {};
    // Cuts the name to 16 units; the zeroed buffer supplies the terminator.
    const std::size_t n = std::min<std::size_t>(m_name.size(), 16);
    std::copy_n(m_name.begin(), n, buffer);
    TokenCalls& calls = tokenCalls();
    const std::uint32_t r = calls.createKey(m_serial, m_slot, buffer, 17, m_algorithm, m_setAsDefault);
    // The name is read back from the buffer whether or not the call succeeded, so the end is
    // forced first. The summary page shows this copy.
    buffer[16] = u'\0';
    m_name = buffer;
    if (r == 0) {
        m_generated = true;
        return true;
    }
    // Fetched straight after the failure, before other calls can replace it.
    const std::uint32_t extended = calls.lastError();
    const std::u16string context = keyString(str::WhenGenerating);
    // The error box counts as busy like those of ask(), so a key-file removed meanwhile closes the
    // wizard after the box and not under it.
    m_busy = true;
    ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(toHandle(this), r, extended, context.c_str());
    m_busy = false;
    closeIfAsked();
    return false;
}

void KeyGenWizard::setStep(int step)
{
    m_step = step;
    // The step number is painted by the sheet, not held in a control, so a change needs a repaint.
    update();
}

void KeyGenWizard::paintEvent(QPaintEvent* e)
{
    PropertySheet::paintEvent(e);
    PropertyPage* page = GetActivePage();
    QWidget* banner = page != nullptr ? page->item(Banner) : nullptr;
    QWidget* cancel = item(IDCANCEL);
    if (banner == nullptr || cancel == nullptr)
        return;
    // The footer lines up with the banner's left edge and sits in the row of the Cancel button.
    // The banner belongs to the page, so its position is mapped into the sheet first.
    const int left = banner->mapTo(this, QPoint(0, 0)).x();
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QString footer = qs(res::formatText(keyString(str::WizardStep), {m_step, kSteps}));
    painter.drawText(QRect(left, cancel->y(), width() - left, cancel->height()), Qt::AlignLeft | Qt::AlignVCenter,
                     footer);
}

std::uint32_t runKeyGenerateWizard(QWidget* owner, std::uint32_t serial, std::uint8_t slot)
{
    // Zero means allowed; any other code is handed to the caller unchanged, and no window opens.
    if (const std::uint32_t allowed = tokenCalls().canCreateKeys(serial); allowed != 0)
        return allowed;
    if (KeyGenWizard::openWizard() != nullptr)
        return code::Held;
    bool generated = false;
    {
        KeyGenWizard wizard(serial, slot, owner);
        wizard.DoModal();
        // Copied out before the block ends. The wizard is then destroyed, and its claim on g_open
        // released, before the backup is started.
        generated = wizard.generated();
    }
    // The backup program keeps a copy of the key-file with the new key; managed workstations have
    // their own backup, so the launcher leaves them alone.
    if (generated)
        ZxpFEApi_RunKeyFileBackup();
    return generated ? 0 : code::Cancelled;
}

} // namespace zxp::feapi::keys

extern "C" std::uint32_t ZxpFEApi_KeyGenerateWizard(WindowHandle owner, std::uint32_t serial, std::uint8_t slot)
{
    // Callers come in through a C interface, so no exception may leave; each one becomes
    // GeneralFailure.
    try {
        return zxp::feapi::keys::runKeyGenerateWizard(zxp::ui::widgetFromHandle(owner), serial, slot);
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}
