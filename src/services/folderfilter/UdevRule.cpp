/*
 * Builds the udev rule that runs the helper for disks and partitions, and installs or removes it
 * in a given rules folder. installUdevRule resolves the helper's path first and hands the result
 * to udevRuleText and unsafeHelperReason; the file is written only when both accept it. Failures
 * come back as false with a reason in the error string.
 */
#include "services/folderfilter/UdevRule.h"

#include <sys/stat.h>

#include "platform/file/AtomicFile.h"

namespace zxp::folderfilter {

std::optional<std::string> udevRuleText(const std::filesystem::path& helper)
{
    const std::string path = helper.string();
    if (!helper.is_absolute())
        return std::nullopt;
    // The bytes are taken as unsigned so that UTF-8 letters (0x80 and up) pass; as negative chars
    // they would fall under the 0x21 limit meant for blanks and control characters.
    for (const unsigned char c : path)
        if (c < 0x21 || c == 0x7F || c == '"' || c == '$' || c == '%' || c == '\\' || c == '\'')
            return std::nullopt;
    return "# Written by zxpfsd (at its start, or by --install-udev-rule): a removable medium that the\n"
           "# removable-media policy blocks is not mounted by udisks.\n"
           "ACTION==\"add|change\", SUBSYSTEM==\"block\", ENV{DEVTYPE}==\"disk|partition\", "
           "IMPORT{program}=\"" +
           path + " --udev-verdict $devnode\"\n";
}

std::string unsafeHelperReason(const std::filesystem::path& helper)
{
    std::filesystem::path at = helper;
    // For /usr/bin/x this checks the file, then /usr/bin, /usr and /, where has_relative_path
    // turns false. stat follows links, so the folders checked are the real ones only if the path
    // is already resolved.
    for (;;) {
        struct stat st
        {};
        if (::stat(at.c_str(), &st) != 0)
            return at.string() + " cannot be examined";
        if (st.st_uid != 0)
            return at.string() + " does not belong to root";
        // A sticky folder (like /tmp) still lets others replace what they own there, never root's.
        const bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        // A folder above the helper with mode 1777 passes and one with 0775 does not; the helper
        // itself gets no such exception.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyFolder && at != helper))
            return at.string() + " may be written by others than root";
        if (!at.has_relative_path())
            return {};
        at = at.parent_path();
    }
}

bool installUdevRule(const std::filesystem::path& helper, const std::filesystem::path& folder, std::string& error)
{
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(helper, ec);
    if (ec) {
        error = helper.string() + " cannot be found";
        return false;
    }
    const auto text = udevRuleText(real);
    if (!text) {
        error = real.string() + " cannot be named in a udev rule (blanks, quotes or '$' in the path)";
        return false;
    }
    error = unsafeHelperReason(real);
    if (!error.empty())
        return false;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    if (const auto written = zxp::replaceFileAtomically(folder / kUdevRuleName, bytes, {}, 0644)) {
        error = (folder / kUdevRuleName).string() + ": " + written.message();
        return false;
    }
    return true;
}

bool removeUdevRule(const std::filesystem::path& folder, std::string& error)
{
    std::error_code ec;
    // remove reports a missing file through its return value and leaves ec clear, which is why
    // that case ends in success.
    std::filesystem::remove(folder / kUdevRuleName, ec);
    if (ec) {
        error = (folder / kUdevRuleName).string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace zxp::folderfilter
