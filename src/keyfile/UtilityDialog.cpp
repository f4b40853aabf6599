/*
 * Lets the user restore a key-file from a backup, or back up the current one and reset to blank,
 * from a dialog or straight from a "-restore" argument. runUtility checks the client mode and the
 * service first, then hands over to restoreChosenFile or the modal dialog. Both paths ask the
 * library where the key-file belongs, let the user pick a file or folder, and leave the file work
 * to the utility functions, whose result codes are turned into messages here. The caller's seams
 * go with each of those file operations, and the wording comes from one string table looked up by
 * id.
 */
#include "keyfile/UtilityDialog.h"

#include "base/codes/Codes.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "keyfile/KeyFileInstall.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

#include <QDir>

#include <cstring>
#include <fstream>

#include <unistd.h>

namespace zxp::keyfile {

using namespace ui;

namespace {

namespace s {
// These ids key kStrings and are what text() and tsuString() take. They are not in numeric order,
// so check a new number against the whole list. Invalid and InvalidChoice share their wording but
// are separate entries, as are Location and LocationAtStart.
constexpr std::uint32_t Unmanaged = 132, NoService = 133, NotAKeyFile = 140, Current = 141, BackupLocation = 143,
                        NotInFolder = 144, CheckLocation = 145, Invalid = 146, FileType = 147, App = 152,
                        InvalidChoice = 160, Overwrite = 166, RestoredFrom = 167, To = 168, BackupCaption = 169,
                        BackupTo = 170, TooLong = 172, Missing = 173, Exists = 174, StopFirst = 175, BackedUp = 176,
                        ResetDone = 177, NotRemoved = 178, CopyFailed = 181, RestoreCaption = 183, ResetCaption = 184,
                        SafetyCopyFailed = 190, RegisterFailed = 191, Location = 142, CopyingCaption = 137,
                        CopyRefused = 138, Reason = 179, ResetTitle = 180, NoPlace = 182, Removable = 162,
                        Network = 163, FolderType = 164, SameFolder = 165, Restoring = 139, TipDoIt = 193,
                        TipExit = 194, TipRestore = 195, TipReset = 196, TipLocation = 197, LocationAtStart = 198;
}

// The utility's picture, beside its title and as its window icon.
constexpr std::uint32_t kIcon = 146;

// Placeholders are filled in the order of the arguments at the call: Overwrite gets the backup
// file first and the destination folder second, so a reworded text has to keep that order.
// CopyFailed prints its number in hex, so a system error of 13 shows as 0xD.
constexpr res::BuiltinString kStrings[] = {
    {s::Unmanaged,
     u"This application is for unmanaged Zentrox+ users only. Please contact your Zentrox+ Enterprise Server "
     u"Administrator for additional information."},
    {s::NoService, u"Zentrox+ service not running."},
    {s::NotAKeyFile, u"That is not a valid Key-File."},
    {s::Current, u"You can not restore the currently active Key-File."},
    {s::BackupLocation, u"Select location of the existing Key-File backup"},
    {s::NotInFolder, u"Error, a Key-File cannot be found in the folder:"},
    {s::CheckLocation, u"Please check the location and try again."},
    {s::Invalid, u"The Key-File is either invalid or not configured."},
    {s::FileType, u"Zentrox+ Key-File"},
    {s::App, u"Zentrox+"},
    {s::InvalidChoice, u"The Key-File is either invalid or not configured."},
    {s::SameFolder,
     u"You have specified the same source and destination. Are you sure you wish to update the settings to use this "
     u"Key-File?\n\nNo file system changes will be made.\n\nSpecified Location:\n%s"},
    {s::Overwrite,
     u"Are you sure you wish to restore the Key file from the specified backup location to the requested "
     u"location?\n\nA Key-File exists in the destination folder and this will be overwritten if you proceed.\n\n"
     u"Specified Backup :\n%s\n\nRequested Destination:\n%s"},
    {s::RestoredFrom, u"Key-File has been restored from:"},
    {s::To, u"to:"},
    {s::BackupCaption, u"Backup Key-File"},
    {s::BackupTo, u"Select location to which to backup the Key-File"},
    {s::TooLong, u"Path too long.  Please specify a new folder to save your backup"},
    {s::Missing, u"The Key-File could not be found and cannot be backed up."},
    {s::Exists,
     u"A Key-File already exists in the destination folder. Please check this file and remove it if it is safe to "
     u"do so, or specify a different destination."},
    {s::StopFirst,
     u"The Key-File must be stopped in order to backup and delete it. This will deactivate Zentrox+ and data "
     u"protected with any related encryption keys will be unavailable unless you restore this Key-File, or another "
     u"with the same keys.\n\nDo you wish to stop the Key-File now?"},
    {s::BackedUp, u"Key-File was successfully backed up to:"},
    {s::ResetDone, u"and Zentrox+ has been reset to a blank state."},
    {s::NotRemoved, u"but the existing Key-File could not be removed"},
    {s::CopyFailed, u"The Key-File could not be copied to the specified destination folder. Error 0x%X"},
    {s::Removable, u"The Key-File cannot be stored on a removable drive. You must select a local drive."},
    {s::Network, u"The Key-File cannot be stored on a network path. You must select a local drive."},
    {s::FolderType,
     u"Error, the folder type for the specified destination \"%s\" is not expected and the Key-File cannot be moved "
     u"to this location.\n\nThe Key-File can only be moved to local folders."},
    {s::Location, u"getting Tokenstore.dat location"},
    {s::LocationAtStart, u"getting Tokenstore.dat location"},
    {s::Restoring, u"restoring your Key-File"},
    {s::TipDoIt, u"Perform the selected operation"},
    {s::TipExit, u"Close this utility"},
    {s::TipRestore, u"Restore a previously created Key-File backup, replacing an existing Key-File if necessary"},
    {s::TipReset, u"Backup the current Key-File and Reset to a default blank state"},
    {s::TipLocation, u"The current location of the Key-File"},
    {s::CopyingCaption, u"Copying Key-File"},
    {s::CopyRefused, u"Failed to copy Key-File. Ensure you have write access to the specified location."},
    {s::Reason, u"Reason"},
    {s::ResetTitle, u"Backup and Reset Key-File"},
    {s::NoPlace,
     u"The Key-File cannot be copied if its current location cannot be established. Try restoring the Key-File "
     u"using the restore option instead."},
    {s::RestoreCaption, u"Restore"},
    {s::ResetCaption, u"Reset"},
    {s::SafetyCopyFailed,
     u"The current Key-File could not be copied to the backups folder first, so it has not been replaced."},
    {s::RegisterFailed, u"The restored Key-File could not be registered in your settings."},
};

// UTF-16 and QString lookups both go through this one module.
const res::ResourceModule& resources()
{
    // Built on first use and kept until the program ends, so the returned reference stays valid
    // for every caller.
    static const res::ResourceModule module("ZxpTSU", kStrings);
    return module;
}

// For Qt prompts and controls; tsuString gives the same entry as UTF-16 for formatText and the
// library's error reports.
QString text(std::uint32_t id)
{
    return qs(resources().string(id));
}

QString pathText(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

// Picture and Location carry no text because OnInitDialog and showLocation fill them. Group stands
// on Restore alone, which makes Reset part of the same radio group. The "Do It" caption is
// replaced at start-up by the name of the selected operation.
constexpr Control kControls[] = {
    {.id = UtilityDialog::Picture, .kind = ControlKind::Picture, .rect = {10, 6, 20, 20}},
    {.id = 1028,
     .kind = ControlKind::Static,
     .text = u"This utility can restore a Key-File backup.",
     .rect = {44, 10, 190, 10}},
    {.id = 1029, .kind = ControlKind::GroupBox, .text = u"Key-File Options", .rect = {8, 26, 226, 58}},
    {.id = UtilityDialog::Restore,
     .kind = ControlKind::Radio,
     .text = u"Restore a Key-File from a &backup location",
     .rect = {16, 38, 150, 16},
     .flags = ControlFlag::Group},
    {.id = UtilityDialog::Reset,
     .kind = ControlKind::Radio,
     .text = u"Backup and &Reset Key-File to blank",
     .rect = {16, 58, 150, 16}},
    {.id = UtilityDialog::DoIt, .kind = ControlKind::DefaultButton, .text = u"&Do It", .rect = {176, 48, 50, 14}},
    {.id = 1030, .kind = ControlKind::GroupBox, .text = u"Current Location of Key-File", .rect = {8, 90, 226, 34}},
    {.id = UtilityDialog::Location, .kind = ControlKind::Static, .rect = {16, 104, 210, 12}},
    {.id = IDOK, .kind = ControlKind::Button, .text = u"E&xit", .rect = {184, 132, 50, 14}},
};
// The width fits the controls: the group boxes and the Exit button end at 234 (8 + 226 and 184 +
// 50), leaving the same margin of 8 on the right of 242 as on the left.
constexpr DialogTemplate kTemplate{
    .id = 131, .caption = u"Zentrox+ Key-File Utility", .size = {242, 153}, .controls = kControls};

// The .dat files of a folder (the extension in any case).
std::vector<fs::path> datFiles(const fs::path& folder)
{
    // Entries are picked by extension alone; whether one really is a key-file is decided later by
    // isKeyFile.
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception, and the caller then treats it like a folder without .dat files.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (platform::equalsNoCase(e.path().extension().string(), ".dat"))
            found.push_back(e.path());
    return found;
}

// Tests only the head of the file, so a true result says nothing about the rest of it.
bool isKeyFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> head(112);
    // The read succeeds only when all 112 bytes arrive: a file of 111 bytes, or one that cannot be
    // opened, is refused before the head is looked at.
    return in.read(reinterpret_cast<char*>(head.data()), 112) && isKeyFileHead(head);
}

// Returns the picked path unchecked, so callers must test the content themselves. Cancel and an
// empty answer both come back as nullopt.
std::optional<fs::path> chooseDat(QWidget* owner, const fs::path& folder)
{
    FileDialogRequest request;
    request.owner = owner;
    request.folder = pathText(folder);
    request.fileName = QStringLiteral("*.dat");
    request.defaultExtension = QStringLiteral("dat");
    request.filters = {{text(s::FileType), QStringLiteral("*.dat")}};
    const auto chosen = PromptService::openFile(request);
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    return fs::path(chosen->toStdString());
}

} // namespace

// The UTF-16 form of a string of this utility, reachable from outside as well because it stands
// after the unnamed namespace.
std::u16string tsuString(std::uint32_t id)
{
    return resources().string(id);
}

// With fullPath the library is asked for the file itself, otherwise for its folder; callers append
// tokenstore.dat only to the folder form. The result is nullopt when the call fails, and also when
// the path cannot be converted or is empty.
std::optional<fs::path> currentKeyFilePlace(bool fullPath, std::uint32_t* status)
{
    // The library is told the size in characters, not bytes: 4096 UTF-16 units.
    std::u16string buffer(4096, u'\0');
    const std::uint32_t st =
        Zxp_GetDefaultPathToTokenStoreW(buffer.data(), static_cast<std::uint32_t>(buffer.size()), fullPath ? 1 : 0);
    // Stored before the check, so the caller gets the code on success and failure alike. A nullopt
    // can still come with status 0, when the call worked but gave no usable path.
    if (status != nullptr)
        *status = st;
    if (st != 0)
        return std::nullopt;
    // Drops the unused tail of the buffer; without this the zero padding would become part of the
    // path.
    buffer.resize(platform::boundedLength(buffer.data(), buffer.size()));
    const auto utf8 = platform::toUtf8(buffer);
    if (!utf8 || utf8->empty())
        return std::nullopt;
    return fs::path(*utf8);
}

// The dialog keeps its own seams, because the operations run later, from button clicks during the
// modal loop.
UtilityDialog::UtilityDialog(utility::Seams seams, QWidget* owner) : Dialog(kTemplate, owner), m_seams(std::move(seams))
{}

bool UtilityDialog::OnInitDialog()
{
    const QIcon icon = res::GraphicsAssets::instance().icon(kIcon);
    setIcon(Picture, icon);
    setWindowIcon(icon);
    showLocation(true);
    // Restore is the starting choice, and the next line gives the action button the matching
    // caption; the two have to change together.
    checkRadioButton(Restore, Reset, Restore);
    setItemText(DoIt, text(s::RestoreCaption));
    const std::pair<int, std::uint32_t> tips[] = {{DoIt, s::TipDoIt},
                                                  {IDOK, s::TipExit},
                                                  {Restore, s::TipRestore},
                                                  {Reset, s::TipReset},
                                                  {Location, s::TipLocation}};
    // A control that is not found is passed over, so a missing id costs its tip and not the
    // dialog.
    for (const auto& [id, tip] : tips)
        if (QWidget* w = item(id))
            w->setToolTip(text(tip));
    return true;
}

// The location line is blanked when the folder cannot be found. The flag only decides whether the
// library's reason is shown in a message too.
void UtilityDialog::showLocation(bool report)
{
    std::uint32_t status = 0;
    const auto folder = currentKeyFilePlace(false, &status);
    if (!folder && report) {
        const std::u16string context = tsuString(s::LocationAtStart);
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(toHandle(this), status, Internal_Zxp_GetLastError(), context.c_str());
    }
    setItemText(Location, folder ? pathText(*folder) : QString());
}

// An empty caption stands for the application name, so callers name one only when a message
// belongs to a particular operation.
int UtilityDialog::say(const QString& message, std::uint32_t style, const QString& caption)
{
    return PromptService::messageBox(this, message, caption.isEmpty() ? text(s::App) : caption, style);
}

void UtilityDialog::OnCommand(int id, Notification code)
{
    // Only the caption follows the radio buttons here. The click still goes on to the base class
    // below, while a click on the action button ends in this method.
    if (code == Notification::Clicked && (id == Restore || id == Reset))
        setItemText(DoIt, text(id == Restore ? s::RestoreCaption : s::ResetCaption));
    if (code == Notification::Clicked && id == DoIt) {
        // The radio state picks the operation at the moment of the click, not the button's
        // caption.
        const bool done = isChecked(Reset) ? backUpAndReset() : restoreFromFolder();
        // Refreshed after failure as well as success, since the dialog stays open when the
        // operation did not complete and would otherwise go on showing the earlier state.
        showLocation();
        if (done)
            EndDialog(IDOK);
        return;
    }
    Dialog::OnCommand(id, code);
}

// Works in the order choose, check, ask, open the setting, copy, record. A false return leaves the
// dialog open for another try; true closes it.
bool UtilityDialog::restoreFromFolder()
{
    FolderRequest request;
    request.owner = this;
    request.title = text(s::BackupLocation);
    const auto chosenFolder = PromptService::browseForFolder(request);
    if (!chosenFolder || chosenFolder->isEmpty())
        return false;
    const fs::path folder = chosenFolder->toStdString();
    const std::vector<fs::path> dats = datFiles(folder);
    std::error_code ec;
    // This looks for the exact lower-case name, while datFiles takes the extension in any case. A
    // folder holding just TOKENSTORE.DAT therefore still passes the next test through the list.
    const bool hasTokenstore = fs::exists(folder / "tokenstore.dat", ec);
    if (!hasTokenstore && dats.empty()) {
        say(text(s::NotInFolder) + QStringLiteral("\n\n") + pathText(folder) + QStringLiteral(".\n\n") +
                text(s::CheckLocation),
            MB_OK | MB_ICONERROR);
        return false;
    }
    std::optional<fs::path> candidate;
    // A single .dat file is taken without asking. With two or more the user chooses, even if one
    // of them is tokenstore.dat.
    if (dats.size() == 1) {
        const fs::path only = hasTokenstore ? folder / "tokenstore.dat" : dats.front();
        if (isKeyFile(only))
            candidate = only;
        else
            say(text(s::Invalid), MB_OK | MB_ICONERROR);
    }
    // Skipped when the single file was accepted. Otherwise the chooser comes back after each
    // unsuitable file, until a key-file is picked or the user cancels.
    while (!candidate) {
        const auto chosen = chooseDat(this, folder);
        if (!chosen)
            return false;
        if (isKeyFile(*chosen))
            candidate = chosen;
        else
            say(text(s::InvalidChoice), MB_OK | MB_ICONERROR);
    }

    // The folder form is used here because the medium check, the messages and the destination path
    // all start from the folder.
    const auto destinationFolder = currentKeyFilePlace(false);
    if (!destinationFolder)
        return false;
    const fs::path destination = *destinationFolder / "tokenstore.dat";
    // A key-file on a medium that can be pulled, or on a share that can go away, takes the token
    // away mid-session: only a local disk holds it.
    const platform::FolderMedium medium =
        m_seams.medium ? m_seams.medium(*destinationFolder) : platform::folderMedium(*destinationFolder);
    // Runs before any question or file change, so an unsuitable destination ends the restore with
    // nothing touched.
    switch (medium) {
    case platform::FolderMedium::LocalDisk:
        break;
    case platform::FolderMedium::Removable:
        say(text(s::Removable), MB_OK | MB_ICONERROR);
        return false;
    case platform::FolderMedium::Network:
        say(text(s::Network), MB_OK | MB_ICONERROR);
        return false;
    case platform::FolderMedium::Other:
        say(qs(res::formatText(tsuString(s::FolderType), {platform::toUtf16Lossy(destinationFolder->string())})),
            MB_OK | MB_ICONERROR);
        return false;
    }
    // The backup folder holds the current key-file itself: only the setting would change, and the
    // user is told so; over another key-file, what is overwritten is named.
    QString question;
    // The files themselves are compared, not the spelling of their paths, so a link to the current
    // key-file counts as the same one. If the destination does not exist yet the error-code form
    // gives false instead of throwing, exists() then fails too, and the question stays empty.
    if (fs::equivalent(*candidate, destination, ec))
        question = qs(res::formatText(tsuString(s::SameFolder), {platform::toUtf16Lossy(folder.string())}));
    else if (fs::exists(destination, ec))
        question = qs(res::formatText(tsuString(s::Overwrite), {platform::toUtf16Lossy(candidate->string()),
                                                                platform::toUtf16Lossy(destinationFolder->string())}));
    if (!question.isEmpty()) {
        std::uint32_t serial = 0;
        // The token is queried only if one was found, so serial is never used unset. When the call
        // returns non-zero for it, the question is skipped and the restore goes straight on.
        const bool blank = Zxp_FindFirstToken(&serial) == 0 && Zxp_IsTokenSetup(serial) != 0;
        if (!blank && say(question, MB_YESNO | MB_ICONQUESTION) != IDYES)
            return false;
    }
    // The setting is written first: a key-file whose place cannot be recorded is not restored.
    platform::RegistryKey key;
    // This step only opens or creates the key; the value follows after the copy. A registry that
    // refuses access thus stops the restore while the files are still as they were.
    if (key.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software", win::KEY_ALL_ACCESS) !=
        win::ERROR_SUCCESS) {
        say(text(s::RegisterFailed), MB_OK | MB_ICONERROR);
        return false;
    }
    // Restored and SameFile both go on to write the setting. The other results return before that,
    // so PathToTokenStore keeps its former value.
    switch (utility::restoreFile(*candidate, destination, m_seams)) {
    case utility::RestoreResult::Restored:
        break;
    case utility::RestoreResult::SameFile:
        break; // the same file: only the setting changes
    case utility::RestoreResult::NotAKeyFile:
        say(text(s::Invalid), MB_OK | MB_ICONERROR);
        return false;
    case utility::RestoreResult::SafetyCopyFailed:
        say(text(s::SafetyCopyFailed), MB_OK | MB_ICONERROR);
        return false;
    case utility::RestoreResult::CopyFailed:
        say(text(s::CopyRefused), MB_OK | MB_ICONERROR, text(s::CopyingCaption));
        return false;
    }
    // Records the full file path, not the folder: for a folder /a/b the value is
    // /a/b/tokenstore.dat. The closing message names the folder alone.
    if (key.writeString(u"PathToTokenStore", platform::toUtf16Lossy(destination.string())) != win::ERROR_SUCCESS) {
        say(text(s::RegisterFailed), MB_OK | MB_ICONERROR);
        return false;
    }
    say(text(s::RestoredFrom) + QStringLiteral("\n\n") + pathText(*candidate) + QStringLiteral("\n\n") + text(s::To) +
            QStringLiteral("\n\n") + pathText(*destinationFolder),
        MB_OK | MB_ICONINFORMATION);
    return true;
}

// Returns true only when the backup was made and the key-file removed. A backup whose original
// could not be removed counts as not done and keeps the dialog open.
bool UtilityDialog::backUpAndReset()
{
    std::uint32_t status = 0;
    // The full path is needed here, since the file itself is copied and then removed.
    const auto current = currentKeyFilePlace(true, &status);
    if (!current) {
        const std::u16string context = tsuString(s::LocationAtStart);
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(toHandle(this), status, Internal_Zxp_GetLastError(), context.c_str());
        say(text(s::NoPlace), MB_OK | MB_ICONERROR);
        return false;
    }
    const QString caption = text(s::BackupCaption);
    // Only a path that is too long brings the folder prompt back; every other outcome returns from
    // inside the switch.
    for (;;) {
        FolderRequest request;
        request.owner = this;
        request.title = text(s::BackupTo);
        const auto chosen = PromptService::browseForFolder(request);
        if (!chosen || chosen->isEmpty())
            return false;
        const fs::path folder = chosen->toStdString();
        // What would refuse the backup is said before the user is asked to stop the key-file.
        utility::ResetOutcome outcome = utility::checkReset(*current, folder, m_seams);
        // Done from checkReset means only that nothing stands in the way; no file work has been
        // asked for yet. Any other result skips the question and goes straight to its message
        // below.
        if (outcome.result == utility::ResetResult::Done) {
            if (say(text(s::StopFirst), MB_YESNO | MB_ICONQUESTION, caption) != IDYES)
                return false;
            // Overwrites the outcome of the check, so one switch reports both a refusal beforehand
            // and a failure during the work itself.
            outcome = utility::backupAndReset(*current, folder, m_seams);
        }
        switch (outcome.result) {
        case utility::ResetResult::Done:
            say(text(s::BackedUp) + QStringLiteral("\n\n") + pathText(folder) + QStringLiteral("/\n\n") +
                    text(s::ResetDone),
                MB_OK | MB_ICONINFORMATION, text(s::ResetTitle));
            return true;
        case utility::ResetResult::PathTooLong:
            say(text(s::TooLong), MB_OK, caption);
            // Inside the switch this continues the outer loop, giving the user another folder to
            // choose.
            continue;
        case utility::ResetResult::NoKeyFile:
            say(text(s::Missing), MB_OK | MB_ICONERROR, caption);
            return false;
        case utility::ResetResult::Exists:
            say(text(s::Exists), MB_OK | MB_ICONERROR, caption);
            return false;
        case utility::ResetResult::CopyFailed:
            say(qs(res::formatText(tsuString(s::CopyFailed), {outcome.systemError})), MB_OK | MB_ICONERROR, caption);
            return false;
        // The copy exists at this point, so the message names its folder first and then gives the
        // system's reason why the original is still there.
        case utility::ResetResult::NotRemoved:
            say(text(s::BackedUp) + QStringLiteral("\n\n") + pathText(folder) + QStringLiteral("/\n\n") +
                    text(s::NotRemoved) + QStringLiteral(" (") + text(s::Reason) + QStringLiteral(" : ") +
                    QString::fromLocal8Bit(std::strerror(outcome.systemError)) + QStringLiteral(")"),
                MB_OK | MB_ICONWARNING, text(s::ResetTitle));
            return false;
        }
        // Reached only by a result without a case above; it keeps such a value from starting the
        // loop again.
        return false;
    }
}

// The direct form without the dialog: the picked file goes to the current key-file's own path,
// with no overwrite question, no medium check and no change to the setting. Returns 0 only for a
// completed restore; cancelling gives 1, the same as a failure.
int restoreChosenFile(const utility::Seams& seams)
{
    std::uint32_t status = 0;
    const auto current = currentKeyFilePlace(true, &status);
    if (!current) {
        // The library's report of why, with what was being done.
        const std::u16string context = tsuString(s::Location);
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(nullptr, status, Internal_Zxp_GetLastError(), context.c_str());
        return 1;
    }
    // The chooser opens in the folder of the current key-file, so picking that very file is easy
    // to do; the SameFile case below answers it with its own message.
    const auto chosen = chooseDat(nullptr, current->parent_path());
    if (!chosen)
        return 1;
    std::uint32_t message = 0;
    int systemError = 0;
    // Cases that only set a message id share the box at the end. A failed copy reports through the
    // library instead, because it has a system error to explain.
    switch (utility::restoreFile(*chosen, *current, seams, nullptr, &systemError)) {
    case utility::RestoreResult::Restored:
        return 0;
    case utility::RestoreResult::SameFile:
        message = s::Current;
        break;
    case utility::RestoreResult::NotAKeyFile:
        message = s::NotAKeyFile;
        break;
    case utility::RestoreResult::SafetyCopyFailed:
        message = s::SafetyCopyFailed;
        break;
    case utility::RestoreResult::CopyFailed: {
        // The system's reason, with what was being done.
        const std::u16string context = tsuString(s::Restoring);
        // The errno value goes through a Windows error code into the library's own code, which is
        // the form the report call takes. ERROR_CANTWRITE is the fallback handed to the first
        // conversion.
        const std::uint32_t code =
            codes::fromWindowsError(platform::win32ErrorFromErrno(systemError, win::ERROR_CANTWRITE));
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(nullptr, code, context.c_str());
        return 1;
    }
    }
    PromptService::messageBox(nullptr, text(message), text(s::App), MB_OK | MB_ICONERROR);
    return 1;
}

// The result is the program's exit value: 0 for a completed operation or for offline stand-alone
// mode, 1 for a refusal, a failure or a cancelled choice.
int runUtility(const std::vector<std::string>& args, utility::Seams seams)
{
    // Comes before the other checks, so in this mode the utility ends quietly, without a message
    // and without waiting for the service.
    if (ZxpFEApi_IsOfflineStandaloneMode())
        return 0;
    if (ZxpFEApi_IsEnterpriseClient()) {
        PromptService::messageBox(nullptr, text(s::Unmanaged), text(s::App), MB_OK | MB_ICONERROR);
        return 1;
    }
    const std::uint32_t uid = ::getuid();
    // The order matters: each call runs only if the one before succeeded, so the library is
    // initialised for this user only once the service is known to be running.
    if (!ZXPCOMM_WaitForServiceStart() || !ZXPCOMM_IsServiceRunning() || !ZXPCOMM_InitDLL(&uid)) {
        PromptService::messageBox(nullptr, text(s::NoService), text(s::App), MB_OK | MB_ICONERROR);
        return 1;
    }
    for (const std::string& a : args)
        if (a.find("-restore") != std::string::npos)
            return restoreChosenFile(seams);
    // The seams can be moved because nothing uses them afterwards; the direct restore above has
    // already returned.
    UtilityDialog dialog(std::move(seams));
    return dialog.DoModal() == IDOK ? 0 : 1;
}

} // namespace zxp::keyfile
