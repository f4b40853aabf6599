/*
 * Names the numbers of the wizard's texts and declares the two ways to reach them. wizardText
 * fetches a single text and is enough for most uses; wizardResources gives the module behind it. A
 * number here has its wording in the table in WizardTexts.cpp, so a new name needs a row there as
 * well.
 */
#pragma once
// The wizard's texts by number (module "ZxpEncWz"); its satellite may replace any of them.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::folderwizard {

namespace wiztxt {
// Encrypt and decrypt variants have no fixed distance, so one cannot be computed from the other:
// the decrypt text is one above for the captions (23006, 23007), one below for network folders
// (23013, 23012) and two below for open files (23065, 23063). Choose by name. The enum is unscoped
// with a 32-bit base, so its names pass straight to wizardText.
enum : std::uint32_t
{
    EncryptionCaption = 23006,
    DecryptionCaption = 23007,
    Compressed = 23009,
    Product = 23010,
    FsEncrypted = 23011,
    NetworkDecrypt = 23012,
    NetworkEncrypt = 23013,
    RoamingProfile = 23014,
    SystemFile = 23015,
    QuestionableFiles = 23016,
    NotEncryptable = 23017,
    AlreadyOpen = 23018,
    ModeUnsupported = 23019,
    FilterPassive = 23020,
    NotLoggedIn = 23021,
    DriverMissing = 23022,
    KeyInfoFailed = 23024,
    InvalidMarker = 23025,
    NotProtected = 23026,
    Disabled = 23027,
    NoToken = 23028,
    ApiInitFailed = 23029,
    AlreadyEncrypted = 23031,
    NotEncrypted = 23032,
    BackupSuffix = 23033,
    BackupExistsEncrypt = 23034,
    BackupExistsDecrypt = 23035,
    WaitEncrypt = 23037,
    WaitDecrypt = 23038,
    NoDiskSpace = 23039,
    DecryptDone = 23043,
    KeepEncryptedBackup = 23044,
    EncryptDone = 23051,
    KeepPlainBackup = 23052,
    WelcomeEncrypt = 23056,
    WelcomeDecrypt = 23057,
    BackupAdviceEncrypt = 23058,
    BackupAdviceDecrypt = 23059,
    WelcomeTitle = 23060,
    ProgressEncryptTitle = 23061,
    ProgressDecryptTitle = 23062,
    OpenFileDecrypt = 23063,
    OpenFileEncrypt = 23065,
    ChildrenIntro = 23066,
    ChildrenList = 23067,
    Ok = 23068,
    Close = 23069,
    Retry = 23070,
    KeyTitle = 23071,
    PleaseWait = 23073,
    NewEncryptedFolder = 23074,
    CleanupError = 23075,
    FailedSuffix = 23077,
    KeyInstruction = 23078,
    KeyLabel = 23079,
    AlgorithmLabel = 23080,
    FolderLabel = 23081,
    HideFolder = 23082,
    ReadyEncrypt = 23083,
    ReadyEncryptDetail = 23084,
    ReadyDecrypt = 23085,
    ReadyDecryptDetail = 23086,
    SummaryTitle = 23087,
    FolderColumn = 23088,
    StepPrepare = 23089,
    StepEncryptFolder = 23090,
    StepEncryptData = 23091,
    StepValidate = 23092,
    StepDecryptFolder = 23093,
    StepDecryptData = 23094,
    // Texts of this system's own.
    Usage = 23200,
    UnknownCommand = 23201,
    LauncherCaption = 23202,
    BackButton = 23203,
    NextButton = 23204,
    BackupConfirm = 23205,
    NoPath = 23206,
    FinishButton = 23207,
    CancelButton = 23208,
};
} // namespace wiztxt

const ui::res::ResourceModule& wizardResources();
std::u16string wizardText(std::uint32_t id);

} // namespace zxp::folderwizard
