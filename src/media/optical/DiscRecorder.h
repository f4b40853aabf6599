#pragma once
// Recorders and their discs, behind an interface the burn worker and the recorder page use, so that
// tests run them with fakes. The real one is libburn: real drives from its scan, plus "stdio:"
// pseudo-drives (an image file written as a drive would be) named in ZENTROX_ZOVO_STDIO_DRIVES.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zxp::optical {

class DiscImage;

struct RecorderInfo
{
    std::string id;                       // what the burn opens the recorder by
    std::vector<std::string> volumePaths; // device paths (an image file for a pseudo-drive)
    std::string product;
};

// "path,path [product]".
std::string RecorderLabel(const RecorderInfo& recorder);
// Whether the recorder is a pseudo-drive writing an image file.
bool IsImageRecorder(const RecorderInfo& recorder);

// Media type numbers of the disc-burning platform (1 … 19) and their names.
int MediaTypeOfProfile(int profile);
std::string MediaTypeName(int mediaType);

// What a write is doing, for the status line.
enum class WriteAction
{
    Validating = 0,
    Formatting = 1,
    Initializing = 2,
    Calibrating = 3,
    Writing = 4,
    Finishing = 5,
    Completed = 6,
};

struct WriteProgress
{
    WriteAction action = WriteAction::Validating;
    std::uint64_t sectorsWritten = 0;
    std::uint64_t sectorCount = 0;
};

class Recorder
{
public:
    virtual ~Recorder() = default;
    virtual std::vector<int> supportedMediaTypes() = 0;
    // 0 without a medium.
    virtual int currentMediaType() = 0;
    virtual bool isBlank() = 0;
    virtual std::uint64_t freeBytes() = 0;
    // Writes the image and closes the disc; false with error on failure.
    virtual bool write(DiscImage& image, const std::function<void(const WriteProgress&)>& progress,
                       std::string& error) = 0;
    virtual void eject() = 0;
};

class DiscMaster
{
public:
    virtual ~DiscMaster() = default;
    // False with error when the burn backend cannot start.
    virtual bool available(std::string& error) = 0;
    virtual std::vector<RecorderInfo> recorders() = 0;
    // Whether recorders exist that this user may not use: there are disc drives, and every one
    // refuses the user access. Tells "no permission" from "no recorder" when recorders() is empty.
    virtual bool recordersRefused() { return false; }
    // The recorder held for this process until released; nothing with error when it cannot be had.
    virtual std::unique_ptr<Recorder> open(const std::string& id, std::string& error) = 0;
};

// The libburn disc master; stdioDrives are extra pseudo-drives (image paths).
std::unique_ptr<DiscMaster> CreateBurnDiscMaster(std::vector<std::string> stdioDrives);
// Whether sysBlock (sysfs's block class) lists disc drives (SCSI type 5) and the device node of
// every one under dev refuses this user read-write access. False without disc drives, and when a
// drive's node is missing (that is not a refusal).
bool DiscDrivesAllRefused(const std::string& sysBlock = "/sys/class/block", const std::string& dev = "/dev");
// The pseudo-drives the environment names (ZENTROX_ZOVO_STDIO_DRIVES, separated by ';').
std::vector<std::string> StdioDrivesFromEnvironment();

} // namespace zxp::optical
