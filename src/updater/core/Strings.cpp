/*
 * Finds the updater's texts by number and fills in their arguments. A lookup first asks a source
 * function that the program may install, then falls back to a fixed English table, so an unknown
 * number ends as an empty string. The installed source is the one piece of changing state, and a
 * mutex covers both its replacement and its calls. Formatting is separate and stateless: the
 * caller turns numbers into strings first, and the formatter puts them into the text in order.
 */
#include "updater/core/Strings.h"

#include <map>
#include <mutex>

namespace zxp::updater {

namespace {

// The table is built on the first call, which the language makes safe between threads, and it does
// not change afterwards, so lookups need no lock. Numbers 162 and 165 have no entry.
const std::map<std::uint32_t, const char*>& english()
{
    static const std::map<std::uint32_t, const char*> table = {
        {135, "Zentrox+ Updater"},
        {136, "There are no updates available at this time."},
        {137, "Downloading Zentrox+ Update v%s"},
        {138, "There was an error checking for an update."},
        {139, "There was an error downloading the update."},
        {140, "There was an error contacting the update server.\n\nHTTP response status code %d (%s)."},
        {141, "(Connection timed out)."},
        {142, "This will cancel the active download, are you sure?"},
        {143, "1 day"},
        {144, "days"},
        {145, "and"},
        {146, "1 hour"},
        {147, "hours"},
        {148, "1 minute"},
        {149, "minutes"},
        {150, "1 second"},
        {151, "seconds"},
        {152, "Under a second"},
        {153, "remaining"},
        {154, "at"},
        {155, "Downloaded"},
        {156, "of"},
        {157, "MB"},
        {158, "Mb/Sec"},
        {159, "KB"},
        {160, "Kb/Sec"},
        {161, "bytes"},
        {163, "Zentrox+ v%s is now available - you have v%s. \n\nWould you like to download it now?"},
        {164, "(Connection failed)"},
        {166, "The update server returned an error"},
        {167, "Unknown"},
        {168, "Zentrox+ v%s Update is ready for installation."},
        {169, "This installation was rejected due to a policy update.\n\nYou will be notified when a new version is "
              "available."},
        {170, "ERROR (%d): Validation of the downloaded installation failed.\n\nThis could be due to a corrupt file, "
              "or policy change"},
        {171, "ERROR (%d): Validation of the downloaded installation failed."},
        {172, "The trust relationship between this workstation and the primary domain failed."},
        {173, "There was a problem launching the installation. (Error %d:%d)"},
        {174, "Installing Zentrox+ Update"},
        {175, "Error installing - The error returned was %08X."},
        {176, "Error installation must be performed by an Administrator."},
        {177, "Error installation must be performed with Elevated Administrator privileges."},
        {178, "Zentrox+ Updater is not available in a remote session."},
        {179, "Zentrox+ Updater is not enabled. Contact your network administrator."},
        {180, "There was an error creating the local temporary file. (%d)"},
        {181, "There was an error writing to the local temporary file. (%d)"},
        {182, "when checking for updates"},
        {183, "when retrieving version change information"},
        {184, "when retrieving download URL"},
        {185, "Error installing - Failed to locate import in Zentrox+ service API"},
        {186, "Error installing - Failed initialising the Zentrox+ service API"},
        {187, "Error installing - Failed to load Zentrox+ service DLL"},
        {188, "Error installing - Failed to locate Zentrox+ service DLL"},
        {189, "The update has been installed. Restart the computer now to finish it?"},
    };
    return table;
}

// Guards g_source; a std::function must not be replaced while another thread is calling it.
std::mutex g_lock;
std::function<std::string(std::uint32_t)> g_source;

} // namespace

std::string UpdaterString(std::uint32_t id)
{
    {
        // The lock is held while the source runs, so a source must not call UpdaterString or
        // SetUpdaterStringSource itself: the mutex is not recursive.
        std::lock_guard lock(g_lock);
        if (g_source) {
            std::string text = g_source(id);
            if (!text.empty())
                return text;
        }
    }
    // Reached when no source is set or when its answer was empty.
    const auto it = english().find(id);
    return it == english().end() ? std::string() : std::string(it->second);
}

void SetUpdaterStringSource(std::function<std::string(std::uint32_t)> source)
{
    std::lock_guard lock(g_lock);
    // An empty function removes the source, and lookups then use the English table alone.
    g_source = std::move(source);
}

std::string FormatText(const std::string& format, std::initializer_list<std::string> arguments)
{
    std::string out;
    auto next = arguments.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A '%' that ends the text starts no directive and is copied like any other character.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Width digits are skipped, not applied: for "%08X" j passes '0' and '8' and stops at 'X',
        // and the argument goes in exactly as the caller wrote it.
        std::size_t j = i + 1;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9')
            ++j;
        if (j < format.size() && std::string_view("sduX").find(format[j]) != std::string_view::npos) {
            // Arguments come already formatted; a missing one leaves the place empty.
            if (next != arguments.end())
                out += *next++;
            // The loop's own ++i then steps past the conversion letter.
            i = j;
            continue;
        }
        // An unknown directive loses nothing: "%5q" copies the '%' here, and '5' and 'q' follow as
        // plain characters.
        out += format[i];
    }
    return out;
}

} // namespace zxp::updater
