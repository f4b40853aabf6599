/*
 * Lets the user pick an encryption key slot of one key-file, or a password, and hands the choice
 * back through the caller's pointers in PickerOutputs. The exports all end in runPicker(), which
 * first asks the policy for a ready answer and opens the modal dialog only when there is none.
 * OnInitDialog() prepares the controls and posts a message that runs start() for the first
 * selection. From then on m_mode (0 key, 1 password) and m_step (1 message key, 2 attachment key)
 * decide which controls show, what OK requires and which outputs OnOK() writes.
 */
#include "frontend-api/keydialogs/PickerDialog.h"

#include <QApplication>

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/QualityBar.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "platform/SecureBuffer.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QPushButton>

namespace zxp::feapi::keys {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

// The list and the password controls, with the quality caption and bar, occupy the same area from
// y 73 down, so only one set may be visible at a time; switchMode() sees to that. Back starts
// hidden and disabled because it has a use only in step 2.
constexpr Control kControls[] = {
    {.id = PickerDialog::Banner, .kind = ControlKind::Picture, .rect = {0, 0, 300, 30}},
    {.id = PickerDialog::UseKey,
     .kind = ControlKind::Radio,
     .text = u"Use &Encryption Key",
     .rect = {7, 36, 100, 10},
     .flags = Group},
    {.id = PickerDialog::UsePassword, .kind = ControlKind::Radio, .text = u"Use &Password", .rect = {120, 36, 100, 10}},
    {.id = PickerDialog::Info, .kind = ControlKind::Static, .rect = {7, 50, 286, 10}},
    {.id = PickerDialog::SecondInfo, .kind = ControlKind::Static, .rect = {7, 61, 286, 10}, .flags = Hidden},
    {.id = PickerDialog::List, .kind = ControlKind::Placeholder, .rect = {7, 73, 286, 84}},
    {.id = PickerDialog::PasswordLabel, .kind = ControlKind::Static, .text = u"Pass&word:", .rect = {7, 76, 60, 8}},
    {.id = PickerDialog::Password, .kind = ControlKind::PasswordEdit, .rect = {70, 73, 223, 16}},
    {.id = PickerDialog::ConfirmLabel, .kind = ControlKind::Static, .text = u"&Confirm:", .rect = {7, 97, 60, 8}},
    {.id = PickerDialog::Confirm, .kind = ControlKind::PasswordEdit, .rect = {70, 94, 223, 16}},
    {.id = PickerDialog::ShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"&Show Typing",
     .rect = {70, 114, 100, 10}},
    {.id = PickerDialog::QualityCaption, .kind = ControlKind::Static, .rect = {7, 130, 286, 8}, .flags = Hidden},
    {.id = PickerDialog::QualityBar, .kind = ControlKind::Placeholder, .rect = {7, 140, 286, 8}, .flags = Hidden},
    {.id = PickerDialog::EncryptAttachments,
     .kind = ControlKind::CheckBox,
     .text = u"Encrypt &Attachments",
     .rect = {7, 162, 120, 10}},
    {.id = PickerDialog::SameKey,
     .kind = ControlKind::CheckBox,
     .text = u"&Use same key for attachments",
     .rect = {130, 162, 160, 10}},
    {.id = PickerDialog::Back,
     .kind = ControlKind::Button,
     .text = u"< &Back",
     .rect = {133, 180, 50, 14},
     .flags = Hidden | Disabled},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"&OK", .rect = {188, 180, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {243, 180, 50, 14}},
};

constexpr DialogTemplate kTemplate{
    .id = 3077, .caption = u"Zentrox+ Encryption Key Chooser", .size = {300, 201}, .controls = kControls};

// The controls that follow the password mode alone. The quality caption and bar are not in here
// because they also need a policy target, so switchMode() handles them separately.
constexpr int kPasswordControls[] = {PickerDialog::Password, PickerDialog::Confirm, PickerDialog::PasswordLabel,
                                     PickerDialog::ConfirmLabel, PickerDialog::ShowTyping};

std::u16string textOf(const QString& s)
{
    return std::u16string(u16(s));
}

} // namespace

