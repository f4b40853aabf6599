/*
 * Runs the wizard that names a key-file, takes its password, optional PEK code and default key
 * choice, and then configures it. The pages share one WizardState held by RegWizard: each input
 * page writes its answers there when Next is pressed, then asks nextPageId where to go. Leaving
 * the welcome page can demand the old password and move the old key-file aside; from then on a
 * wizard that ends without completing has to put it back. ProcessPage hands the state to
 * KeyFileSetup::configure, and FinishPage picks its message from the status left behind.
 */
#include "keyfile/RegWizard.h"

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/Passphrase.h"
#include "frontend-api/ZxpFEApi.h"
#include "keyfile/RegStrings.h"
#include "keyfile/SecureEdit.h"
#include "platform/sys/Random.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"

#include "platform/ipc/MessageBus.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QSocketNotifier>

namespace zxp::keyfile {

using namespace ui;
using namespace ui::ControlFlag;
namespace rec = service::tokenrecords;

namespace {

// Page size in dialog units. The body column runs from 20 to 300, and on interior pages it has to
// start below the separator at 28.
constexpr DluSize kPageSize{317, 180};
constexpr int kLeft = 20, kWidth = 280;
// Selects the low six bits of the policy flags, the ones compared with the rules a password has
// met: flags of 0x45 leave 0x05.
constexpr std::uint32_t kPolicyBits = 0x3F;

// Interior pages: a header band with the page's title and subtitle.
#define HEADER                                                                                                         \
    {.id = ctl::HeaderTitle, .kind = ControlKind::Static, .rect = {10, 4, 297, 10}, .flags = Bold},                    \
        {.id = ctl::HeaderSubtitle, .kind = ControlKind::Static, .rect = {22, 15, 285, 10}},                           \
    {                                                                                                                  \
        .id = IDC_STATIC, .kind = ControlKind::Separator, .rect = { 0, 28, 317, 1 }                                    \
    }
// Exterior pages: the watermark down the left.
#define WATERMARK                                                                                                      \
    {                                                                                                                  \
        .id = ctl::Watermark, .kind = ControlKind::Picture, .rect = { 0, 0, 100, 180 }                                 \
    }

constexpr Control kWelcomeControls[] = {
    WATERMARK,
    {.id = ctl::WelcomeTitle,
     .kind = ControlKind::Static,
     .text = u"Welcome to the Zentrox+ Key-File Setup Wizard",
     .rect = {110, 8, 200, 26},
     .flags = Bold | WordWrap},
    {.id = 1020, .kind = ControlKind::Static, .text = u"This wizard helps you:", .rect = {110, 44, 200, 10}},
    {.id = ctl::WelcomeBullet, .kind = ControlKind::Static, .text = u"\u2022", .rect = {114, 58, 8, 10}},
    {.id = ctl::WelcomeLine,
     .kind = ControlKind::Static,
     .text = u"Set up your key-file: its name, password, default key and automatic login.",
     .rect = {124, 58, 186, 20},
     .flags = WordWrap},
    {.id = 1022, .kind = ControlKind::Static, .text = u"To continue, click Next.", .rect = {110, 160, 200, 10}},
};
// The limit of 16 on the edit matches cut16, which cuts the name again when the page is left.
constexpr Control kNameControls[] = {
    HEADER,
    {.id = 1028,
     .kind = ControlKind::Static,
     .text = u"Give your key-file a name to make identification easier and to enable it to be distinguished from "
             u"other key-file.  The name can be up to 16 characters in length and can contain spaces.",
     .rect = {kLeft, 38, kWidth, 30},
     .flags = WordWrap},
    {.id = 1029, .kind = ControlKind::Static, .text = u"&Key-File Name:", .rect = {kLeft, 78, 70, 10}},
    {.id = ctl::NameEdit, .kind = ControlKind::Edit, .rect = {kLeft + 74, 76, 130, 13}, .limit = 16},
};
// The auto logon box starts hidden and disabled; PasswordPage reveals it only when the machine
// policy call allows. PolicyLine is empty here and is filled with the reason why Next is withheld.
constexpr Control kPasswordControls[] = {
    HEADER,
    {.id = 1030,
     .kind = ControlKind::Static,
     .text = u"Your Key-File must be assigned a password to secure it.  Please enter a password below and confirm "
             u"it.  You must not forget your password so make it something that you can remember.",
     .rect = {kLeft, 34, kWidth, 30},
     .flags = WordWrap},
    {.id = 1031, .kind = ControlKind::Static, .text = u"&Enter user password", .rect = {kLeft, 68, 100, 10}},
    {.id = ctl::Password, .kind = ControlKind::Edit, .rect = {kLeft + 104, 66, 150, 13}},
    {.id = 1032, .kind = ControlKind::Static, .text = u"&Confirm user password", .rect = {kLeft, 86, 100, 10}},
    {.id = ctl::Confirm, .kind = ControlKind::Edit, .rect = {kLeft + 104, 84, 150, 13}},
    {.id = ctl::ShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"&Show typing",
     .rect = {kLeft + 104, 102, 100, 10}},
    {.id = 3132,
     .kind = ControlKind::Static,
     .text = u"Password Quality",
     .rect = {kLeft, 118, 100, 10},
     .flags = Hidden},
    {.id = 1274, .kind = ControlKind::Static, .rect = {kLeft + 104, 118, 150, 10}, .flags = Hidden},
    {.id = ctl::PolicyLine, .kind = ControlKind::Static, .rect = {kLeft, 118, kWidth, 22}, .flags = WordWrap},
    {.id = ctl::AutoLogon,
     .kind = ControlKind::CheckBox,
     .text = u"&Auto logon at startup",
     .rect = {kLeft, 144, 150, 10},
     .flags = Hidden | Disabled},
};
// Ids need to be unique only within one template: 1031 is also a label on the password page. The
// code row just fits the column, with the edit from 20 to 242 and the button from 250 to 300.
constexpr Control kPekControls[] = {
    HEADER,
    {.id = 1031,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ is able to generate an encryption key that can be recovered in the event of system failure. "
             u"In order to use this feature an additional value, known as a PEK code, is required.",
     .rect = {kLeft, 34, kWidth, 30},
     .flags = WordWrap},
    {.id = 1033,
     .kind = ControlKind::Static,
     .text = u"In order to regenerate the key you must remember or store your PEK code.",
     .rect = {kLeft, 66, kWidth, 10},
     .flags = WordWrap},
    {.id = ctl::PekCheck,
     .kind = ControlKind::CheckBox,
     .text = u"&Generate a unique encryption key",
     .rect = {kLeft, 82, 200, 10}},
    // Each code field takes a row of its own: 40 letters do not fit beside a label.
    {.id = ctl::PekLabel, .kind = ControlKind::Static, .text = u"PEK &Code:", .rect = {kLeft, 96, 100, 10}},
    {.id = ctl::PekCode, .kind = ControlKind::Edit, .rect = {kLeft, 106, 222, 13}, .limit = 40},
    {.id = ctl::PekGenerate, .kind = ControlKind::Button, .text = u"Gene&rate", .rect = {kLeft + 230, 105, 50, 14}},
    {.id = ctl::PekAgainLabel,
     .kind = ControlKind::Static,
     .text = u"Re-&enter PEK Code:",
     .rect = {kLeft, 124, 100, 10}},
    {.id = ctl::PekAgain, .kind = ControlKind::Edit, .rect = {kLeft, 134, 222, 13}, .limit = 40},
    {.id = ctl::PekMoreInfo,
     .kind = ControlKind::Hyperlink,
     .text = u"Click here for more information",
     .rect = {kLeft, 154, 150, 10},
     .flags = Hidden},
};
constexpr Control kDefaultKeyControls[] = {
    HEADER,
    {.id = 1032,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ uses encryption keys for many of its features.  In order to use all of the features straight "
             u"away we recommend you create an encryption key now.",
     .rect = {kLeft, 34, kWidth, 30},
     .flags = WordWrap},
    {.id = ctl::KeyCheck,
     .kind = ControlKind::CheckBox,
     .text = u"&Generate default encryption key",
     .rect = {kLeft, 68, 200, 10}},
    {.id = ctl::KeyAlgorithmLabel,
     .kind = ControlKind::Static,
     .text = u"&Algorithm",
     .rect = {kLeft + 12, 86, 60, 10}},
    {.id = ctl::KeyAlgorithm, .kind = ControlKind::ComboBox, .rect = {kLeft + 76, 84, 120, 60}},
    {.id = ctl::KeyNameLabel, .kind = ControlKind::Static, .text = u"Na&me:", .rect = {kLeft + 12, 104, 60, 10}},
    {.id = ctl::KeyName, .kind = ControlKind::Edit, .rect = {kLeft + 76, 102, 120, 13}, .limit = 16},
    {.id = 1033,
     .kind = ControlKind::Static,
     .text = u"If you choose not to do this now you can generate a key at a later date using the Key Manager.  This "
             u"is available from the Zentrox+ tray icon.",
     .rect = {kLeft, 126, kWidth, 30},
     .flags = WordWrap},
};
constexpr Control kProcessControls[] = {
    HEADER,
    {.id = ctl::Progress, .kind = ControlKind::Static, .rect = {kLeft, 38, kWidth, 120}, .flags = WordWrap},
    {.id = 1000, .kind = ControlKind::Button, .text = u"Details", .rect = {kLeft, 160, 50, 14}, .flags = Hidden},
};
// FinishTitle and FinishText carry no text here because FinishPage chooses both from the outcome.
constexpr Control kFinishControls[] = {
    WATERMARK,
    {.id = ctl::FinishHeading,
     .kind = ControlKind::Static,
     .text = u"Finished",
     .rect = {110, 8, 200, 16},
     .flags = Bold},
    {.id = ctl::FinishTitle, .kind = ControlKind::Static, .rect = {110, 36, 200, 10}, .flags = Bold},
    {.id = ctl::FinishText, .kind = ControlKind::Static, .rect = {110, 50, 200, 100}, .flags = WordWrap},
};
// OK starts disabled and is enabled once something is typed. The %tokenname% text is a placeholder
// that OnInitDialog overwrites with the padded token name.
constexpr Control kAuthControls[] = {
    {.id = IDC_STATIC, .kind = ControlKind::Picture, .rect = {8, 8, 20, 20}},
    {.id = 1023,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ reports that the currently logged in user has a key-file configured.  In order to continue "
             u"you must validate that you have permission to replace it.",
     .rect = {36, 8, 200, 34},
     .flags = WordWrap},
    {.id = 1019,
     .kind = ControlKind::Static,
     .text = u"Please enter the password for the current key-file to permit replacement",
     .rect = {36, 46, 200, 18},
     .flags = WordWrap},
    {.id = ctl::AuthName, .kind = ControlKind::Static, .text = u"%tokenname%", .rect = {8, 70, 80, 10}, .flags = Right},
    {.id = ctl::AuthPassword, .kind = ControlKind::PasswordEdit, .rect = {92, 68, 144, 13}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {132, 90, 50, 14}, .flags = Disabled},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {186, 90, 50, 14}},
};

#undef HEADER
#undef WATERMARK

constexpr DialogTemplate kWelcome{.id = page::Welcome, .size = kPageSize, .controls = kWelcomeControls};
constexpr DialogTemplate kName{.id = page::Name, .size = kPageSize, .controls = kNameControls};
constexpr DialogTemplate kPassword{.id = page::Password, .size = kPageSize, .controls = kPasswordControls};
constexpr DialogTemplate kPek{.id = page::Pek, .size = kPageSize, .controls = kPekControls};
constexpr DialogTemplate kDefaultKey{.id = page::DefaultKey, .size = kPageSize, .controls = kDefaultKeyControls};
constexpr DialogTemplate kProcess{.id = page::Process, .size = kPageSize, .controls = kProcessControls};
constexpr DialogTemplate kFinish{.id = page::Finish, .size = kPageSize, .controls = kFinishControls};
constexpr DialogTemplate kAuth{
    .id = 206, .caption = u"Confirm Replace Key-File", .size = {244, 112}, .controls = kAuthControls};
constexpr DialogTemplate kSheet{.id = 0};

QString text(std::uint32_t id)
{
    return qs(regString(id));
}

// Counts UTF-16 units, as size() does: a text of 20 units keeps its first 16, and one of 16 or
// fewer comes back unchanged.
std::u16string cut16(std::u16string s)
{
    return s.size() > 16 ? s.substr(0, 16) : s;
}

// Common base of the wizard's pages. It fills the header or watermark, sends cancel requests to
// the wizard's confirmation and gets the next page from nextPageId. Derived pages that override
// OnWizardNext store their input first and call this version last, because choosing the next page
// may depend on the state or change it.
class RegPage : public PropertyPage
{
public:
    // A title of 0 marks a page without a header band, and OnInitDialog then leaves the header
    // controls alone.
    RegPage(const DialogTemplate& t, std::uint32_t title = 0, std::uint32_t subtitle = 0)
        : PropertyPage(t), m_title(title), m_subtitle(subtitle)
    {}
    // The cast is unchecked, so these pages may only be added to a RegWizard.
    RegWizard* wizard() const { return static_cast<RegWizard*>(sheet()); }
    WizardState& state() const { return wizard()->state(); }

