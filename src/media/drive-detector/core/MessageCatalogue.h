#pragma once
// The detector's messages about drives as data: one row per message with its dialog, texts,
// default button, "don't show again" box and link, so every message is put together by one
// routine and shown by one dialog family. Texts a medium supplies (its label, the key name of its
// block) are inserted as plain values, never read as formats or markup.
#include <cstdint>
#include <string>
#include <vector>

#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

namespace dlg {
inline constexpr std::uint32_t Info = 145;
inline constexpr std::uint32_t YesNo = 146;
inline constexpr std::uint32_t YesNoNever = 149;
inline constexpr std::uint32_t Link = 151;
inline constexpr std::uint32_t PauseResume = 144;
} // namespace dlg
namespace btn {
inline constexpr std::uint32_t Never = 1014;
inline constexpr std::uint32_t Ok = 1016;
inline constexpr std::uint32_t Yes = 1017;
inline constexpr std::uint32_t No = 1018;
inline constexpr std::uint32_t Cancel = 2;
} // namespace btn
// Added to the button's number when the "don't show again" box was ticked.
inline constexpr std::uint32_t kDontShowAgain = 0x10000;

enum class Message
{
    RemoteDesktop,
    OfferPortableReader,
    DecryptionPaused,
    EncryptionPaused,
    ResumeConversion,
    ConversionComplete,
    OptionsReset,
    EncryptionWillStart,
    RequiredFileMode,
    RequiredFullDisk,
    RequiredEither,
    DriveConnected,
    ReadOnly,
    Blocked,
    ProtectedByPasswordAndKey,
    EncryptionSetUp,
    BusNotSupported,
    FileSystemNotSupported,
    NoFileSystem,
    KeyInfoCorrupt,
    DriveNotSupported,
    UnableToRead,
    EncryptedFoldersExist,
    LoginToDecrypt,
    LoginToDecryptAsk,
    LoginToAccessAsk,
    LoginToEncryptAsk,
    KeyNotAvailable,
    DiskErrorWarning,
    FilesOpen,
    NoSpaceForReader,
    NoSpaceForFileMode,
    SecureDirProblem,
    WriteProtected,
    DecryptWarning,
    ReaderOutOfDate,
    RemoveFullDisk,
    ReaderRemoved,
    ReaderEnabled,
    ReaderPasswordChanged,
    EncryptionRemoved,
    RemoveFileEncryption,
    VolumesOnOneDisk,
};

struct MessageRow
{
    Message message;
    std::uint32_t dialog;
    std::uint32_t heading;
    std::uint32_t body;
    std::uint32_t defaultButton = 0;
    bool dontShowAgain = false;
    bool disablesYes = false;
    bool showDecrypt = false;
};
const std::vector<MessageRow>& messageCatalogue();
const MessageRow& messageRow(Message message);

// What a message needs beyond the drive.
struct MessageValues
{
    bool decrypting = false;
    std::int64_t missingBytes = 0;
    std::uint32_t letterMask = 0;
    std::u16string busName;
    std::uint32_t policyWord = 0;
};

// The dialog's parameter block, texts resolved.
struct MessageParams
{
    std::uint32_t dialog = dlg::Info;
    std::u16string title, heading, body, checkText;
    std::u16string yes, no, never;
    std::u16string linkAddress, linkText;
    std::uint32_t defaultButton = 0;
    std::uint32_t disableButton = 0;
    bool showDecrypt = false;
};
MessageParams messageParams(Message message, const DriveEntry& drive, const MessageValues& values = {});

// A format of the string table filled in one pass: %c, %s, %S, %d and %0nX take the next value as
// it is; a value is never read as a format.
std::u16string fillText(std::u16string_view format, const std::vector<std::u16string>& values);

} // namespace zxp::rdd
