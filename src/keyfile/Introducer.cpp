/*
 * Runs the key-file installer: it parses the command line, shows the dialog and hands an accepted
 * file to install::installBody. The dialog collects a path and an address, and install() checks
 * both, so a file refused there leaves the disk as it was. The file association commands take a
 * separate route through runAssociationCommand, which works through callbacks and starts windows
 * only to show a failed registration. Message texts are looked up by id through kfiString, and the
 * seams given to runIntroducer pass through the dialog to installBody.
 */
#include "keyfile/Introducer.h"

#include "clients/zxpapi/TokenStore.h"
#include "platform/ipc/MessageBus.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace zxp::keyfile {

using namespace ui;

namespace {

using namespace kfistr;

// The placeholders are filled by position where the text is used: RegisterFailed takes one 32-bit
// code, ConfirmReplace takes the current path and then the backup path. Changing their number or
// order here means changing the formatText calls too.
constexpr res::BuiltinString kStrings[] = {
    {InstallFiles, u"Zentrox+ Key-File Install Files"},
    {AnyFile, u"Any File"},
    {RegisterFailed, u"Error registering file extension.\nError %08X"},
    {OpenFailed, u"Failed to open Key-File"},
    {InvalidAddress, u"Invalid email address"},
    {WrongAddress, u"An invalid email address was entered.  Please check and try again."},
    {Corrupt, u"Corrupt key-file.  Please contact your administrator"},
    {CreateFailed, u"Failed to create new Key-File"},
    {ReadFailed, u"Failed to read Key-File"},
    {ConfirmExit, u"Are you sure you want to exit?"},
    {Title, u"Zentrox+ Key-File Installer"},
    {FileType, u"Zentrox+ Key-File"},
    {AppName, u"Zentrox+"},
    {ConfirmReplace,
     u"Installing this key-file replaces your current key-file:\n%s\n\nThe current key-file is kept as:\n%s\n\n"
     u"Install the new key-file?"},
};

// The largest install file read: a key-file is at most 64 KiB.
constexpr std::uintmax_t kMaxInstallFile = 1024 + 64 * 1024;
// The login window's title, as the front end shows it: it is asked to close so that no login is
// under way while the key-file changes.
constexpr char16_t kLoginTitle[] = u"Zentrox+ Login";

// A function-local static is built on first use, so a string can be asked for without depending on
// the initialisation order of other globals.
const res::ResourceModule& resources()
{
    static const res::ResourceModule module("ZxpKFI", kStrings);
    return module;
}

QString text(std::uint32_t id)
{
    return qs(kfiString(id));
}

// The right-hand column starts at x 92 and ends at 360, for example 92 + 268 for the address field
// and 310 + 50 for Cancel, which leaves a margin of 10 in the 370 wide template. Each edit field
// comes directly after the label that carries its & mnemonic; keep the pairs together when adding
// controls.
constexpr Control kControls[] = {
    {.id = IntroducerDialog::Picture, .kind = ControlKind::Picture, .rect = {0, 0, 82, 209}},
    {.id = 1006,
     .kind = ControlKind::Static,
     .text = u"Welcome to the Zentrox+ Key-File Installer.\n\nThis application will configure your Zentrox+ Key-File "
             u"for use on this computer.",
     .rect = {92, 36, 268, 40},
     .flags = ControlFlag::WordWrap},
    {.id = 1005,
     .kind = ControlKind::Static,
     .text = u"Please enter the &location of your key-file",
     .rect = {92, 82, 268, 10}},
    {.id = IntroducerDialog::Path, .kind = ControlKind::Edit, .rect = {92, 94, 208, 13}},
    {.id = IntroducerDialog::Browse, .kind = ControlKind::Button, .text = u"&Browse...", .rect = {306, 93, 54, 14}},
    {.id = 1007,
     .kind = ControlKind::Static,
     .text = u"Please enter the &email address associated with this key-file",
     .rect = {92, 116, 268, 10}},
    {.id = IntroducerDialog::Address, .kind = ControlKind::Edit, .rect = {92, 128, 268, 13}},
    {.id = IDC_STATIC, .kind = ControlKind::Separator, .rect = {92, 176, 268, 1}},
    {.id = IntroducerDialog::Install, .kind = ControlKind::Button, .text = u"&Install", .rect = {252, 184, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {310, 184, 50, 14}},
};
constexpr DialogTemplate kTemplate{
    .id = 102, .caption = u"Zentrox+ Key-File Installer", .size = {370, 209}, .controls = kControls};

// The length test comes first, so an argument shorter than the prefix, such as "/op" against
// "/open:", is simply no match.
bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && platform::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

} // namespace

std::u16string kfiString(std::uint32_t id)
{
    return resources().string(id);
}

// Unknown arguments are ignored. When both "/i" and "/u" are given, "/i" wins whatever their
// order, and an "/open:" path is kept for every kind. The last non-empty path counts; an "/open:"
// with nothing to take leaves an earlier path standing.
IntroducerCommand parseIntroducerArguments(std::span<const std::string> args)
{
    IntroducerCommand command;
    bool install = false, remove = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (platform::equalsNoCase(a, "/i"))
            install = true;
        else if (platform::equalsNoCase(a, "/u"))
            remove = true;
        else if (startsWithNoCase(a, "/open:")) {
            // "/open:" is six characters long, so the path starts at index 6. When that is empty
            // the next argument is consumed whole, even if it looks like a switch: "/open:"
            // followed by "/i" gives the path "/i" and no registration.
            std::string path = a.substr(6);
            if (path.empty() && i + 1 < args.size())
                path = args[++i];
            if (!path.empty())
                command.open = path;
        }
    }
    command.kind = install  ? IntroducerCommand::Kind::Register
                   : remove ? IntroducerCommand::Kind::Unregister
                            : IntroducerCommand::Kind::Dialog;
    return command;
}