    bool OnInitDialog() override
    {
        setWindowTitle(text(regstr::WizardTitle));
        if (m_title != 0) {
            setItemText(ctl::HeaderTitle, text(m_title));
            setItemText(ctl::HeaderSubtitle, text(m_subtitle));
        }
        // Only templates with the watermark control get the picture, so this one method serves
        // both page styles.
        if (item(ctl::Watermark) != nullptr)
            setBitmap(ctl::Watermark, res::GraphicsAssets::instance().bitmap(192));
        return true;
    }
    bool OnQueryCancel() override { return wizard()->confirmCancel(); }
    LRESULT OnWizardNext() override { return wizard()->nextPageId(static_cast<int>(resourceId())); }

private:
    std::uint32_t m_title, m_subtitle;
};

class WelcomePage : public RegPage
{
public:
    WelcomePage() : RegPage(kWelcome) {}
    bool OnInitDialog() override
    {
        RegPage::OnInitDialog();
        setItemText(ctl::WelcomeTitle, text(regstr::WizardTitle));
        return true;
    }
    // Next is the only way on from here. Pressing it runs replacementCheck, which may open the
    // password dialog before any other page appears.
    bool OnSetActive() override
    {
        wizard()->SetWizardButtons(PSWIZB_NEXT);
        return true;
    }
};

// Takes the key-file's name and offers Next only while the field is not empty. Back is not
// offered, so the user cannot return from here to the welcome page and start the replacement check
// a second time.
class NamePage : public RegPage
{
public:
    NamePage() : RegPage(kName, regstr::NameTitle, regstr::NameSubtitle) {}
    bool OnSetActive() override
    {
        // Buttons go off before the field is filled; updateButtons then sets them from the text
        // really in the field.
        wizard()->SetWizardButtons(0);
        setItemText(ctl::NameEdit, qs(state().keyFileName));
        updateButtons();
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == ctl::NameEdit && code == Notification::Changed)
            updateButtons();
        RegPage::OnCommand(id, code);
    }
    LRESULT OnWizardNext() override
    {
        state().keyFileName = cut16(itemText(ctl::NameEdit).toStdU16String());
        return RegPage::OnWizardNext();
    }

private:
    void updateButtons()
    {
        // Changes can be reported while another page is showing. Without the active-page test this
        // page would overwrite the buttons of the visible one.
        if (windowExists() && wizard()->GetActivePage() == this)
            wizard()->SetWizardButtons(itemText(ctl::NameEdit).isEmpty() ? 0 : PSWIZB_NEXT);
    }
};

