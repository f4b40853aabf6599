/*
 * Checks a request record, answers it in place and decides which files a request may name.
 * ServeHelperRequest works on a copy: a wrong tag or size becomes the result, the version is
 * answered here, and disk requests go to the context's handler. InsideZxpcore is the path check
 * those handlers call before reading a file.
 */
#include "services/bootadm-helper/HelperServer.h"

#include <sys/stat.h>

#include <cstring>

#include "base/ByteOrder.h"

namespace zxp::bootadm {

bool InsideZxpcore(const std::filesystem::path& zxpcore, const std::filesystem::path& path)
{
    if (zxpcore.empty() || !path.is_absolute() || path.filename().empty())
        return false;
    for (const auto& part : path)
        if (part == "..")
            return false;
    std::error_code ec;
    // If /v is a link to /w, the folder /v/zxpcore resolves to /w/zxpcore, and only paths spelled
    // with /w pass the comparison below.
    const std::filesystem::path folder = std::filesystem::canonical(zxpcore, ec);
    if (ec)
        return false;
    // The folder is named by its real path, so no link stands in for it or for a folder above.
    struct stat info
    {};
    // lstat does not follow a link in the last component, so a link fails the regular-file test,
    // as do directories and devices.
    return path.parent_path() == folder && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool ServeHelperRequest(std::uint32_t code, std::span<std::uint8_t> bytes, const HelperContext& context)
{
    // Checked before the copy, which reads a full record's length.
    if (bytes.size() != kHelperRecordSize)
        return false;
    HelperRecord record;
    std::memcpy(record.data(), bytes.data(), kHelperRecordSize);
    if (loadLe64(record.data() + helperoff::tag) != kHelperInterfaceTag) {
        record.setResult(kHelperWrongTag);
    } else if (record.u32(helperoff::size) != kHelperRecordSize) {
        record.setResult(kHelperWrongSize);
    } else {
        switch (code) {
        case IOCTL_ZXPHLPR_GETVERSION:
            record.setResult(0);
            for (std::size_t i = 0; i < 4; ++i)
                record.setU32(helperoff::version + 4 * i, kHelperVersion[i]);
            break;
        case IOCTL_ZXPHLPR_UPGRADELOADER:
        case IOCTL_ZXPHLPR_INSTALLKEYBOARDS:
        case IOCTL_ZXPHLPR_QUERYKEYBOARDS:
        case IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH:
        case IOCTL_ZXPHLPR_AUTOSAFESTART:
        case IOCTL_ZXPHLPR_MODIFYSTRINGTABLE:
            // A handler that fails early leaves a failure, never a success it did not earn.
            record.setResult(kHelperUnknownRequest);
            if (context.diskRequest)
                record.setResult(context.diskRequest(code, record));
            break;
        default:
            record.setResult(kHelperUnknownRequest);
            break;
        }
    }
    std::memcpy(bytes.data(), record.data(), kHelperRecordSize);
    return true;
}

} // namespace zxp::bootadm