// The struct is copied but its pointers still lead to the caller's variables, which must therefore
// outlive the dialog.
PickerDialog::PickerDialog(std::uint32_t serial, const PickerOutputs& out, bool passwordLocked, QWidget* owner)
    : Dialog(kTemplate, owner), m_serial(serial), m_out(out), m_passwordLocked(passwordLocked)
{}

// Drops the event relay also for a dialog that is destroyed without OnDestroy() having run; after
// OnDestroy() the pointer is already empty and the reset does nothing.
PickerDialog::~PickerDialog()
{
    m_events.reset();
}

bool PickerDialog::OnInitDialog()
{
    m_list = KeySlotList::createOverPlaceholder(*this, List);
    // The null test must come first, as init() is called through the pointer. Ending with IDCANCEL
    // makes runPicker() return Cancelled when the list has nothing for this serial.
    if (m_list == nullptr || m_list->init(m_serial) == code::NotFound) {
        EndDialog(IDCANCEL);
        return true;
    }
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { updateOkButton(); });
    // The clicked row is selected first because OnOK() reads the selection and not the item. A
    // double click on an empty slot ends in OnOK() without effect, since selectedUsed() refuses
    // it.
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        m_list->selectRow(m_list->indexOfTopLevelItem(item));
        OnOK();
    });
    setCaption(qs(keyString(str::PickerCaption)));
    setCoverBitmap(Banner, res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop);
    m_events = relayTokenEvents(*this);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(20);
    setItemFont(Password, f);
    setItemFont(Confirm, f);
    // keyChosen is the only output that tells a key from a password, so without it the caller
    // could not see the difference and the two radio buttons stay hidden.
    m_radiosShown = m_out.keyChosen != nullptr;
    showItem(UseKey, m_radiosShown);
    showItem(UsePassword, m_radiosShown);
    enableItem(UsePassword, !m_passwordLocked);
    checkRadioButton(UseKey, UsePassword, UseKey);
    for (int id : kPasswordControls)
        showItem(id, false);
    // Set before applyAttachmentRule() runs, because setOkCaption() reads this box: with it
    // checked the button starts as OK and not as Next.
    setCheckState(SameKey, BST_CHECKED);
    // encryptAttachments is input and output: its value on entry sets the check box, and a null
    // pointer removes both attachment boxes and selects the plainer prompt.
    if (m_out.encryptAttachments != nullptr) {
        setCheckState(EncryptAttachments, *m_out.encryptAttachments != 0 ? BST_CHECKED : BST_UNCHECKED);
        applyAttachmentRule();
        setItemText(Info, qs(keyString(str::ChooseMessageKey)));
    } else {
        setItemText(Info, qs(keyString(str::ChooseKey)));
        showItem(EncryptAttachments, false);
        showItem(SameKey, false);
    }
    // Fills m_flags and m_strength, which the scoring, the tip and the OK rule use later. A target
    // of 0 means that no policy is in force, and then no bar is created and m_bar stays null.
    m_target = ZxpFEApi_GetTargetPassphraseScore(m_serial, &m_flags, &m_strength);
    if (m_target != 0) {
        char16_t caption[256] = {};
        ZxpFEApi_GetPassphraseScoreText(m_flags, m_strength, caption, 256);
        setItemText(QualityCaption, qs(caption));
        auto* bar = new dialogs::QualityBar;
        // The bar is deleted here only if replaceControl() did not take it; m_bar is set only for
        // a bar that is really in the dialog.
        if (replaceControl(QualityBar, bar) != nullptr) {
            m_bar = bar;
            m_bar->setRange(0, static_cast<int>(m_target));
            m_bar->SetQuality(0);
        } else {
            delete bar;
        }
        updatePolicyTip();
    }
    // Hidden even when a policy is in force, because the dialog opens in key mode; switchMode(1)
    // brings them up.
    showItem(QualityCaption, false);
    showItem(QualityBar, false);
    // Posted and not called, so that start() runs from the message loop once this method has
    // returned.
    postMessage(WM_APP + 1);
    return true;
}

// Wipes both fields however the dialog ends, so a cancelled password does not stay in the edit
// controls.
void PickerDialog::OnDestroy()
{
    m_events.reset();
    wipeText(Password);
    wipeText(Confirm);
}

