/*
 * Asks for a new password twice, grades it against a passphrase policy and hands back its SHA-1
 * digest, directly or through a request struct. The caller sets the public inputs before DoModal,
 * and OnInitDialog then puts in the two secure edits whose change callbacks drive the rest. A
 * change in the first edit rescores the password, refreshes bar and tooltip and re-applies the OK
 * rule; a change in the second re-applies the rule alone. OnOK computes the digest and OnDestroy
 * wipes the edits. A worker thread can go through the request function, which blocks until the GUI
 * thread has finished the dialog.
 */
#include "enterprise/dialogs/PasswordDialog.h"

#include "common/Sha1.h"
#include "enterprise/dialogs/EsResources.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "platform/registry/RegistryKey.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QThread>

#include <cstring>
#include <vector>

namespace zxp::enterprise::dialogs {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;
using Dlg = CGenericPasswordDlg;

namespace {

// Password and Confirm are placeholders that only reserve a rectangle; OnInitDialog replaces them
// with secure edits under the same ids.
constexpr Control kControls[] = {
    {.id = Dlg::SidePicture, .kind = ControlKind::Picture, .rect = {0, 0, 110, 205}},
    {.id = Dlg::Intro,
     .kind = ControlKind::Static,
     .text = u"In order to use Zentrox+ you must setup a password to login to your key-file.  Please set a password "
             u"below.",
     .rect = {120, 10, 268, 26},
     .flags = WordWrap},
    {.id = Dlg::PasswordLabel, .kind = ControlKind::Static, .text = u"Password:", .rect = {120, 46, 80, 8}},
    {.id = Dlg::Password, .kind = ControlKind::Placeholder, .rect = {205, 43, 183, 14}},
    {.id = Dlg::ConfirmLabel, .kind = ControlKind::Static, .text = u"Confirm Password:", .rect = {120, 66, 80, 8}},
    {.id = Dlg::Confirm, .kind = ControlKind::Placeholder, .rect = {205, 63, 183, 14}},
    {.id = Dlg::ShowTyping, .kind = ControlKind::CheckBox, .text = u"Show Typing", .rect = {205, 83, 183, 10}},
    {.id = Dlg::UseAutoLogin,
     .kind = ControlKind::CheckBox,
     .text = u"Use auto-login feature",
     .rect = {205, 97, 183, 10}},
    {.id = Dlg::QualityText, .kind = ControlKind::Static, .text = u"Password Quality", .rect = {120, 116, 268, 8}},
    {.id = Dlg::QualityBar, .kind = ControlKind::Static, .rect = {120, 128, 268, 10}},
    {.id = Dlg::Note, .kind = ControlKind::Static, .rect = {120, 144, 268, 26}, .flags = WordWrap},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {338, 184, 50, 14}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {283, 184, 50, 14}},
};

constexpr ui::DialogTemplate kTemplate{
    .id = Dlg::kTemplateId, .caption = u"%s - Password", .size = {397, 205}, .controls = kControls};

// The constexpr template cannot hold the address of the run-time resource module, so a copy is
// completed on first use. It is static because the dialog is given a reference to it.
const ui::DialogTemplate& passwordTemplate()
{
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy = kTemplate;
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

// Posted by OnInitDialog to the dialog itself and handled in OnMessage.
constexpr std::uint32_t kPostInit = ui::WM_USER + 1;
// Selects the low six bits of policyFlags, the ones applyOkRule compares with the met bits.
constexpr std::uint32_t kPolicyRequirementBits = 0x3F;

// The characters as the front-end's scoring takes them, in a buffer wiped afterwards.
std::vector<char16_t> widened(const SecureBuffer& chars)
{
    // One element more than the characters, filled with zero, so the text stays terminated: three
    // characters give four elements.
    std::vector<char16_t> out(chars.size() + 1, u'\0');
    for (std::size_t i = 0; i < chars.size(); ++i)
        out[i] = static_cast<char16_t>(chars[i]);
    return out;
}

bool sameCharacters(const SecureBuffer& a, const SecureBuffer& b)
{
    // Sizes are compared first so that memcmp cannot run past the shorter buffer. Two empty
    // buffers count as equal without their data pointers being used.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace

// A missing key or value reads as 0, which leaves both auto-login option bits off.
std::uint32_t ReadPolicyConfigOptions()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy") != win::ERROR_SUCCESS)
        return 0;
    return key.readDword(u"PolicyConfigOptions").value_or(0);
}

CGenericPasswordDlg::CGenericPasswordDlg(QWidget* owner) : ui::Dialog(passwordTemplate(), owner) {}

CGenericPasswordDlg::~CGenericPasswordDlg()
{
    // Null when no policy was set, since only then does OnInitDialog skip the attach.
    if (m_quality != nullptr)
        ZxpFEApi_PWQuality_Detach(m_quality);
}

bool CGenericPasswordDlg::OnInitDialog()
{
    // Results of an earlier run are dropped, so a cancelled dialog does not return an old digest.
    m_met = 0;
    m_score = 0;
    passwordDigest = SecureBuffer();
    setCoverBitmap(SidePicture, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop);
    setCaption(windowTitle().replace(QStringLiteral("%s"), esString(kAppTitle)));
    if (boldIntro) {
        QFont bold = item(Intro)->font();
        bold.setBold(true);
        setItemFont(Intro, bold);
    }

    // The casts rely on replaceControl returning the widget it was handed.
    m_password = static_cast<CSecureEditCtrl*>(replaceControl(Password, new CSecureEditCtrl()));
    m_confirm = static_cast<CSecureEditCtrl*>(replaceControl(Confirm, new CSecureEditCtrl()));
    m_password->onChanged = [this] { passwordChanged(); };
    // The confirmation does not affect the score, so only the match has to be checked again.
    m_confirm->onChanged = [this] { applyOkRule(); };
    const bool masked = !isChecked(ShowTyping);
    for (CSecureEditCtrl* edit : {m_password, m_confirm}) {
        edit->setMasked(masked);
        edit->UpdateDisplay();
    }
    setFocusTo(Password);
    enableItem(ui::IDOK, false);

    enableItem(UseAutoLogin, offerAutoLogin);
    showItem(UseAutoLogin, offerAutoLogin);
    // The tick needs both the offer and the policy bit: policyOptions 0x10 without offerAutoLogin
    // leaves the hidden box unchecked, and OnOK tests the offer again.
    setCheckState(UseAutoLogin,
                  offerAutoLogin && (policyOptions & kPolicyAutoLoginTicked) ? ui::BST_CHECKED : ui::BST_UNCHECKED);
    // Without Cancel, Escape and the close box do nothing either.
    enableItem(ui::IDCANCEL, cancelAllowed);
    showItem(ui::IDCANCEL, cancelAllowed);

    // A target of 0 hides the quality controls and leaves m_quality unattached, which the later
    // null checks depend on.
    const bool policy = targetScore != 0;
    showItem(QualityText, policy);
    showItem(QualityBar, policy);
    if (policy) {
        m_quality = ZxpFEApi_PWQuality_Attach(ui::toHandle(item(QualityBar)));
        char16_t text[256] = {};
        ZxpFEApi_GetPassphraseScoreText(policyFlags, policyStrength, text, 255);
        setItemText(QualityText, QString::fromUtf16(text));
        updateHint();
    }
    postMessage(kPostInit);
    return true;
}

ui::LRESULT CGenericPasswordDlg::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kPostInit) {
        // Runs from the message queue, after OnInitDialog has posted it. The bar starts at 0 and
        // its full range is the policy's target score.
        if (targetScore != 0 && m_quality != nullptr) {
            char16_t text[256] = {};
            ZxpFEApi_GetPassphraseScoreText(policyFlags, policyStrength, text, 255);
            setItemText(QualityText, QString::fromUtf16(text));
            ZxpFEApi_PWQuality_SetQuality(m_quality, 0);
            ZxpFEApi_PWQuality_SetRange(m_quality, 0, targetScore);
        }
        return 0;
    }
    return ui::Dialog::OnMessage(message, wParam, lParam);
}