// Takes the password twice and checks it against the target's policy at each change. Only the
// digest of the password goes into the shared state, and both fields are cleared when the page is
// destroyed.
class PasswordPage : public RegPage
{
public:
    PasswordPage() : RegPage(kPassword, regstr::PasswordTitle, regstr::PasswordSubtitle) {}

    bool OnInitDialog() override
    {
        RegPage::OnInitDialog();
        for (int id : {ctl::Password, ctl::Confirm}) {
            auto* edit = control<QLineEdit>(id);
            // The unique_ptr guards the wrapper until its callback is set; after release() the
            // member pointers are plain observers and must not be deleted here. The callback can
            // find one or both members still null, which is why updateButtons tests them first.
            auto field = std::make_unique<SecureEdit>(edit);
            field->setOnChange([this] { updateButtons(); });
            (id == ctl::Password ? m_password : m_confirm) = field.release(); // owned by the edit
        }
        // Also fills m_flags and m_strength, which the scoring calls in problem() need. A returned
        // target of 0 makes problem() skip the policy check.
        m_target = feapi::keyFilePasswordTarget(ZxpFEApi_GetTargetPassphraseScore, wizard()->setup().serial(), &m_flags,
                                                &m_strength);
        BOOL ticked = FALSE;
        if (ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(&ticked)) {
            showItem(ctl::AutoLogon);
            enableItem(ctl::AutoLogon);
        }
        // The box starts cleared even where policy shows it, so automatic logon is requested only
        // if the user ticks it.
        setCheckState(ctl::AutoLogon, BST_UNCHECKED);
        return true;
    }
    bool OnSetActive() override
    {
        updateButtons();
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == ctl::ShowTyping && code == Notification::Clicked) {
            const bool masked = !isChecked(ctl::ShowTyping);
            m_password->setMasked(masked);
            m_confirm->setMasked(masked);
        }
        RegPage::OnCommand(id, code);
    }
    LRESULT OnWizardNext() override
    {
        // The field supplies the digest itself, so this method does not handle the password text.
        // Next is offered only when both fields are equal, so the digest of the first one is
        // enough.
        const auto digest = m_password->textDigest();
        state().passwordDigest = SecureBuffer(digest.data(), digest.size());
        state().autoLogonRequested = isChecked(ctl::AutoLogon);
        return RegPage::OnWizardNext();
    }
    void OnDestroy() override
    {
        // The members are still null if OnInitDialog never ran for this page.
        if (m_password != nullptr)
            m_password->clear();
        if (m_confirm != nullptr)
            m_confirm->clear();
    }

    // Why Next is not offered (empty when it is).
    QString problem()
    {
        // Tests run from the simplest to the policy score, and the first that fails gives the
        // text. An empty password gives no text, and neither does an empty confirmation, so the
        // user is not told of a mismatch before typing the second field. In both cases
        // updateButtons still withholds Next, because it requires two equal, non-empty fields.
        const SecureBuffer a = m_password->text(), b = m_confirm->text();
        if (a.empty())
            return {};
        if (!b.empty() && !(a == b))
            return text(regstr::PasswordsDiffer);
        if (m_target == 0)
            return {};
        std::uint32_t met = 0;
        {
            // The field holds UTF-8 but the scoring call takes UTF-16. Text that cannot be
            // converted is scored as an empty string. The converted copy is a further plain copy
            // of the password, so it is wiped as soon as the score is known.
            std::u16string typed =
                platform::toUtf16(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()))
                    .value_or(std::u16string());
            (void)ZxpFEApi_CalculatePassphraseScore(typed.c_str(), m_flags, m_strength, &met);
            secureWipe(typed.data(), typed.size() * sizeof(char16_t));
        }
        // The met rules have to equal the required ones exactly. With required bits 0x05, a result
        // of 0x05 passes, while 0x01 means one rule is still open and leads to the hint.
        if (met == (m_flags & kPolicyBits))
            return {};
        char16_t hint[800] = {};
        ZxpFEApi_GetPassphrasePolicyHintText(met, m_flags, m_strength, hint, 800);
        // simplified() turns line breaks and runs of spaces into single spaces, so the hint flows
        // as one paragraph in the low, word-wrapped policy line.
        QString lines = qs(hint).simplified();
        return qs(res::formatText(regString(regstr::PolicyNotMet), {u16(lines)}));
    }