IntroducerDialog::IntroducerDialog(const std::optional<std::string>& path, install::Seams seams, QWidget* owner)
    : Dialog(kTemplate, owner), m_preset(path), m_seams(std::move(seams))
{}

fs::path IntroducerDialog::target()
{
    return zxpapi::defaultKeyFilePath();
}

bool IntroducerDialog::OnInitDialog()
{
    setBitmap(Picture, res::GraphicsAssets::instance().bitmap(170));
    if (m_preset)
        setItemText(Path, QString::fromStdString(*m_preset));
    // Runs after the preset path is filled in, but the address is still to be typed, and the focus
    // then goes to the first field the user has to fill.
    updateInstall();
    setFocusTo(m_preset ? Address : Path);
    return true;
}

void IntroducerDialog::OnCommand(int id, Notification code)
{
    if ((id == Address || id == Path) && code == Notification::Changed)
        updateInstall();
    else if (id == Browse && code == Notification::Clicked) {
        FileDialogRequest request;
        request.owner = this;
        request.fileName = QStringLiteral("*.keyfile");
        request.defaultExtension = QStringLiteral("keyfile");
        request.filters = {{text(InstallFiles), QStringLiteral("*.keyfile")}, {text(AnyFile), QStringLiteral("*.*")}};
        if (const auto chosen = PromptService::openFile(request); chosen && !chosen->isEmpty())
            setItemText(Path, *chosen);
        // Brings the button in line with the path just set, without relying on setItemText to
        // raise a Changed notification.
        updateInstall();
    } else if (id == Install && code == Notification::Clicked) {
        install();
        // install() may already have ended the dialog, so the command is not passed on to the base
        // class.
        return;
    }
    Dialog::OnCommand(id, code);
}

void IntroducerDialog::OnCancel()
{
    // Any answer other than No closes the dialog, including a result that is neither Yes nor No.
    if (say(ConfirmExit, MB_YESNO | MB_ICONQUESTION) != IDNO)
        EndDialog(IDCANCEL);
}

int IntroducerDialog::say(std::uint32_t id, std::uint32_t style)
{
    return PromptService::messageBox(this, text(id), text(AppName), style == 0 ? MB_OK : style);
}

void IntroducerDialog::updateInstall()
{
    // Tests only that both fields hold something; whether the path and the address are usable is
    // decided in install().
    enableItem(Install, !itemText(Path).isEmpty() && !itemText(Address).isEmpty());
}