void CGenericPasswordDlg::updateHint()
{
    char16_t hint[800] = {};
    ZxpFEApi_GetPassphrasePolicyHintText(m_met, policyFlags, policyStrength, hint, 800);
    const QString tip = QString::fromUtf16(hint);
    // The label and the bar carry the same tooltip. The hint is escaped before its newlines become
    // <br>; in the other order the tags themselves would be escaped and shown as text.
    for (int id : {QualityText, QualityBar}) {
        if (QWidget* w = item(id))
            w->setToolTip(QStringLiteral("<b>%1</b><br>%2")
                              .arg(esString(kPolicyTitle).toHtmlEscaped(),
                                   tip.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    }
}

void CGenericPasswordDlg::passwordChanged()
{
    if (m_password == nullptr)
        return;
    // An empty password is not scored; it counts as 0 with no requirement met.
    if (m_password->count() > 0) {
        std::vector<char16_t> text = widened(m_password->characters());
        std::uint32_t met = 0;
        m_score = static_cast<int>(ZxpFEApi_CalculatePassphraseScore(text.data(), policyFlags, policyStrength, &met));
        m_met = met;
        // The vector's destructor frees the memory without clearing it, so the wide copy is wiped
        // here, terminator included.
        secureWipe(text.data(), text.size() * sizeof(char16_t));
    } else {
        m_met = 0;
        m_score = 0;
    }
    if (m_quality != nullptr)
        ZxpFEApi_PWQuality_SetQuality(m_quality, m_score);
    // Must follow the update of m_met, which the hint text is built from.
    if (targetScore != 0)
        updateHint();
    applyOkRule();
}

// Decides whether OK is available: the password is not empty, both edits match and, under a
// policy, the required bits are met. The score itself is not tested here.
void CGenericPasswordDlg::applyOkRule()
{
    if (m_password == nullptr || m_confirm == nullptr)
        return;
    bool ok = m_password->count() > 0 && sameCharacters(m_password->characters(), m_confirm->characters());
    // The met bits must equal the required ones exactly. With policyFlags 0x47 the mask leaves
    // 0x07, so m_met 0x07 passes and 0x03 keeps OK off.
    if (targetScore != 0)
        ok = ok && m_met == (policyFlags & kPolicyRequirementBits);
    enableItem(ui::IDOK, ok);
}

void CGenericPasswordDlg::OnCommand(int id, ui::Notification code)
{
    if (id == ShowTyping && code == ui::Notification::Clicked) {
        const bool masked = !isChecked(ShowTyping);
        // setMasked only stores the mode, so each edit needs UpdateDisplay to redraw. The
        // characters stay the same, and no rescoring is needed.
        for (CSecureEditCtrl* edit : {m_password, m_confirm}) {
            if (edit != nullptr) {
                edit->setMasked(masked);
                edit->UpdateDisplay();
            }
        }
    }
    ui::Dialog::OnCommand(id, code);
}

void CGenericPasswordDlg::OnOK()
{
    // The button's state carries the result of applyOkRule, so a call that arrives while the rule
    // fails leaves the dialog open and the digest empty.
    if (!isItemEnabled(ui::IDOK) || m_password == nullptr)
        return;
    // GetTextDigest writes 20 bytes through the raw pointer, so the buffer must have its full size
    // first.
    passwordDigest = SecureBuffer(CSHA1::kDigestSize);
    m_password->GetTextDigest(passwordDigest.data());
    useAutoLogin = offerAutoLogin && isChecked(UseAutoLogin);
    ui::Dialog::OnOK();
}

void CGenericPasswordDlg::OnCancel()
{
    // Without the base call the dialog stays open, which is how a forced request holds out for OK.
    if (cancelAllowed)
        ui::Dialog::OnCancel();
}

void CGenericPasswordDlg::OnDestroy()
{
    // The pointers are null if OnInitDialog has not created the edits yet. The digest is left
    // alone because the caller reads it after DoModal.
    for (CSecureEditCtrl* edit : {m_password, m_confirm}) {
        if (edit != nullptr)
            edit->Wipe();
    }
}

int RunKeyFilePasswordRequest(KeyFilePasswordRequest& request, const AutoLoginCalls& calls)
{
    // Capturing by reference works because both paths below finish the lambda before this function
    // returns, so request and calls outlive it.
    const auto run = [&request, &calls] {
        CGenericPasswordDlg dlg;
        dlg.offerAutoLogin = request.offerAutoLogin;
        dlg.cancelAllowed = false;
        dlg.boldIntro = false;
        dlg.policyFlags = request.policyFlags;
        dlg.policyStrength = request.policyStrength;
        dlg.targetScore = request.targetScore;
        dlg.policyOptions = request.policyOptions;
        const int result = dlg.DoModal();
        if (result == ui::IDOK) {
            // The digest moves out of the dialog first; the auto-login update below therefore
            // reads it from the request.
            request.digest = std::move(dlg.passwordDigest);
            if (request.offerAutoLogin && dlg.useAutoLogin) {
                const auto update = calls.update ? calls.update : [](std::uint32_t serial, const std::uint8_t* c) {
                    return ZxpFEApi_AutoLogin_Update(serial, c);
                };
                const auto enable =
                    calls.enable ? calls.enable : [](bool on) { return ZxpFEApi_AutoLogin_Enable(on) != 0; };
                // An update result of 0 means success, and auto-login is switched on only then.
                // Any other value skips the enable, while the request keeps its digest and IDOK.
                if (update(request.serial, request.digest.data()) == 0)
                    enable(true);
            }
        }
        request.result = result;
    };
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no GUI thread to run on, so the result is -1 and no
    // dialog appears.
    if (app == nullptr)
        return request.result = -1;
    // A blocking queued call to the thread that makes it would deadlock, so the GUI thread runs
    // the dialog directly. Other threads wait here, and the GUI thread's event loop must be
    // running to serve them.
    if (QThread::currentThread() == app->thread())
        run();
    else
        QMetaObject::invokeMethod(app, run, Qt::BlockingQueuedConnection);
    return request.result;
}

} // namespace zxp::enterprise::dialogs