private:
    void updateButtons()
    {
        if (m_password == nullptr || m_confirm == nullptr)
            return;
        const QString why = problem();
        setItemText(ctl::PolicyLine, why);
        // Tested apart from problem(), which returns no text for an empty field. With a good
        // password and nothing in the confirmation, the policy line stays blank and Next stays
        // off.
        const bool equal = !m_password->empty() && m_password->text() == m_confirm->text();
        if (windowExists() && wizard()->GetActivePage() == this)
            wizard()->SetWizardButtons(equal && why.isEmpty() ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
    }

    SecureEdit* m_password = nullptr;
    SecureEdit* m_confirm = nullptr;
    std::uint32_t m_target = 0, m_flags = 0, m_strength = 0;
};

// Offers a generated 40-letter PEK code that the user must enter a second time before Next is
// available. With the box clear the fields are hidden and Next is free.
class PekPage : public RegPage
{
public:
    PekPage() : RegPage(kPek, regstr::PekTitle, regstr::PekSubtitle) {}

    bool OnInitDialog() override
    {
        RegPage::OnInitDialog();
        // Fixed-pitch letters, so the whole code shows and each letter is easy to copy.
        const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        for (int id : {ctl::PekCode, ctl::PekAgain})
            item(id)->setFont(fixed);
        return true;
    }
    bool OnSetActive() override
    {
        // Back keeps what the user saw: the code they may have written down and what they typed
        // again stay until the box is ticked anew or Generate is pressed.
        showCodeControls();
        // Fills in a code only when the box is ticked and the field is blank, for instance after
        // an earlier attempt to generate one failed.
        if (isChecked(ctl::PekCheck) && itemText(ctl::PekCode).isEmpty())
            generate();
        updateButtons();
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        // Runs for ticking and for clearing alike, so either click replaces the code and a copy
        // written down earlier no longer matches.
        if (id == ctl::PekCheck && code == Notification::Clicked) {
            showCodeControls();
            generate();
        } else if (id == ctl::PekGenerate && code == Notification::Clicked) {
            generate();
        } else if ((id == ctl::PekCode || id == ctl::PekAgain) && code == Notification::Changed) {
            updateButtons();
        }
        RegPage::OnCommand(id, code);
    }
    LRESULT OnWizardNext() override
    {
        state().pekRequested = isChecked(ctl::PekCheck);
        // This local hides the text() helper for the rest of the method.
        QString text = itemText(ctl::PekCode);
        SecureBuffer code(static_cast<std::size_t>(text.size()));
        // Each character gives one byte, its low eight bits: the letter A (0x41) becomes 0x41, so
        // a 40-letter code is hashed as 40 bytes. Whatever has to reproduce this digest must use
        // the same bytes, not UTF-16.
        for (qsizetype i = 0; i < text.size(); ++i)
            code[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text[i].unicode() & 0xFF);
        wipeString(text);
        std::array<std::uint8_t, 20> digest{};
        Zxp_HashBuffer(digest.data(), code.data(), static_cast<std::uint32_t>(code.size()));
        // The state gets its own copy of the 20 bytes, so the array on the stack can be wiped
        // straight after. The digest is stored with the box clear too; pekRequested tells whether
        // a code was wanted.
        state().pekDigest = SecureBuffer(digest.data(), digest.size());
        secureWipe(digest.data(), digest.size());
        return RegPage::OnWizardNext();
    }
    void OnDestroy() override
    {
        wipeText(ctl::PekCode);
        wipeText(ctl::PekAgain);
    }

private:
    void showCodeControls()
    {
        const bool on = isChecked(ctl::PekCheck);
        for (int id : {ctl::PekCode, ctl::PekAgain, ctl::PekLabel, ctl::PekAgainLabel, ctl::PekGenerate})
            showItem(id, on);
    }
    // A new code no longer equals what was entered in the second field, so Next goes off until it
    // is entered again. If newPekCode fails, the field becomes blank and Next stays off while the
    // box is ticked.
    void generate()
    {
        std::u16string code = RegWizard::newPekCode();
        setItemText(ctl::PekCode, qs(code));
        secureWipe(code.data(), code.size() * sizeof(char16_t));
        updateButtons();
    }
    void updateButtons()
    {
        if (!windowExists() || wizard()->GetActivePage() != this)
            return;
        bool ok = true;
        if (isChecked(ctl::PekCheck)) {
            const QString a = itemText(ctl::PekCode), b = itemText(ctl::PekAgain);
            ok = !a.isEmpty() && a == b;
        }
        wizard()->SetWizardButtons(ok ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
    }
};

// Chooses whether to create a default encryption key, and its algorithm and name. The flag in the
// shared state is the master copy: applyFlag sets the check box and the four dependent controls
// from it.
class DefaultKeyPage : public RegPage
{
public:
    DefaultKeyPage() : RegPage(kDefaultKey, regstr::DefaultKeyTitle, regstr::DefaultKeySubtitle) {}

