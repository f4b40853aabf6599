/*
 * Names the numbers of the shell module's texts, so that callers write a txt constant instead of a
 * bare number. A constant goes to text(), which yields the UTF-16 string for it, while
 * shellResources() gives access to the module itself. An empty result from text() means the text
 * is missing, so a caller that needs words on screen has to allow for it.
 */
#pragma once
// The shell module's texts by number ("ZxpShlExt"; its satellite may replace any of them).
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::shell {

namespace txt {
// The enum is unscoped with a fixed uint32_t type, so a constant passes to text() without a cast.
// The values are written out because a text is found by its number: an entry can be moved within
// the list, but not renumbered alone.
enum : std::uint32_t
{
    FilesDecrypted = 222,
    DeleteEncryptedVersions = 223,
    FileDecrypted = 224,
    DeleteEncryptedVersion = 225,
    Product = 226,
    ProcessFiles = 227,
    DecryptFiles = 228,
    DecryptFile = 229,
    EncryptFiles = 230,
    EncryptFile = 231,
    EncryptOrDecrypt = 232,
    SomeNeedPassword = 233,
    DecryptTitle = 234,
    EncryptTitle = 235,
    NotDecrypted = 236,
    SeveralNotDecrypted = 237,
    NotEncrypted = 238,
    SeveralNotEncrypted = 239,
    BothDirectionsFailed = 240,
    ErrorCaption = 241,
    DecryptFileHelp = 242,
    ProcessFilesHere = 243,
    DecryptFilesHere = 244,
    DecryptFileHere = 245,
    EncryptFilesHere = 246,
    EncryptFileHere = 247,
    NotDecryptedError = 248,
    SeveralNotDecryptedError = 249,
    NotEncryptedError = 250,
    SeveralNotEncryptedError = 251,
    TipType = 252,
    TipEncryptedSize = 253,
    TipOriginalSize = 254,
    TipMethodPassword = 255,
    TipMethodKey = 256,
    TipAlgorithm = 257,
    TipKeySerial = 258,
    TipEncryptedOn = 259,
    NotLoggedIn = 260,
    NoMemory = 261,
    NoValidName = 262,
    NotWritable = 263,
    EnterDecryptPassword = 264,
    UnknownKey = 284,
    DecryptToFolderVerb = 303,
    // Texts of this system's own on Linux.
    TypeName = 400,
    ChooseFolder = 401,
    InstallDone = 402,
    RemoveDone = 403,
    InstallFailed = 404,
    ShowInfo = 405,
    OpenVerb = 406,
    FirstKeyFileIntro = 407,
    PasswordsDiffer = 408,
    PolicyNotMet = 409,
    SetUpFailed = 410,
    SetUpCancelled = 411,
    LoginCancelled = 412,
    KeyCancelled = 413,
    SetUpDone = 414,
    AttachFailed = 415,
    NotUsable = 416,
    SetUpLater = 417,
    KeyFileReady = 418,
    MenusInstalled = 419,
    MenusMissing = 420,
    MenusPartial = 421,
    // The folder commands.
    NoDeleteRights = 288,
    ConfirmDeleteFolder = 290,
    DecryptFolderItem = 291,
    EncryptFolderItem = 292,
    // The list is not in numeric order (421, then 288 to 292, then 430), and the compiler accepts
    // two names with one value, so look through the whole list before taking a number.
    FolderCommandRefused = 430,
    FolderCommandOneFolder = 431,
    FolderNotEncrypted = 432,
    FolderDeleteFailed = 433,
    WizardNotStarted = 434,
    FolderWizardVerb = 435,
    DeleteFolderVerb = 436,
};
} // namespace txt

const ui::res::ResourceModule& shellResources();
// A text of the module (empty when missing).
std::u16string text(std::uint32_t id);

} // namespace zxp::shell
