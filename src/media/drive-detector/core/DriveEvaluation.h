#pragma once
// What the user is told and offered when a drive arrives, after a login, or when they ask to set
// it up: a decision over the drive's state, the policy mode, the token and the remembered answers.
// Every dialog, the token, the set-up flows and the drive's checks are seams, so the whole
// decision runs against scripted answers.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "media/drive-detector/core/DriveTable.h"
#include "media/drive-detector/core/MessageCatalogue.h"

namespace zxp::rdd {

namespace ask {
inline constexpr char16_t EncryptDisk[] = u"AskEncryptDisk";
inline constexpr char16_t NeverEncryptDisk[] = u"AskNeverEncryptDisk";
inline constexpr char16_t BlockDisk[] = u"AskBlockDisk";
inline constexpr char16_t ReadOnlyDisk[] = u"AskReadOnlyDisk";
inline constexpr char16_t UnableToRead[] = u"AskUnableToRead";
inline constexpr char16_t FsNotSupported[] = u"AskFSNotSupported";
inline constexpr char16_t LoginRoam[] = u"AskLoginZXPRoam";
inline constexpr char16_t DevNotSupported[] = u"AskDevNotSupported";
inline constexpr char16_t DevNotSupportedGpt[] = u"AskDevNotSupportedGPT";
} // namespace ask

// The chooser's answers.
inline constexpr std::uint32_t kChooseFullDisk = 1012;
inline constexpr std::uint32_t kChooseFile = 1013;
// Policy bit: a portable-reader password may open a drive instead of the login.
inline constexpr std::uint32_t kPolicyRoamUnlock = 0x20;

struct TokenFacts
{
    bool exists = false;
    bool loggedIn = false;
    bool setUp = false;
};

struct EvaluationSeams
{
    std::function<std::uint32_t(std::u16string_view value)> askSetting; // this drive's; 1 when missing
    std::function<void(std::u16string_view value, std::uint32_t setting)> setAskSetting;
    // A message of the catalogue: the button, plus kDontShowAgain when the box was ticked.
    std::function<std::uint32_t(Message message, const MessageValues& values)> show;
    std::function<std::uint32_t()> policyMode;
    std::function<std::uint32_t()> policyWord;
    std::function<TokenFacts()> token;
    std::function<bool()> isEnterpriseClient;
    std::function<void()> bringEnterpriseClientForward;
    std::function<bool()> login;
    std::function<void()> postMainButton;
    std::function<std::uint32_t()> chooseKind; // kChooseFullDisk, kChooseFile or Cancel
    std::function<bool()> writeProtected;      // only a definite protection
    std::function<bool()> busTakesFullDisk;
    std::function<std::uint32_t()> dirtyFlag; // 0, or the block flag of a dirty FAT volume
    std::function<bool()> setUpFileMode;
    std::function<bool(std::uint32_t dirtyFlag)> setUpFullDisk;
    std::function<bool()> unlockWithPassword; // raw access, the password dialog, access off
    std::function<void()> evaluateAgain;
    std::function<bool()> encryptionFolderReady;
    std::function<bool()> mountContainer;
    std::function<bool()> readerOutOfDate;
    std::function<void()> configureRoam;
    std::function<void()> driveAvailable;
    std::function<void()> startConversionTimer;
    // Multiple partitions: whether another volume of the disk has already told the user.
    std::function<bool()> diskAlreadyTold;
    std::function<void(Message paused)> resumeOrDecrypt;
};

// One evaluation of a drive already classified; `entry` takes the state, the changed flag, and the
// login and password marks it ends with.
void EvaluateDrive(DriveEntry& entry, EvaluationSeams& seams);

// The block flag of a FAT volume whose boot sector says it was not cleanly unmounted, else 0.
std::uint32_t DirtyVolumeFlag(std::u16string_view fileSystem, std::span<const std::uint8_t, 512> bootSector);

} // namespace zxp::rdd