// Makes the first selection. With no used slot at all it goes to password mode, provided that a
// password is allowed; otherwise it stays in key mode and tries the caller's slot before the
// default row.
void PickerDialog::start()
{
    m_list->refreshAll();
    bool anyUsed = false;
    for (int r = 0; r < m_list->topLevelItemCount(); ++r)
        if (const EncKeySlotInfo* rec = m_list->record(r); rec != nullptr && rec->empty == 0)
            anyUsed = true;
    // All three conditions are needed: without keyChosen the radio buttons are hidden, and the
    // user would have no way back from password mode.
    if (!m_passwordLocked && m_out.keyChosen != nullptr && !anyUsed) {
        checkRadioButton(UseKey, UsePassword, UsePassword);
        switchMode(1);
    }
    if (m_mode == 0) {
        m_list->setFocus();
        // Slots count from 1 for the caller and rows from 0 in the list: a slot of 3 selects row
        // 2. Zero, a negative value, a slot the list lacks or an empty slot leads to the default
        // row.
        const std::int32_t want = m_out.slot != nullptr ? *m_out.slot : 0;
        const EncKeySlotInfo* rec = want > 0 ? m_list->record(want - 1) : nullptr;
        if (rec != nullptr && rec->empty == 0) {
            m_list->selectRow(want - 1);
        } else {
            m_list->showDefaultRow();
            m_list->selectDefaultRow();
        }
    }
    updateOkButton();
}

// True only for a row whose slot holds a key. The row is written in either case, with -2 when
// there is no list, so callers must look at the result before they use it.
bool PickerDialog::selectedUsed(int& row) const
{
    row = m_list != nullptr ? m_list->selectedRow() : -2;
    const EncKeySlotInfo* rec = m_list != nullptr ? m_list->record(row) : nullptr;
    return rec != nullptr && rec->empty == 0;
}

void PickerDialog::updateOkButton()
{
    if (m_mode == 0) {
        int row = 0;
        enableItem(IDOK, selectedUsed(row));
        return;
    }
    const QString password = itemText(Password);
    // The rule bits must match exactly, not just overlap. With m_flags 0x45 the mask leaves 0x05,
    // so m_met must be 0x05; 0x01 keeps OK disabled although the two fields agree.
    enableItem(IDOK, !password.isEmpty() && password == itemText(Confirm) && m_met == (m_flags & 0x3Fu));
}

// Swaps the two sets of controls. m_mode is set first because setOkCaption() and updateOkButton()
// at the end read it to choose their rule.
void PickerDialog::switchMode(int mode)
{
    m_mode = mode;
    const bool attachments = m_out.encryptAttachments != nullptr;
    if (mode == 1) {
        for (int id : kPasswordControls)
            showItem(id);
        // A single password covers message and attachments, so the choice of a second key has no
        // meaning in this mode; the box that turns attachment encryption on stays.
        showItem(SameKey, false);
        showItem(Info, false);
        showItem(SecondInfo, false);
        showItem(List, false);
        showItem(EncryptAttachments, attachments);
        showItem(QualityCaption, m_target != 0);
        showItem(QualityBar, m_target != 0);
        setFocusTo(Password);
    } else {
        for (int id : kPasswordControls)
            showItem(id, false);
        showItem(QualityCaption, false);
        showItem(QualityBar, false);
        showItem(Info);
        showItem(List);
        showItem(EncryptAttachments, attachments);
        showItem(SameKey, attachments);
    }
    setOkCaption();
    updateOkButton();
}

// Runs for a change in either field, since the Confirm text also decides whether OK is enabled.
// m_met goes back to 0 first, so an emptied password does not keep the rules of the previous text.
void PickerDialog::scorePassword()
{
    const QString text = itemText(Password);
    std::uint32_t score = 0;
    m_met = 0;
    if (!text.isEmpty()) {
        const std::u16string t = textOf(text);
        score = ZxpFEApi_CalculatePassphraseScore(t.c_str(), m_flags, m_strength, &m_met);
    }
    if (m_target != 0) {
        // The score is capped at the bar's upper end: with a target of 80, a score of 95 shows as
        // 80.
        if (m_bar != nullptr)
            m_bar->SetQuality(static_cast<int>(std::min(score, m_target)));
        updatePolicyTip();
    }
    updateOkButton();
}

