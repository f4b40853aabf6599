/*
 * Hands the search to the reader's record scanner and copies its four numbers; on failure the
 * caller's version stays untouched.
 */
#include "media/drive-detector/core/VersionRecord.h"

#include "media/reader/app/VersionRecord.h"

namespace zxp::rdd {

bool GetFileVersion(const std::filesystem::path& path, FileVersion& version)
{
    roam::VersionNumbers numbers;
    if (!roam::ReadVersionRecord(path.string(), numbers, kMaxVersionScan))
        return false;
    version = {numbers.major, numbers.minor, numbers.build, numbers.revision};
    return true;
}

} // namespace zxp::rdd
