/*
 * Entry points that let a caller run the validation checks through plain pointers. Each refuses a
 * null output pointer before a log is opened, then hands its check to run, which supplies the log
 * and the machine's sources and returns the check's code unchanged. The log path may be null, and
 * the check then runs with a log that was never opened.
 */
#include "disk/validation/Validation.h"
#include "disk/validation/ZxpValFde.h"

namespace {

using zxp::common::DiagLogFile;
using zxp::validation::Sources;

// The checks read the machine itself; every call opens the caller's log afresh so that each
// check's lines follow one another in the order the caller ran them.
template <typename Check> std::uint32_t run(const char16_t* logPath, Check check)
{
    DiagLogFile log;
    if (logPath != nullptr)
        log.Open(logPath);
    // Built anew for each call; only the service and the EFI partition source are named here, and
    // the other members keep their defaults.
    Sources sources{zxp::diskmodel::serviceClient(), zxp::common::systemEspSource()};
    return check(sources, log);
}

} // namespace

std::uint32_t ZXPVALFDE_CheckSystemType(const char16_t* logPath, std::uint32_t* efi)
{
    if (efi == nullptr)
        return zxp::validation::kInvalidArgument;
    // The check writes through the reference, so whether the caller's value changes on failure is
    // decided by the check, which leaves it alone when the system type cannot be told.
    return run(logPath, [efi](Sources& sources, DiagLogFile& log) {
        return zxp::validation::checkSystemType(sources, log, *efi);
    });
}

std::uint32_t ZXPVALFDE_CheckBootloader(const char16_t* logPath, std::uint32_t* flags)
{
    if (flags == nullptr)
        return zxp::validation::kInvalidArgument;
    return run(logPath, [flags](Sources& sources, DiagLogFile& log) {
        return zxp::validation::checkBootloader(sources, log, *flags);
    });
}

std::uint32_t ZXPVALFDE_CheckDrivers(const char16_t* logPath, std::uint32_t* count)
{
    if (count == nullptr)
        return zxp::validation::kInvalidArgument;
    return run(logPath, [count](Sources& sources, DiagLogFile& log) {
        return zxp::validation::checkDrivers(sources, log, *count);
    });
}

std::uint32_t ZXPVALFDE_CheckDisk(const char16_t* logPath, std::uint32_t* disk, std::uint32_t* partitionNumber,
                                  std::uint32_t* partitionValue, std::uint32_t* scheme, std::uint32_t wholeDisk)
{
    if (disk == nullptr || partitionNumber == nullptr || partitionValue == nullptr || scheme == nullptr)
        return zxp::validation::kInvalidArgument;
    // Capturing by reference holds because run calls the lambda before it returns.
    return run(logPath, [&](Sources& sources, DiagLogFile& log) {
        zxp::validation::DiskChoice choice;
        const std::uint32_t result = zxp::validation::checkDisk(sources, log, wholeDisk != 0, choice);
        // The four outputs are copied together and only on success, so a failed call leaves the
        // caller's values as they were.
        if (result == 0) {
            *disk = choice.disk;
            *partitionNumber = choice.partitionNumber;
            *partitionValue = choice.partitionValue;
            *scheme = choice.scheme;
        }
        return result;
    });
}
