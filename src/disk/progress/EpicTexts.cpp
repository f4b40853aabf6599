/*
 * Holds the indicator's built-in English texts and serves them by number. Callers use epicText for
 * a finished text or epicFormat for one with placeholders; both read from the single module that
 * epicResources creates on first use. That module is given a satellite name and the built-in table
 * together, so the table is handed over whichever name is picked.
 */
#include "disk/progress/EpicTexts.h"

#include <array>

namespace zxp::epic {

namespace {

using ui::res::BuiltinString;

// The ids are shared with the constants in ids and with the satellites, so renumbering an entry
// means changing those too; ProgressModel.cpp also uses 199 to 205 and 207 as plain numbers. There
// are gaps, such as 188 and 212, so an id is not a position in the array. Placeholders must keep
// the order their callers pass: 192 takes used MB, total MB and percent, and with 512, 2048 and 25
// reads "Encrypted 512MB of 2048MB. 25% complete." The array size is deduced, so a new line needs
// no count.
constexpr std::array kBuiltins{
    BuiltinString{1, u"Encrypted"},
    BuiltinString{2, u"Decrypted"},
    BuiltinString{3, u"Invalid"},
    BuiltinString{147, u"Paused"},
    BuiltinString{148, u"This disk is paused."},
    BuiltinString{149, u"Decryption process completed"},
    BuiltinString{150, u"Decrypt Operation Complete"},
    BuiltinString{151, u"Another instance of the app is running"},
    BuiltinString{152, u"Full Disk Operation paused"},
    BuiltinString{153, u"Pending..."},
    BuiltinString{154, u"Pending"},
    BuiltinString{155, u"The Zentrox+ Service is not running."},
    BuiltinString{156, u"A power notification has been received which indicates AC power has been removed. The "
                       u"current Full Disk Operation has been paused."},
    BuiltinString{157, u"A power notification has been received which indicates AC power has been restored. The "
                       u"Full Disk Operation will be resumed."},
    BuiltinString{158, u"A disk encryption operation is currently in progress."},
    BuiltinString{159, u"A disk decryption operation is currently in progress."},
    BuiltinString{160, u"1 second"},
    BuiltinString{161, u"%u seconds"},
    BuiltinString{162, u"1 minute 1 second"},
    BuiltinString{163, u"1 minute"},
    BuiltinString{164, u"1 minute %u seconds"},
    BuiltinString{165, u"%u minutes 1 second"},
    BuiltinString{166, u"%u minutes"},
    BuiltinString{167, u"%u minutes %u seconds"},
    BuiltinString{168, u"Disk Encryption Process Started"},
    BuiltinString{169, u"A disk encryption process has begun."},
    BuiltinString{170, u"Disk Decryption Process Started"},
    BuiltinString{171, u"A disk decryption process has begun."},
    BuiltinString{172, u"Disk Process"},
    BuiltinString{173, u"A Full Disk operation has begun."},
    BuiltinString{174, u"This machine is reported as running on battery power and the full disk operation cannot "
                       u"start. Connect a mains supply and try again."},
    BuiltinString{175, u"Error 0x%X encountered when attempting to resume full disk operation"},
    BuiltinString{176, u"Resume Full Disk"},
    BuiltinString{177, u"Encryption process %u* complete."},
    BuiltinString{178, u"Decryption process %u* complete."},
    BuiltinString{179, u"Encryption process completed"},
    BuiltinString{180, u"Encrypt Operation Complete"},
    BuiltinString{181, u"Full Disk Encryption Operation Complete"},
    BuiltinString{182, u"This full disk operation has completed"},
    BuiltinString{183, u"Do you wish to restart the full disk operation?"},
    BuiltinString{184, u"Power State Change"},
    BuiltinString{185, u"Disk Number"},
    BuiltinString{186, u"Status"},
    BuiltinString{187, u"Disk %d"},
    BuiltinString{189, u"Calculating..."},
    BuiltinString{190, u"Encrypting"},
    BuiltinString{191, u"Unknown State %u"},
    BuiltinString{192, u"Encrypted %uMB of %uMB. %u%% complete."},
    BuiltinString{193, u"Decrypted %uMB of %uMB. %u%% complete."},
    BuiltinString{194, u"Minimize"},
    BuiltinString{195, u"This disk is paused, resuming in %s."},
    BuiltinString{196, u"This disk is idle"},
    BuiltinString{197, u"AM"},
    BuiltinString{198, u"PM"},
    BuiltinString{199, u"System entered Sleep mode"},
    BuiltinString{200, u"System entered Hibernate mode"},
    BuiltinString{201, u"System was shutdown"},
    BuiltinString{202, u"Paused because running on battery - reconnect power to restart"},
    BuiltinString{203, u"Paused due to a read/write failure (code %d)"},
    BuiltinString{204, u"Paused due to a verified read/write failure (code %d)"},
    BuiltinString{205, u"Paused (code %d)"},
    BuiltinString{206, u"Unable to determine"},
    BuiltinString{207, u"Paused at the users request"},
    BuiltinString{208, u"1 hour"},
    BuiltinString{209, u"1 day"},
    BuiltinString{210, u"%u days"},
    BuiltinString{211, u"%u hours"},
    BuiltinString{213, u"Estimated completion time:"},
    BuiltinString{214, u"Close"},
    BuiltinString{215, u"Resume"},
    BuiltinString{216, u"Zentrox+ Disk Encryption Progress"},
    BuiltinString{217, u"Disk Encryption Status"},
    BuiltinString{218, u"Zentrox+"},
    BuiltinString{219, u"Disk Encryption Process Underway"},
    BuiltinString{220, u"Disk Decryption Process Underway"},
    BuiltinString{221, u"Full Disk Operation Paused"},
    BuiltinString{222, u"A disk encryption process is currently underway and is %u%% complete."},
    BuiltinString{223, u"Full Disk Operation is pending on this system but is currently paused at %u%%."},
    BuiltinString{224, u"A disk encryption process is currently underway."},
    BuiltinString{225, u"A disk decryption process is currently underway."},
    BuiltinString{226, u"Full Disk Operation is pending on this system but is currently paused."},
    BuiltinString{227, u"Encrypting...."},
    BuiltinString{228, u"Decrypting...."},
    BuiltinString{229, u"Encryption process 100* complete."},
    BuiltinString{230, u"Decryption process 100* complete."},
    BuiltinString{231, u"Full Disk Operation paused"},
    BuiltinString{232, u"A disk decryption process is currently underway and is %u%% complete."},
};

} // namespace

// The local static is built once, on the first call, and lasts until the program ends, so callers
// may hold on to the reference while it runs. The name is also picked just that once: a zxpepic
// satellite installed later is not chosen until the next run.
const ui::res::ResourceModule& epicResources()
{
    // An install that carries only the older satellite name still gets its language.
    static const ui::res::ResourceModule module(ui::res::findSatellite("zxpepic") ? "zxpepic" : "zxpropr", kBuiltins);
    return module;
}

// Looks the id up on each call and puts no arguments in. An entry with placeholders or a doubled
// percent sign belongs in epicFormat, since here the built-in 192 would come back with its %u and
// %% intact.
std::u16string epicText(std::uint32_t id)
{
    return epicResources().string(id);
}

// The text is looked up before the arguments go in, so a satellite's wording is formatted with the
// same argument list as the built-in one. DiskRow with 0 gives "Disk 0" from the built-in table.
std::u16string epicFormat(std::uint32_t id, std::initializer_list<ui::res::FormatArg> args)
{
    return ui::res::formatText(epicText(id), args);
}

} // namespace zxp::epic