void PickerDialog::updatePolicyTip()
{
    const QString tip = policyTip(str::PasswordPolicy, m_met, m_flags, m_strength);
    for (int id : {int(QualityBar), int(QualityCaption)})
        if (QWidget* w = item(id))
            w->setToolTip(tip);
}

// SameKey can be changed only while attachments are encrypted. Disabling it leaves its check mark
// alone, so the earlier choice is back when encryption is switched on again.
void PickerDialog::applyAttachmentRule()
{
    enableItem(SameKey, isChecked(EncryptAttachments));
    setOkCaption();
}

// Shows Next exactly when OK would lead to the attachment key and not close the dialog. The test
// has to agree with the one in OnOK(), or the button would announce the wrong step.
void PickerDialog::setOkCaption()
{
    const bool next = m_step == 1 && m_mode == 0 && m_out.encryptAttachments != nullptr &&
                      isChecked(EncryptAttachments) && !isChecked(SameKey);
    setItemText(IDOK, qs(keyString(next ? str::NextButton : str::OkButton)));
}

void PickerDialog::OnCommand(int id, Notification code)
{
    switch (id) {
    case UseKey:
    case UsePassword:
        if (code == Notification::Clicked)
            switchMode(id == UsePassword ? 1 : 0);
        return;
    case Password:
    case Confirm:
        if (code == Notification::Changed)
            scorePassword();
        return;
    case ShowTyping:
        if (code == Notification::Clicked) {
            m_showTyping = !m_showTyping;
            setPasswordHidden(Password, !m_showTyping);
            setPasswordHidden(Confirm, !m_showTyping);
        }
        return;
    case EncryptAttachments:
        if (code == Notification::Clicked) {
            // Written at the click and not at OK, so the caller's variable follows the box even if
            // the dialog is cancelled afterwards.
            if (m_out.encryptAttachments != nullptr)
                *m_out.encryptAttachments = isChecked(EncryptAttachments) ? 1 : 0;
            applyAttachmentRule();
        }
        return;
    case SameKey:
        if (code == Notification::Clicked)
            setOkCaption();
        return;
    case Back:
        if (code == Notification::Clicked)
            goBack();
        return;
    default:
        Dialog::OnCommand(id, code);
    }
}

// Writes one choice to one group of outputs, either the message's or the attachments'. Null
// pointers are skipped, and a row without a record leaves all outputs as they were. The slot is
// stored counting from 1, so row 0 gives slot 1.
void PickerDialog::writeKey(int row, std::int32_t* slot, std::uint32_t* high, std::uint16_t* low) const
{
    const EncKeySlotInfo* rec = m_list->record(row);
    if (rec == nullptr)
        return;
    if (slot != nullptr)
        *slot = row + 1;
    if (high != nullptr)
        *high = rec->keySerialHigh;
    if (low != nullptr)
        *low = rec->keySerialLow;
}

