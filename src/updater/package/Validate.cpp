/*
 * Re-reads the settings, builds a policy from them and the caller's offered version and root, and
 * runs CheckPackage with it. A nonzero result clears the version, deletes the package and picks a
 * text for the user; the time taken is logged either way.
 */
#include "updater/package/Validate.h"

#include "updater/core/Strings.h"

namespace zxp::updater {

int ValidateDownload(const std::filesystem::path& package, UpdaterSettings& settings, const UpdaterVersion* offered,
                     bool showMessages, UpdaterHost& host, UpdaterVersion& downloaded,
                     const std::filesystem::path& root)
{
    const std::uint64_t start = TickMs();
    // Policy changed during the run counts from here on.
    ReadUpdaterSettings(settings);
    host.log.enable(settings.log);
    ValidationPolicy policy;
    policy.installed = settings.installed;
    policy.maximum = settings.maxVersion;
    policy.offered = offered;
    policy.root = root;
    const int result = CheckPackage(package, policy, downloaded, &host.log);
    if (result != 0) {
        downloaded = {};
        std::error_code ec;
        // The error_code form keeps a failed delete from throwing, so the result still reaches the
        // caller.
        std::filesystem::remove(package, ec);
        // Unmanaged, the text carries the result number. Managed, 5 has a text of its own, while
        // 4, say, is put into string 170.
        std::string text;
        if (!settings.managed)
            text = FormatText(UpdaterString(171), {std::to_string(result)});
        else if (result == 5)
            text = UpdaterString(169);
        else
            text = FormatText(UpdaterString(170), {std::to_string(result)});
        if (showMessages) {
            host.log.line("**** - Validation failed (%s)", text.c_str());
            host.show(text, MessageIcon::Error);
        }
    }
    host.log.line("INFO - Validation Took %s", ElapsedText(start).c_str());
    return result;
}

} // namespace zxp::updater