    bool OnInitDialog() override
    {
        RegPage::OnInitDialog();
        // Set before applyFlag, which reads it, so the page opens with the box ticked and the
        // fields enabled.
        state().generateDefaultKey = true;
        // The order of these entries must match kCodes in OnWizardNext, which turns the selected
        // index into the algorithm code.
        insertString(ctl::KeyAlgorithm, 0, QStringLiteral("AES"));
        insertString(ctl::KeyAlgorithm, 1, QStringLiteral("Blowfish"));
        insertString(ctl::KeyAlgorithm, 2, QStringLiteral("3DES"));
        setItemText(ctl::KeyName, qs(state().defaultKeyName));
        setCurSel(ctl::KeyAlgorithm, 0);
        applyFlag();
        return true;
    }
    bool OnSetActive() override
    {
        // Whatever the page before left the buttons at, both ways lead on from here.
        wizard()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        applyFlag();
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == ctl::KeyCheck && code == Notification::Clicked) {
            state().generateDefaultKey = isChecked(ctl::KeyCheck);
            applyFlag();
        }
        RegPage::OnCommand(id, code);
    }
    // Names the page outright, since the order in which the pages were added is not the order in
    // which they are visited.
    LRESULT OnWizardBack() override { return page::Pek; }
    LRESULT OnWizardNext() override
    {
        static constexpr std::uint32_t kCodes[] = {rec::keygen::kAes, rec::keygen::kBlowfish, rec::keygen::kTripleDes};
        state().generateDefaultKey = isChecked(ctl::KeyCheck);
        state().defaultKeyName = cut16(itemText(ctl::KeyName).toStdU16String());
        // Index 1, Blowfish, gives kBlowfish. With no selection, or an index outside 0 to 2, the
        // algorithm already in the state stays.
        if (const int sel = curSel(ctl::KeyAlgorithm); sel >= 0 && sel < 3)
            state().defaultKeyAlgorithm = kCodes[sel];
        return RegPage::OnWizardNext();
    }

private:
    void applyFlag()
    {
        const bool on = state().generateDefaultKey;
        setCheckState(ctl::KeyCheck, on ? BST_CHECKED : BST_UNCHECKED);
        for (int id : {ctl::KeyAlgorithmLabel, ctl::KeyNameLabel, ctl::KeyAlgorithm, ctl::KeyName})
            enableItem(id, on);
    }
};