// Has three ways through: step 2 stores the attachment key and closes, key mode stores the message
// key and either moves to step 2 or closes, and password mode stores the digest. keyChosen is
// written only on the paths that close the dialog.
void PickerDialog::OnOK()
{
    int row = -2;
    if (m_step == 2) {
        // Checked again here because a double click on a row calls this method without regard to
        // the state of the OK button.
        if (!selectedUsed(row))
            return;
        writeKey(row, m_out.attachmentSlot, m_out.attachmentKeySerialHigh, m_out.attachmentKeySerialLow);
        if (m_out.keyChosen != nullptr)
            *m_out.keyChosen = 1;
        EndDialog(IDOK);
        return;
    }
    if (m_mode == 0) {
        if (!selectedUsed(row))
            return;
        writeKey(row, m_out.slot, m_out.keySerialHigh, m_out.keySerialLow);
        // The visibility test matters for callers without encryptAttachments: their box is hidden,
        // and its state must not lead to step 2.
        if (isItemShown(EncryptAttachments) && isChecked(EncryptAttachments) && !isChecked(SameKey)) {
            m_step = 2;
            // Not tested for null, since selectedUsed() has just found a record for this row.
            const EncKeySlotInfo* rec = m_list->record(row);
            setItemText(SecondInfo, qs(keyString(str::ChooseAttachmentKey)));
            showItem(SecondInfo);
            showItem(Back);
            enableItem(Back);
            for (int id : {int(EncryptAttachments), int(SameKey), int(UseKey), int(UsePassword)})
                showItem(id, false);
            setItemText(IDOK, qs(keyString(str::OkButton)));
            const std::u16string name(rec->name);
            setItemText(Info, qs(res::formatText(keyString(str::MessageKeyChosen), {name, row + 1})));
            m_list->clearSelection();
            if (m_out.attachmentSlot != nullptr) {
                // A slot of -1 asks for the default row; other values are slots counted from 1.
                // After goBack() this variable holds the earlier attachment choice, which is thus
                // selected again.
                if (*m_out.attachmentSlot == -1)
                    m_list->selectDefaultRow();
                else
                    m_list->selectRow(*m_out.attachmentSlot - 1);
            }
            updateOkButton();
            return;
        }
        // Without a separate choice the attachments get the message key, so a caller that passes
        // these pointers finds them filled after every choice of a key.
        writeKey(row, m_out.attachmentSlot, m_out.attachmentKeySerialHigh, m_out.attachmentKeySerialLow);
        if (m_out.keyChosen != nullptr)
            *m_out.keyChosen = 1;
        EndDialog(IDOK);
        return;
    }
    // The button's state stands for the whole password check: updateOkButton() enables it only
    // when the fields agree and the rules are met.
    if (!isItemEnabled(IDOK))
        return;
    if (m_out.passwordDigest != nullptr) {
        // The password has to be taken before the fields are wiped below. If the digest fails the
        // dialog stays open and keyChosen is not touched.
        const SecureBuffer password = takeSecretText(Password);
        if (passwordDigest(password.data(), password.size(), m_out.passwordDigest) != 0)
            return;
    }
    wipeText(Password);
    wipeText(Confirm);
    if (m_out.keyChosen != nullptr)
        *m_out.keyChosen = 0;
    EndDialog(IDOK);
}

// Returns from the attachment key to the message key. A usable attachment selection is stored
// first, so that a second visit to step 2 starts with it.
void PickerDialog::goBack()
{
    int row = -2;
    if (selectedUsed(row))
        writeKey(row, m_out.attachmentSlot, m_out.attachmentKeySerialHigh, m_out.attachmentKeySerialLow);
    m_step = 1;
    // Next can be set without asking setOkCaption(), because step 2 is reached only with
    // attachments encrypted and SameKey unchecked, and neither box could be changed there.
    setItemText(IDOK, qs(keyString(str::NextButton)));
    showItem(Back, false);
    enableItem(Back, false);
    showItem(EncryptAttachments);
    showItem(SameKey);
    showItem(SecondInfo, false);
    setFocusTo(IDOK);
    m_list->clearSelection();
    // The message key was stored when step 1 was left, so its slot serves to restore the
    // selection; slot 2 selects row 1.
    if (m_out.slot != nullptr)
        m_list->selectRow(*m_out.slot - 1);
    setItemText(Info, qs(keyString(str::ChooseMessageKey)));
    // The radio buttons come back only if they were there at the start; callers without keyChosen
    // must not get them.
    showItem(UseKey, m_radiosShown);
    showItem(UsePassword, m_radiosShown);
    updateOkButton();
}

LRESULT PickerDialog::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP + 1) {
        start();
        return 0;
    }
    if (message == WM_APP + 2) {
        const auto event = static_cast<std::uint32_t>(lParam);
        // Events of other key-files are swallowed here, so that removing another one does not
        // close this dialog.
        if (static_cast<std::uint32_t>(wParam) != m_serial)
            return 0;
        // The result 0 differs from IDOK, so runPicker() reports Cancelled when the key-file goes
        // away or is logged out.
        if (event == kEventRemoved || event == kEventLoggedOut)
            EndDialog(0);
        else if (event == kEventKeysChanged || event == kEventKeyRenamed)
            m_list->refreshAll();
        return 0;
    }
    return Dialog::OnMessage(message, wParam, lParam);
}

