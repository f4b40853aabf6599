#pragma once
// The burn: the name check, the private staging folder with the media block and the encrypted
// mirror, the free-space check, the image and the write to a blank disc in the chosen recorder,
// and the staging folder removed at the end whatever happened. It runs on the worker thread and
// talks to its page only through BurnView, whose calls the window side queues to its own thread.
// Nothing is written to a disc when any file could not be encrypted.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/optical/DiscRecorder.h"
#include "media/optical/MediaBlockBuilder.h"
#include "platform/SecureBuffer.h"

namespace zxp::optical {

// Text numbers the burn uses (the window side's language table holds them).
namespace txt {
inline constexpr std::uint32_t CryptCoreFailed = 134;
inline constexpr std::uint32_t FolderEmpty = 145;
inline constexpr std::uint32_t ChooseAnotherFolder = 146;
inline constexpr std::uint32_t NotEnoughFreeSpace = 147;
inline constexpr std::uint32_t StagingNotCreated = 148;
inline constexpr std::uint32_t NoInstallFolder = 150;
inline constexpr std::uint32_t NoBlankDisc = 152;
inline constexpr std::uint32_t InsertBlankDisc = 153;
inline constexpr std::uint32_t Validating = 157; // … 163 Completed, one per WriteAction
inline constexpr std::uint32_t Ready = 164;
inline constexpr std::uint32_t Encrypting = 165;
inline constexpr std::uint32_t Enumerating = 166;
inline constexpr std::uint32_t EncryptingToStaging = 167;
inline constexpr std::uint32_t BurningDisc = 168;
inline constexpr std::uint32_t Preparing = 169;
inline constexpr std::uint32_t WritingToDisc = 170;
inline constexpr std::uint32_t StartingThread = 171;
inline constexpr std::uint32_t PressNext = 191;
inline constexpr std::uint32_t PathsTooLong = 192;
inline constexpr std::uint32_t CheckingSource = 193;
// Texts of this system's own checks.
inline constexpr std::uint32_t FilesTooBig = 194;
inline constexpr std::uint32_t FolderLinks = 195;
inline constexpr std::uint32_t NotReadable = 196;
inline constexpr std::uint32_t FilesNotEncrypted = 197;
inline constexpr std::uint32_t NoMediaBlock = 198;
inline constexpr std::uint32_t MediaBlockNotWritten = 199;
inline constexpr std::uint32_t DiscTooSmall = 200;
inline constexpr std::uint32_t FreeSpaceUnknown = 201;
} // namespace txt

enum class AskKind
{
    OkError,          // a box with OK and the error icon
    OkCancelInfo,     // OK and Cancel, information icon
    RetryCancelError, // Retry and Cancel, error icon
    RetryCancelInfo,  // Retry and Cancel, information icon
};

enum class Answer
{
    Ok,
    Cancel,
    Retry,
};

class BurnView
{
public:
    virtual ~BurnView() = default;
    virtual void setHeader(std::uint32_t titleId, std::uint32_t subtitleId) = 0;
    virtual void setPageText(const std::string& text) = 0;
    virtual void setStatus(const std::string& text) = 0;
    virtual void showProgress(bool shown) = 0;
    virtual void setProgressRange(std::uint64_t maximum) = 0;
    virtual void setProgress(std::uint64_t position) = 0;
    // The page's text and the list of paths below it, the status line and bar hidden.
    virtual void showProblems(const std::string& text, const std::vector<std::string>& lines) = 0;
    // Blocks the worker until the user answers.
    virtual Answer ask(const std::string& text, AskKind kind) = 0;
    // From here on a logout no longer closes the wizard.
    virtual void stagingCreated() = 0;
};

struct BurnRequest
{
    std::string source;
    std::uint32_t serial = 0;
    bool keyChosen = false;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    bool passwordAccess = false;
    SecureBuffer password; // UTF-8
    std::string recorderId;
};

struct BurnSeams
{
    std::function<std::string(std::uint32_t id)> text;
    DiscMaster* master = nullptr;
    // Bytes the user may still write where the staging folder is; nothing when unknown.
    std::function<std::optional<std::uint64_t>(const std::string& folder)> freeBytes;
    // The portable reader's files to put at the root with password access; nothing when the
    // install folder is not found.
    std::function<std::optional<std::string>()> roamFolder;
    // The block for the request's key and token; false when either has gone.
    std::function<bool(const BurnRequest& request, BuiltMediaBlock& block)> buildBlock;
};

struct BurnOutcome
{
    bool succeeded = false;
    bool goBackToFolder = false;
    bool pathProblems = false; // the page lists them and offers Back only
    bool toCompletion = false; // the completion page follows with errorText
    std::string errorText;
};

// The real seams: free space by statvfs, the reader's files in <install folder>/RoamFiles, the block
// from the token library through the crypto core.
BurnSeams DefaultBurnSeams(DiscMaster* master, std::function<std::string(std::uint32_t id)> text);

BurnOutcome RunBurn(const BurnRequest& request, BurnView& view, const BurnSeams& seams);

} // namespace zxp::optical