// Does the real work without user input: it runs configure once the page is active, records the
// outcome and then presses Next itself.
class ProcessPage : public RegPage
{
public:
    ProcessPage() : RegPage(kProcess, regstr::ProcessTitle, regstr::ProcessSubtitle) {}

    bool OnSetActive() override
    {
        wizard()->SetWizardButtons(0);
        // Posting the message lets OnSetActive return before the work begins; calling configure
        // here would hold up the page change until it finished.
        postMessage(WM_USER + 1);
        return true;
    }
    LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) override
    {
        if (message != WM_USER + 1)
            return RegPage::OnMessage(message, wParam, lParam);
        WizardState& s = state();
        // nextPageId sets this mode when the default key page is left; in another mode the page
        // only passes through to the finish page.
        if (s.mode == kModeConfigure) {
            QString progress;
            // Both callbacks hold references to locals, so configure may use them only until it
            // returns. The first reports a step by its text id, the second shows an error text
            // with its code inserted.
            const std::uint32_t result = wizard()->setup().configure(
                s,
                [&](std::uint32_t id) {
                    // setItemText replaces the whole text, so the lines are collected here and
                    // shown again in full at each step.
                    progress += text(id) + QStringLiteral("\r\n");
                    setItemText(ctl::Progress, progress);
                },
                [&](std::uint32_t id, std::uint32_t code) {
                    PromptService::messageBox(this, qs(res::formatText(regString(id), {code})), QString(), MB_OK);
                });
            // Only a result of 0 counts as success. A failure code goes into status, which
            // FinishPage turns into a message.
            s.succeeded = result == 0;
            if (result != 0)
                s.status = result;
        }
        // Next was switched off when the page became active and has to be enabled before it is
        // pressed from code.
        wizard()->SetWizardButtons(PSWIZB_NEXT);
        wizard()->PressButton(PSBTN_NEXT);
        return 0;
    }
};

// Shows how the wizard ended. It is reached after configuration, or straight from the welcome page
// when the old key-file could not be replaced.
class FinishPage : public RegPage
{
public:
    FinishPage() : RegPage(kFinish) {}

