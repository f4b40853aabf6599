// zxpkeygallery: renders the key dialogs to PNG files over a made-up key-file, so that a person can
// look at them.
//     zxpkeygallery [--out FOLDER] [--list] [NAME...]
#include "frontend-api/keydialogs/ChangePasswordDialog.h"
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/keydialogs/KeyManagerDialog.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "frontend-api/keydialogs/PickerDialog.h"
#include "frontend-api/keydialogs/PreBootPasswordDialog.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "ui/Dialog.h"
#include "ui/ProgramStart.h"
#include "ui/Screenshot.h"

#include <QApplication>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
using namespace zxp::feapi::testing;
using namespace zxp::ui;
namespace code = zxp::feapi::code;

namespace {

// Serial of the token that fillToken gives names and keys; the samples that need an unlocked token
// with content open it, while the locked and the not-set-up login use serials of their own.
constexpr std::uint32_t kWork = 0x4A21C0DE;

// Id 1001 has to match the id SlotListSample passes to createOverPlaceholder: the real list takes
// over this rectangle.
constexpr Control kListControls[] = {
    {.id = 1001, .kind = ControlKind::Placeholder, .rect = {7, 7, 300, 120}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {257, 134, 50, 14}},
};
constexpr DialogTemplate kListTemplate{
    .id = 1, .caption = u"Zentrox+ Key Slots", .size = {314, 155}, .controls = kListControls};

// The slot list is a control and cannot be drawn without a window around it, so this small dialog
// hosts it for the picture.
class SlotListSample : public Dialog
{
public:
    SlotListSample() : Dialog(kListTemplate) {}
    bool OnInitDialog() override
    {
        // A null result leaves the dialog without its list but still up. Otherwise init ties the
        // list to a token before the rows are filled, and the default row is chosen last because
        // it can only be selected once the rows are there.
        if (KeySlotList* list = KeySlotList::createOverPlaceholder(*this, 1001)) {
            list->init(kWork);
            list->refreshAll();
            list->selectDefaultRow();
        }
        return true;
    }
};

// Sets up three states in the fake, one per serial: a token with keys, one locked and one not set
// up. The sample windows receive just a serial, so the serial decides which state they show.
void fillToken(FakeTokenCalls& calls)
{
    // Key indexes 0, 1 and 3 are filled and 2 is left out, so the slots have a gap and the key
    // generation wizard has a free one to work with. The keys differ in algorithm, length and
    // terminator to make their rows differ too.
    FakeToken& work = calls.tokens[kWork];
    work.name = u"Office key-file";
    work.hasGroupCode = true;
    work.groupCode = 0x00C0FFEE;
    work.keys[0] = FakeKey{.name = u"Finance", .isDefault = true};
    work.keys[1] = FakeKey{.name = u"Projects", .algorithm = 2, .keyLength = 168};
    work.keys[3] = FakeKey{.name = u"Archive 2019", .algorithm = 1, .keyLength = 448, .terminator = 3};
    FakeToken& locked = calls.tokens[0x0BADF00D];
    locked.name = u"Old laptop";
    // Despite its name this field takes a result code, not a yes or no: here the one for a token
    // locked by failures.
    locked.unlocked = code::LockedByFailures;
    FakeToken& fresh = calls.tokens[0x13572468];
    fresh.setup = code::NotSetUp;
}

// Builds a dialog that needs no constructor arguments. `before` runs on the finished object but
// ahead of Create, so it can change settings but not controls; when empty it is skipped. The
// events Create left pending are handled before the window is handed over.
template <typename T> std::unique_ptr<QWidget> created(std::function<void(T&)> before = {})
{
    auto d = std::make_unique<T>();
    if (before)
        before(*d);
    d->Create();
    QApplication::processEvents();
    return d;
}

// LoginDialog needs a serial, so created(), which constructs without arguments, cannot build it.
std::unique_ptr<QWidget> loginBox(std::uint32_t serial)
{
    auto d = std::make_unique<LoginDialog>(serial, nullptr);
    d->Create();
    QApplication::processEvents();
    return d;
}

std::unique_ptr<QWidget> picker(bool password)
{
    // PickerOutputs holds bare pointers to these variables, and the dialog lives on after this
    // function returns. As statics they stay valid for as long as the dialog does; both picker
    // samples share them.
    static std::uint32_t keyChosen = 0;
    static std::int32_t slot = 0;
    static std::uint8_t digest[20];
    static std::uint32_t encrypt = 1;
    auto d = std::make_unique<PickerDialog>(
        kWork,
        PickerOutputs{.keyChosen = &keyChosen, .slot = &slot, .passwordDigest = digest, .encryptAttachments = &encrypt},
        false);
    d->Create();
    QApplication::processEvents();
    if (password) {
        // The radio mark and the mode are set by separate calls; the password goes in once the
        // dialog is in password mode.
        d->checkRadioButton(PickerDialog::UseKey, PickerDialog::UsePassword, PickerDialog::UsePassword);
        d->switchMode(1);
        d->setItemText(PickerDialog::Password, QStringLiteral("Secret 1"));
    }
    return d;
}

// The key generation wizard on page `page` (0-3) for the first free slot.
std::unique_ptr<QWidget> wizard(int page)
{
    auto d = std::make_unique<KeyGenWizard>(kWork, 3);
    d->Create();
    QApplication::processEvents();
    // The wizard is walked as a user would do it: page 2 takes two presses of Next, page 0 none.
    // Events are handled after each press so that one page has settled before the next press.
    for (int i = 0; i < page; ++i) {
        d->PressButton(PSBTN_NEXT);
        QApplication::processEvents();
    }
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxpkeygallery", "usage: zxpkeygallery [--out FOLDER] [--list] [NAME...]\n"
                         "  Renders the sample windows to PNG files in FOLDER (default: screenshots), on Qt's\n"
                         "  offscreen platform when there is no display; --list names them.\n"};
    // Help and version are answered before any window system is started, so they work without one.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // The windows are only drawn into files: no display is needed.
    if (!zxp::ui::startWindows(argc, argv, zxp::ui::Headless::Offscreen))
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    // The dialogs are never handed this object, yet their token calls go to it, so it has to exist
    // before the first window is built and outlive the last one.
    FakeTokenCalls calls;
    fillToken(calls);
    // Each entry holds a function, so its window is built when that function is called and not
    // while the list is put together.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("key-slot-list"), [] { return created<SlotListSample>(); }},
        {QStringLiteral("login"), [] { return loginBox(kWork); }},
        {QStringLiteral("login-not-set-up"), [] { return loginBox(0x13572468); }},
        {QStringLiteral("login-locked"), [] { return loginBox(0x0BADF00D); }},
        {QStringLiteral("key-manager"),
         [] {
             auto d = std::make_unique<KeyManagerDialog>(kWork);
             d->Create();
             QApplication::processEvents();
             return std::unique_ptr<QWidget>(d.release());
         }},
        {QStringLiteral("change-password"),
         [] {
             auto d = std::make_unique<ChangePasswordDialog>(kWork);
             d->Create();
             return std::unique_ptr<QWidget>(d.release());
         }},
        {QStringLiteral("picker"), [] { return picker(false); }},
        {QStringLiteral("picker-password"), [] { return picker(true); }},
        {QStringLiteral("preboot-password"),
         [] {
             auto d = std::make_unique<PreBootPasswordDialog>(
                 PreBootOptions{.userName = u"kim.lee",
                                .policyGiven = true,
                                .showSkipNote = true,
                                .policyFlags = 0x0D,
                                .policyStrength = 8,
                                .warning = u"Full-disk encryption will start after this step."});
             d->Create();
             QApplication::processEvents();
             // The text can only be set after Create, when the password control exists.
             d->setItemText(PreBootPasswordDialog::Password, QStringLiteral("Summer"));
             return std::unique_ptr<QWidget>(d.release());
         }},
        {QStringLiteral("keygen-welcome"), [] { return wizard(0); }},
        {QStringLiteral("keygen-name"), [] { return wizard(1); }},
        {QStringLiteral("keygen-type"), [] { return wizard(2); }},
        {QStringLiteral("keygen-finished"), [] { return wizard(3); }},
    };
    return zxp::ui::finishProgram(runGallery(entries, QApplication::arguments()));
}
