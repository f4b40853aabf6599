/*
 * Turns a numeric text id into a QString in two stages: the table loaded from a language file is
 * asked first, then the built-in English list, and a visible placeholder is the last resort.
 * LoadReaderLanguage swaps the shared table under the same lock ReaderString holds while it looks
 * a text up, so a switch of language cannot pull the table away from a reader. ReaderFormat goes
 * through ReaderString, so a translated pattern is filled with the same arguments as the English
 * one.
 */
#include "media/reader/windows/ReaderTexts.h"

#include <QColor>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ui/QtText.h"
#include "ui/resources/StringTable.h"

namespace zxp::roam {

namespace {

struct Builtin
{
    std::uint32_t id;
    std::u16string_view text;
};

// The ids have gaps and are found by a linear search, so the order is free, but of two entries
// with one id only the first would ever be used. The %-fields belong to the callers' argument
// lists: 157, for instance, takes a heading, the size and the free space, so changing a field here
// means changing its callers too. A doubled ampersand, as in 107, is how a Qt menu shows a single
// one.
constexpr Builtin kStrings[] = {
    {102,
     u"Encrypted Drive %s is now Available\n\nClick the Zentrox+ Roam icon in the tray to exit and secure the drive"},
    {103, u"Zentrox+ Roam Encrypted Drive"},
    {104, u"The Encrypted Drive is %s"},
    {105, u"About Zentrox+ Roam"},
    {106, u"Show Encrypted Drive"},
    {107, u"Exit && Secure Drive"},
    {108, u"Version %d.%d.%d Build %d"},
    {109, u"Failed to get version"},
    {110, u"Maximum file size limit on this PC : %s"},
    {111, u"No Maximum file size limit set"},
    {112, u"This drive is not protected with Zentrox+ Roam"},
    {113, u"This version of the system is not supported"},
    {117, u"Zentrox+ Roam is already running.\n\nOnly 1 instance of Zentrox+ Roam can be used at a time."},
    {120, u"Starting Zentrox+ Encrypted Drive"},
    {121, u"Zentrox+ Roam uses network redirection over port 80 and cannot bind to this port.\n\nIf you have other "
          u"software listening on this port, a web server for example, it must be closed before Zentrox+ Roam can be "
          u"used."},
    {122, u"Securing Encrypted Drive"},
    {123, u"Encrypted Drive Removed"},
    {124, u"Incorrect password"},
    {125,
     u"A file size limit is set on this PC.\n\nThe largest encrypted file you can read from this disk is %s\n\nTo "
     u"increase the file size limit to 4GB click 'Change'. You will need to reboot for the change to take effect."},
    {126, u"Zentrox+ Roam may operate slower due to settings on this PC\n\nPerformance may be improved by switching "
          u"off 'Automatically detect settings' in Internet Explorer.\n\nClick 'Change' to let Zentrox+ Roam change "
          u"the setting for you. If your system requires this setting, ignore this message."},
    {127, u"Admin rights are required to change the file size limit\n\nPlease login as an administrator and try again"},
    {128, u"Writing"},
    {129, u"Reading"},
    {130, u"Failed to add a connection to the encrypted drive."},
    {131, u"The encryption data was not created on this drive.\n\nPlease use the full Zentrox+ product to create a "
          u"new encrypted drive.\n\nDownload a trial from:"},
    {132, u"Zentrox+ is installed on this PC\n\nZentrox+ Roam can only be used on PCs without Zentrox+ installed."},
    {133, u"Zentrox+ Roam has been disabled due to too many incorrect password attempts\n\nThe drive can still be "
          u"accessed using Zentrox+ and the original encryption key"},
    {134, u"You only have 1 password attempt\n\nIf you enter the password incorrectly the drive will be disabled"},
    {135, u"You have %d password attempts"},
    {136, u"Incorrect password\n\nYou have %d password attempts"},
    {137, u"Incorrect password"},
    {138, u"Too many incorrect passwords"},
    {139, u"Failed to get drive information"},
    {140, u"Zentrox+ Roam cannot unlock the drive.\n\nThe drive may be read-only, please check you have write access "
          u"and try again"},
    {141, u"more details"},
    {142, u"Performance could be improved"},
    {144, u"Not enough memory to start Zentrox+ Roam"},
    {146, u"A part of the encrypted disk is missing from the drive"},
    {147, u"Enter Password"},
    {148, u"About"},
    {149, u"OK"},
    {150, u"Cancel"},
    {151, u"Yes"},
    {152, u"No"},
    {153, u"Ignore"},
    {154, u"Change"},
    {155, u"Later"},
    {156, u"Restart"},
    {157, u"%s\n\nDrive Size   : %s\n\nFree Space : %s"},
    {158, u"For more details see"},
    {159, u"Don't show again"},
    {160, u"Zentrox+ Roam"},
    {161, u"This folder holds encrypted files of Zentrox+ Roam, but not the file zxpmblk.dat that unlocks them.\n\n"
          u"A copy of an encrypted disc needs the disc's zxpmblk.dat beside its zxpenc folder: copy all of the disc's "
          u"files again, hidden files included, or open the disc itself. An encrypted drive opens only from the drive "
          u"itself."},
};

std::mutex g_lock;
std::shared_ptr<const ui::res::StringTable> g_table;

} // namespace

void LoadReaderLanguage(const std::filesystem::path& programFolder, std::uint32_t lcid)
{
    // Language 1031 reads zxplang/ZXPRoam.1031. The file is read before the lock is taken, so a
    // slow drive does not hold up threads that are fetching texts.
    auto table = ui::res::StringTable::load(programFolder / "zxplang" / ("ZXPRoam." + std::to_string(lcid)));
    std::lock_guard lock(g_lock);
    // A failed load drops the previous table as well, so the texts go back to English instead of
    // staying in the language loaded before.
    g_table = table ? std::make_shared<const ui::res::StringTable>(std::move(*table)) : nullptr;
}

QString ReaderString(std::uint32_t id)
{
    {
        // The lock is held until the QString has been made, because text points into g_table and a
        // concurrent LoadReaderLanguage may release that table.
        std::lock_guard lock(g_lock);
        if (g_table) {
            if (const auto* text = g_table->string(id))
                return ui::qs(*text);
        }
    }
    for (const auto& entry : kStrings) {
        if (entry.id == id)
            return ui::qs(entry.text);
    }
    // An unknown id yields a readable marker rather than an empty string, so the mistake shows up
    // in the window that used it.
    return QStringLiteral("String %1 not found").arg(id);
}

QString ReaderFormat(std::uint32_t id, std::initializer_list<ui::res::FormatArg> args)
{
    return ui::formatText(ReaderString(id), args);
}

QColor BrandColour(std::uint32_t bgr)
{
    // The lowest byte is red, the reverse of the usual RRGGBB notation: 0x00D228 gives red 0x28,
    // green 0xD2 and blue 0x00.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

} // namespace zxp::roam