    bool OnSetActive() override
    {
        WizardState& s = state();
        // From here on confirmCancel agrees without asking, as there is nothing left to abandon.
        s.finished = true;
        wizard()->SetWizardButtons(PSWIZB_FINISH);
        wizard()->enableItem(IDCANCEL, false);
        QString title, body;
        // Success is tested first, then the two refusals set by replacementCheck. What remains in
        // configure mode is an error code, which the API turns into readable detail.
        if (s.succeeded) {
            title = text(regstr::Success);
            body = text(regstr::SuccessText);
        } else if (s.status == kStatusNotAuthorised) {
            title = text(regstr::NotAuthorised);
            body = text(regstr::NotAuthorisedText);
        } else if (s.status == kStatusMoveFailed) {
            body = text(regstr::NotUpdated);
        } else if (s.mode == kModeConfigure) {
            title = text(regstr::SetupError);
            char16_t detail[1024] = {};
            ZxpFEApi_ZxpErr_FormatErrorMsg(s.status, detail, 1024);
            body = text(regstr::SetupErrorText) + QStringLiteral("\n") + qs(detail);
        }
        // Supplies a title where a branch set none: a failed move gives only the NotUpdated body
        // and so appears under the general error title.
        if (s.status != 0 && title.isEmpty())
            title = text(regstr::Error);
        setItemText(ctl::FinishTitle, title);
        setItemText(ctl::FinishText, body);
        return true;
    }
    bool OnWizardFinish() override
    {
        // Only a key-file that was really configured is attached again; the refusal and failure
        // endings close without it.
        if (state().succeeded && state().mode == kModeConfigure)
            wizard()->setup().reattach();
        return true;
    }
};

// Asks for the password of the current key-file before it may be replaced. IDOK from DoModal means
// the password was proved; a wrong password and Cancel both come back as IDCANCEL.
class ReplaceAuthDialog : public Dialog
{
public:
    ReplaceAuthDialog(KeyFileSetup& setup, QWidget* owner) : Dialog(kAuth, owner), m_setup(setup) {}

    bool OnInitDialog() override
    {
        setIcon(IDC_STATIC, QApplication::windowIcon());
        // Right-aligned in 16 characters, as the name field is wide.
        QString name = QString::fromUtf8(m_setup.tokenName());
        // A name of 6 characters gets 10 spaces in front; one longer than 16 is shown whole, as
        // rightJustified does not cut by default.
        setItemText(ctl::AuthName, name.rightJustified(16, QLatin1Char(' ')));
        enableItem(IDOK, false);
        setFocusTo(ctl::AuthPassword);
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == ctl::AuthPassword && code == Notification::Changed)
            enableItem(IDOK, !itemText(ctl::AuthPassword).isEmpty());
        Dialog::OnCommand(id, code);
    }
    void OnOK() override
    {
        // The same bytes the login hashes: UTF-8 of the typed text.
        const SecureBuffer typed = takeSecretText(ctl::AuthPassword);
        std::array<std::uint8_t, 20> digest{};
        Zxp_HashBuffer(digest.data(), typed.data(), static_cast<std::uint32_t>(typed.size()));
        const bool proved = m_setup.proveOldPassword(digest);
        // The digest stands in for the password in the proof, so it is wiped as soon as the answer
        // is known.
        secureWipe(digest.data(), digest.size());
        // The dialog closes either way, so there is a single try; for another the user has to
        // start the wizard again.
        EndDialog(proved ? IDOK : IDCANCEL);
    }
    void OnDestroy() override { wipeText(ctl::AuthPassword); }

private:
    KeyFileSetup& m_setup;
};

} // namespace

RegWizard::RegWizard(KeyFileSetup& setup, QWidget* owner) : PropertySheet(kSheet, Mode::Wizard, owner), m_setup(setup)
{
    // Set before the pages exist, because NamePage and DefaultKeyPage fill their fields from the
    // state.
    m_state.keyFileName = cut16(regString(regstr::DefaultKeyFileName));
    m_state.defaultKeyName = cut16(regString(regstr::DefaultKeyName));
    // m_pages owns the pages and AddPage gets bare pointers, so the vector must keep them while
    // the sheet is in use. The order here is not the visiting order, which nextPageId decides by
    // page id.
    m_pages.push_back(std::make_unique<WelcomePage>());
    m_pages.push_back(std::make_unique<ProcessPage>());
    m_pages.push_back(std::make_unique<FinishPage>());
    m_pages.push_back(std::make_unique<NamePage>());
    m_pages.push_back(std::make_unique<PasswordPage>());
    m_pages.push_back(std::make_unique<PekPage>());
    m_pages.push_back(std::make_unique<DefaultKeyPage>());
    for (auto& p : m_pages)
        AddPage(p.get());
    setCaption(text(regstr::WizardTitle));
}

RegWizard::~RegWizard()
{
    // Whatever way the wizard ended, a set-up that did not complete leaves the old key-file in place.
    if (!m_state.configurationCompleted)
        m_setup.restoreOldKeyFile();
}

bool RegWizard::OnInitDialog()
{
    setWindowIcon(QApplication::windowIcon());
    // Findable on the session's message bus by class and title, so a second start reaches it.
    const win::UINT flash = win::RegisterWindowMessageW(kFlashMessage);
    m_endpoint = std::make_unique<platform::WindowEndpoint>();
    const auto handler = [this, flash](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
        if (flash != 0 && message == flash) {
            ++m_flashRequests;
            QApplication::alert(this);
        }
        return 0;
    };
    // If the endpoint cannot be created, the wizard still runs, but without a notifier and so
    // without answering flash requests.
    if (m_endpoint->create(u"#32770", regString(regstr::WindowTitle), handler) == win::ERROR_SUCCESS) {
        // Qt watches the endpoint's descriptor, so pending messages are dispatched from the normal
        // event loop and need no thread of their own.
        m_notifier = new QSocketNotifier(m_endpoint->pollFd(), QSocketNotifier::Read, this);
        QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_endpoint->dispatchPending(); });
    }
    return PropertySheet::OnInitDialog();
}