std::uint32_t runPicker(QWidget* owner, std::uint32_t serial, const PickerOutputs& out)
{
    // A password can be returned only if the caller gave both keyChosen and passwordDigest and set
    // *keyChosen to 0 beforehand; a nonzero value on entry asks for a key.
    const bool passwordPossible = out.keyChosen != nullptr && *out.keyChosen == 0 && out.passwordDigest != nullptr;
    std::uint8_t slot = 0;
    std::uint32_t high = 0;
    std::uint16_t low = 0;
    // When the policy settles on a single key, it is returned without any window, and both the
    // message and the attachment outputs receive it.
    if (ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(serial, passwordPossible ? 1 : 0, &slot, &high, &low)) {
        if (out.keyChosen != nullptr)
            *out.keyChosen = 1;
        for (auto [s, h, l] :
             {std::tuple{out.slot, out.keySerialHigh, out.keySerialLow},
              std::tuple{out.attachmentSlot, out.attachmentKeySerialHigh, out.attachmentKeySerialLow}}) {
            if (s != nullptr)
                *s = slot;
            if (h != nullptr)
                *h = high;
            if (l != nullptr)
                *l = low;
        }
        return 0;
    }
    // Nobody can choose in a process without windows (the mail host's command line).
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return code::Cancelled;
    if (!res::GraphicsAssets::instance().ensureLoaded())
        return code::GeneralFailure;
    // Locked either because the caller cannot take a password or because the policy flag forbids
    // it. The dialog then disables the password radio button and start() does not switch to
    // password mode.
    const bool locked = !passwordPossible || ZxpFEApi_Policy_TestFlagsAbsolute(serial, 0x80000);
    PickerDialog dlg(serial, out, locked, owner);
    // Every result other than IDOK becomes Cancelled, including the 0 that a token event ends the
    // dialog with.
    return dlg.DoModal() == IDOK ? 0u : code::Cancelled;
}

} // namespace zxp::feapi::keys

using zxp::feapi::keys::PickerOutputs;

extern "C" {

std::uint32_t ZxpFEApi_Picker(WindowHandle owner, std::uint32_t serial, std::uint32_t* keyChosen, std::int32_t* slot,
                              std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow, std::int32_t* attachmentSlot,
                              std::uint32_t* attachmentKeySerialHigh, std::uint16_t* attachmentKeySerialLow,
                              std::uint8_t* passwordDigest, std::uint32_t* encryptAttachments)
{
    // No exception may leave a C function, so whatever is thrown inside becomes GeneralFailure.
    try {
        return zxp::feapi::keys::runPicker(zxp::ui::widgetFromHandle(owner), serial,
                                           PickerOutputs{keyChosen, slot, keySerialHigh, keySerialLow, attachmentSlot,
                                                         attachmentKeySerialHigh, attachmentKeySerialLow,
                                                         passwordDigest, encryptAttachments});
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}

// Only a message key is asked for: the null keyChosen and passwordDigest rule out a password, and
// the null encryptAttachments hides the attachment boxes.
std::uint32_t ZxpFEApi_ChooseEncryptionKey(WindowHandle owner, std::uint32_t serial, std::int32_t* slot,
                                           std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow)
{
    return ZxpFEApi_Picker(owner, serial, nullptr, slot, keySerialHigh, keySerialLow, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
}

// Adds the attachment key to the choice but still offers no password, because keyChosen and
// passwordDigest are null.
std::uint32_t ZxpFEApi_ChooseEncryptionKeyEx(WindowHandle owner, std::uint32_t serial, std::int32_t* slot,
                                             std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow,
                                             std::int32_t* attachmentSlot, std::uint32_t* attachmentKeySerialHigh,
                                             std::uint16_t* attachmentKeySerialLow, std::uint32_t* encryptAttachments)
{
    return ZxpFEApi_Picker(owner, serial, nullptr, slot, keySerialHigh, keySerialLow, attachmentSlot,
                           attachmentKeySerialHigh, attachmentKeySerialLow, nullptr, encryptAttachments);
}

} // extern "C"