// Each refusal shows a message and returns with the dialog still open, so the user can correct a
// field and try again. The order goes from the fields to the file's size, its contents and finally
// the replacement question.
void IntroducerDialog::install()
{
    const QString pathText = itemText(Path);
    const fs::path path = pathText.toStdString();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        PromptService::messageBox(this, QLatin1Char('\'') + pathText + QStringLiteral("' ") + text(InstallFiles),
                                  text(AppName), MB_OK);
        return;
    }
    const std::u16string address = itemText(Address).toStdU16String();
    // With an empty file, check() can only answer InvalidAddress or Corrupt. Only the first is
    // looked at here, which tests the form of the address before the file is opened.
    if (install::check({}, address) == install::Check::InvalidAddress) {
        say(InvalidAddress);
        return;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // ec now holds the result of file_size, which replaced the one from is_regular_file. It has to
    // be tested before size is used, because a failed file_size returns the largest possible
    // value.
    if (ec || !in) {
        say(OpenFailed);
        return;
    }
    // The limit is 1024 + 65536 = 66560 bytes and is applied before the buffer is allocated, so
    // the size of the chosen file cannot drive the allocation.
    if (size > kMaxInstallFile) {
        say(Corrupt);
        return;
    }
    std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
    // Asks for exactly the size measured above. A file that has become shorter since then sets the
    // stream's fail state and ends here; an empty file reads successfully and is refused as
    // Corrupt by check().
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) {
        say(ReadFailed);
        return;
    }
    switch (install::check(file, address)) {
    case install::Check::Ok:
        break;
    case install::Check::InvalidAddress:
        say(InvalidAddress);
        return;
    case install::Check::WrongAddress:
        say(WrongAddress);
        return;
    case install::Check::Corrupt:
        say(Corrupt);
        return;
    }
    // The file proves little about who made it: the user says yes to the replacement, knowing where
    // the current key-file will be kept.
    const fs::path keyFile = target();
    // symlink_status does not follow links, so a dangling link at the target also counts as
    // something to be replaced. With nothing there the question is skipped.
    if (fs::exists(fs::symlink_status(keyFile, ec))) {
        // freeBackupName only looks for a name and reserves nothing; installBody picks the name
        // again by the same rule when it moves the file.
        const std::u16string question =
            res::formatText(kfiString(ConfirmReplace),
                            {platform::toUtf16Lossy(keyFile.string()),
                             platform::toUtf16Lossy(install::freeBackupName(keyFile.parent_path()).string())});
        if (PromptService::messageBox(this, qs(question), text(AppName), MB_YESNO | MB_ICONWARNING) != IDYES)
            return;
    }
    if (!install::installBody(install::body(file), keyFile, m_seams).installed) {
        say(CreateFailed);
        return;
    }
    // Reached only after installBody reports success; runIntroducer turns IDOK into exit code 0.
    EndDialog(IDOK);
}

// The text goes to standard error first, so the calling setup gets it even when no window can be
// started. A failed removal gets no box.
int runAssociationCommand(IntroducerCommand::Kind kind, const std::function<int(std::string* error)>& change,
                          const std::function<bool()>& startWindows)
{
    std::string error;
    const int err = change(&error);
    if (err == 0)
        return 0;
    std::fprintf(stderr, "zxpkfi: %s\n", error.empty() ? std::strerror(err) : error.c_str());
    // The tests run left to right: startWindows is called only for a failed registration, and an
    // empty function is skipped rather than called.
    if (kind == IntroducerCommand::Kind::Register && startWindows && startWindows()) {
        // The message prints the converted code as eight hex digits, so a code of 5 reads
        // 00000005.
        const auto code = static_cast<std::uint32_t>(platform::win32ErrorFromErrno(err, win::ERROR_CANTWRITE));
        PromptService::messageBox(nullptr, qs(res::formatText(kfiString(RegisterFailed), {code})), text(AppName),
                                  MB_OK | MB_ICONERROR);
    }
    return 1;
}

int runIntroducer(const IntroducerCommand& command, install::Seams seams)
{
    // PostMessageW queues the close request and returns at once, so the dialog does not wait for
    // the login window to go.
    if (const win::HWND login = win::FindWindowW(nullptr, kLoginTitle); login != nullptr)
        (void)win::PostMessageW(login, win::WM_CLOSE, 0, 0);
    if (command.open) {
        std::error_code ec;
        if (!fs::exists(fs::path(*command.open), ec)) {
            PromptService::messageBox(nullptr, text(OpenFailed), text(AppName), MB_OK);
            return 0;
        }
    }
    IntroducerDialog dialog(command.open, std::move(seams));
    // Every end of the dialog other than IDOK, such as a confirmed cancel, gives 1.
    return dialog.DoModal() == IDOK ? 0 : 1;
}

} // namespace zxp::keyfile