void RegWizard::OnDestroy()
{
    // The notifier watches a descriptor that belongs to the endpoint, so it must go before the
    // endpoint is closed. Closing also matters because the handler holds a pointer to this wizard.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_endpoint)
        m_endpoint->close();
    if (!m_state.configurationCompleted)
        m_setup.restoreOldKeyFile();
    PropertySheet::OnDestroy();
}

// Returns the button pressed. With caption false the title is passed as an empty string instead of
// the wizard's title.
int RegWizard::box(const std::u16string& message, std::uint32_t style, bool caption)
{
    return PromptService::messageBox(this, qs(message), caption ? text(regstr::WizardTitle) : QString(), style);
}

// Returns true to let the wizard close. Before the finish page only an explicit Yes does so.
bool RegWizard::confirmCancel()
{
    if (m_state.finished)
        return true;
    return box(regString(regstr::ConfirmExit), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// Builds 40 letters from A to Z, each equally likely, and returns either the full code or an empty
// string. Callers must treat the empty string as failure.
std::u16string RegWizard::newPekCode()
{
    std::u16string code;
    // One round of 64 bytes yields about 58 usable ones on average, so a second round is rarely
    // needed; the loop covers it.
    while (code.size() < 40) {
        std::array<std::uint8_t, 64> random{};
        if (!platform::fillRandom(random))
            return {}; // no code at all rather than a guessable one
        for (std::uint8_t b : random) {
            // 234 = 9 × 26: values above it would favour the first letters.
            if (b < 234 && code.size() < 40)
                code += static_cast<char16_t>(u'A' + b % 26);
        }
        secureWipe(random.data(), random.size());
    }
    return code;
}

// Decides what follows the welcome page. Without an existing key-file it goes straight to the name
// page; otherwise the old password must be proved and the old file moved aside first. Each failure
// stores a status and jumps to the finish page, so configure is not reached.
int RegWizard::replacementCheck()
{
    if (!m_setup.existingKeyFile())
        return page::Name;
    ReplaceAuthDialog auth(m_setup, this);
    if (auth.DoModal() != IDOK) {
        m_state.status = kStatusNotAuthorised;
        m_state.succeeded = false;
        return page::Finish;
    }
    // Only the continue after a confirmed retry repeats the loop. A break leaves just the switch
    // and lands on the failure exit below.
    for (;;) {
        switch (m_setup.moveOldKeyFileAside()) {
        case KeyFileSetup::MoveResult::Moved:
            return page::Name;
        case KeyFileSetup::MoveResult::NoPath:
            box(regString(regstr::NoKeyFilePath), MB_OK | MB_ICONERROR, false);
            break;
        case KeyFileSetup::MoveResult::NotDetached:
            break;
        case KeyFileSetup::MoveResult::MoveFailed:
            if (box(regString(regstr::MoveRetry), MB_OKCANCEL | MB_ICONWARNING, false) == IDOK) {
                // Waits a second before the next try, through the set-up's seams rather than by a
                // direct sleep.
                m_setup.seams().pause(std::chrono::milliseconds(1000));
                continue;
            }
            // Given up: the token goes back to the old key-file, which is still in place.
            m_setup.abandonMove();
            break;
        }
        m_state.status = kStatusMoveFailed;
        m_state.succeeded = false;
        return page::Finish;
    }
}

// More than a lookup: leaving the welcome page may open dialogs and move the old key-file, and
// leaving the default key page sets the mode that makes ProcessPage configure. Call it only for a
// real step forward. Pages without a successor give -1.
int RegWizard::nextPageId(int current)
{
    switch (current) {
    case page::Welcome:
        return replacementCheck();
    case page::Name:
        return page::Password;
    case page::Password:
        return page::Pek;
    case page::Pek:
        return page::DefaultKey;
    case page::DefaultKey:
        m_state.mode = kModeConfigure;
        return page::Process;
    case page::Process:
        return page::Finish;
    default:
        return -1;
    }
}

int runRegWizard(KeyFileSetup& setup)
{
    int result = 0;
    // Copied out inside the block because the state dies with the wizard. The block also makes the
    // destructor, with its possible restore of the old key-file, run before the backup starts.
    bool completed = false;
    {
        RegWizard wizard(setup, QApplication::activeWindow());
        result = wizard.DoModal();
        completed = wizard.state().configurationCompleted;
    }
    // The backup needs both a normal ending and a completed configuration; finishing after a
    // refusal or failure does not start it.
    if ((result == IDOK || result == ID_WIZFINISH) && completed)
        setup.seams().runKeyFileBackup();
    return result;
}

} // namespace zxp::keyfile
