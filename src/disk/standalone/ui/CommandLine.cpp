/*
 * Runs Safe Start and the first encryption from a shell, without dialogs. The argument words
 * become an EncryptCommand; runEncryptCommand then checks the names, reads the passwords, passes
 * the machine gate, and goes through Safe Start, passphrase policy, disk selection, disk checks
 * and power before it hands one filled WizardData to runWizardStart. A check that fails prints its
 * refusal on the error stream and returns a non-zero exit code, so nothing later runs.
 * CommandMachine carries the host, the calls and both streams through all of it.
 */
#include "disk/standalone/ui/CommandLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "clients/errortext/ResultText.h"
#include "clients/keyboard/ZxpUkils.h"
#include "disk/standalone/WizardData.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "disk/standalone/ui/SdeHost.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/WizardStart.h"
#include "platform/Program.h"
#include "platform/text/Text.h"

namespace zxp::sde {

namespace {

// Exit code for a refusal by the machine's state or a failed call. Names and passwords that cannot
// be taken as entered give platform::kExitUsage instead.
constexpr int kFailed = 1;
// The values of safeStartValue() that get their own answer. Another value, such as 0, counts as
// not passed: the encrypt command refuses it and the Safe Start command goes on to activate.
constexpr std::uint32_t kSafeStartArmed = 1;
constexpr std::uint32_t kSafeStartPassed = 2;
constexpr std::uint32_t kSafeStartFailed = 3;

void put(std::FILE* to, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fprintf(to, "%s\n", bytes.constData());
    // Flushed line by line, so that a pipe or a log shows how far the command is, and the lines
    // keep their order against those on the error stream.
    std::fflush(to);
}

void put(std::FILE* to, const std::string& text)
{
    std::fprintf(to, "%s\n", text.c_str());
    std::fflush(to);
}

// "zxpsde: <text>" and, for a failed call, its result in the suite's words on the next line.
void refuse(std::FILE* err, const QString& text, std::uint32_t code = 0)
{
    put(err, QStringLiteral("zxpsde: ") + text);
    if (code != 0)
        put(err, "zxpsde: " + errortext::describeResult(code));
}

// A RAID refusal arrives with an empty text, because the wizard has a dialog of its own for it;
// its words are therefore put together here. The other refusals already carry their text and, for
// a failed call, the code.
void refuse(CommandMachine& machine, const CheckRefusal& refusal)
{
    if (refusal.raid) {
        refuse(machine.err, QStringLiteral("the disk is a RAID array or sits on a controller in RAID mode; read %1 "
                                           "before encrypting it")
                                .arg(sdeText(238)));
        return;
    }
    refuse(machine.err, refusal.text, refusal.code);
}

// Reads the whole word as an unsigned 32-bit number or gives nothing. The word is copied first
// because strtoull needs a terminating zero, which a string_view does not promise.
std::optional<std::uint32_t> number(std::string_view word, int base)
{
    const std::string text(word);
    // strtoull would take a sign and turn "-1" into a huge value, so signs are refused before it
    // sees them.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like an overflow.
    errno = 0;
    // With base 0 the prefix decides: "0x10" and "16" both give 16, while "010" gives 8. With base
    // 10, "010" gives 10.
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // The end pointer has to reach the end of the word, which turns away "12x" as well as a word
    // without digits. 0xFFFFFFFF is the largest value taken; 0x100000000 is refused rather than
    // cut to 32 bits.
    if (errno != 0 || end != text.c_str() + text.size() || value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// What stands before a command may act on the machine: one tool at a time, a workstation of its own
// (a managed one is encrypted from its server), the service; then the service binding.
bool machineAdmits(CommandMachine& machine)
{
    SdeHost& host = machine.host;
    if (!host.grabInstance()) {
        refuse(machine.err, sdeText(228));
        return false;
    }
    if (host.isEnterpriseClient()) {
        refuse(machine.err, QStringLiteral("an enterprise server manages this workstation: its disks are encrypted "
                                           "from there"));
        return false;
    }
    if (!host.isServiceRunning()) {
        refuse(machine.err, sdeText(232));
        return false;
    }
    // Reached only when all three tests passed, so a refused command leaves the service unbound.
    host.bindService();
    return true;
}

// The pre-boot prompt of a machine set up here types on the US map: a password must be made of what
// that keyboard types, and fit what the wizard's edits take.
bool passwordFits(CommandMachine& machine, const SecureBuffer& password, const QString& whose)
{
    // A view of the buffer's bytes, so the tests below make no second copy of the password.
    const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
    if (text.empty()) {
        refuse(machine.err, QStringLiteral("the %1 is empty").arg(whose));
        return false;
    }
    // The reader keeps one byte more than the limit when the line was longer. That extra byte is
    // what shows an overlong password here; without it the password would be cut silently and
    // accepted.
    if (text.size() > static_cast<std::size_t>(kWizardPasswordChars)) {
        refuse(machine.err, QStringLiteral("the %1 is longer than %2 characters").arg(whose).arg(kWizardPasswordChars));
        return false;
    }
    if (!isPrintable7Bit(text)) {
        refuse(machine.err,
               QStringLiteral("the %1 holds a character the pre-boot prompt cannot type: printable ASCII only")
                   .arg(whose));
        return false;
    }
    return true;
}

QString nameRefusal(UserNameVerdict verdict, const std::string& name)
{
    const QString shown = QString::fromStdString(name);
    switch (verdict) {
    case UserNameVerdict::ListFull:
        return QStringLiteral("at most %1 pre-boot users can be added").arg(kWizardUserLimit);
    case UserNameVerdict::Empty:
        return QStringLiteral("a user name is empty");
    case UserNameVerdict::NotPrintable:
        return QStringLiteral("the user name \"%1\" holds a character the pre-boot prompt cannot type: printable "
                              "ASCII only")
            .arg(shown);
    case UserNameVerdict::TooLong:
        return QStringLiteral("the user name \"%1\" is longer than %2 characters").arg(shown).arg(kWizardNameChars);
    case UserNameVerdict::Reserved:
        return sdeText(291);
    case UserNameVerdict::Taken:
        return QStringLiteral("%1 (%2)").arg(sdeText(167), shown);
    // Callers ask only about refusals, so Ok falls through to an empty text. There is no default
    // label, which lets the compiler warn when a verdict is added without words.
    case UserNameVerdict::Ok:
        break;
    }
    return {};
}

// The mask is printed in hexadecimal, the form offeredText uses too: mask 6 on disk 0 reads "disk
// 0, partitions 0x6".
QString selectionText(const DiskSelection& selection)
{
    return selection.wholeDisk()
               ? QStringLiteral("disk %1 whole").arg(selection.disk)
               : QStringLiteral("disk %1, partitions 0x%2").arg(selection.disk).arg(selection.mask, 0, 16);
}

// What `disk` offers, for a person who named a mask it does not.
QString offeredText(const PickList& list, std::uint32_t disk)
{
    QStringList offered;
    for (const PickRow& row : list.rows) {
        if (row.disk != disk)
            continue;
        // Each value is printed as --partitions takes it. A partition row with bit 4 and letter
        // index 2 reads "0x4 (C:)". A disk without rows leaves the list empty, which the caller
        // uses to tell "nothing to encrypt" from "wrong mask".
        offered << (row.wholeDisk
                        ? QStringLiteral("0x%1 (the whole disk)").arg(kWholeDiskMask, 0, 16)
                        : QStringLiteral("0x%1 (%2:)").arg(row.bit, 0, 16).arg(QChar(u'A' + row.letterIndex)));
    }
    return offered.join(QStringLiteral(", "));
}

// The wizard's lines on standard output, its failure with the result's text on standard error.
class PrintedReport final : public WizardStartReport
{
public:
    explicit PrintedReport(CommandMachine& machine) : m_machine(machine) {}
    // setRange, step and finishAllowed are left empty: this report consists of text lines and
    // errors only.
    void setRange(int) override {}
    bool line(const QString& text) override
    {
        put(m_machine.out, text);
        return true;
    }
    void step() override {}
    void errorReport(const QString& text, std::uint32_t code) override { refuse(m_machine.err, text, code); }
    void finishAllowed() override {}

private:
    // Held by reference, so the machine has to outlive the report.
    CommandMachine& m_machine;
};

} // namespace

// Goes through the words once. The disk may stand before, between or after the options; `error` is
// filled on each path that returns nothing.
std::optional<EncryptCommand> parseEncryptArguments(std::span<const std::string_view> words, std::string& error)
{
    EncryptCommand command;
    // Disk 0 is a valid number, so a flag, and not the value, tells whether a disk was named.
    bool haveDisk = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // Tested before the value is read, so that the ++i below cannot run past the last word.
        const bool valued = word == "--partitions" || word == "--user";
        if (valued && i + 1 >= words.size()) {
            error = std::string(word) + " needs a value";
            return std::nullopt;
        }
        if (word == "--partitions") {
            // Base 0 lets the mask be given in hexadecimal. Zero is refused because it would
            // select nothing, and when the option is repeated the last mask counts.
            const std::optional<std::uint32_t> mask = number(words[++i], 0);
            if (!mask || *mask == 0) {
                error = "the partition mask \"" + std::string(words[i]) + "\" is not a non-zero 32-bit number";
                return std::nullopt;
            }
            command.mask = mask;
        } else if (word == "--user") {
            // The order is kept, because the passwords are read in the order of the names.
            command.users.emplace_back(words[++i]);
        } else if (platform::isOption(word)) {
            // Tested ahead of the disk number, so a mistyped option is reported as an option and
            // not as a bad disk.
            error = "unknown option \"" + std::string(word) + "\"";
            return std::nullopt;
        } else if (!haveDisk) {
            const std::optional<std::uint32_t> disk = number(word, 10);
            if (!disk) {
                error = "the disk \"" + std::string(word) + "\" is not a disk number";
                return std::nullopt;
            }
            command.disk = *disk;
            haveDisk = true;
        } else {
            error = "one disk at a time: \"" + std::string(word) + "\" is one too many";
            return std::nullopt;
        }
    }
    if (!haveDisk) {
        error = "the disk number is missing";
        return std::nullopt;
    }
    // The wizard goes on only with at least one user besides the administrator.
    if (command.users.empty()) {
        error = "at least one pre-boot user (--user NAME) is needed";
        return std::nullopt;
    }
    return command;
}

SecretReader standardInputSecrets()
{
    return [](const char* prompt, SecureBuffer& line, std::size_t most) {
        // Prompts appear only when a person types; with piped input nothing is printed. They go to
        // the error stream, so redirected standard output holds just the report.
        const bool terminal = ::isatty(STDIN_FILENO) != 0;
        if (terminal)
            std::fprintf(stderr, "%s", prompt);
        const bool got = platform::readSecretLine(line, most);
        // The secret is not echoed, and neither is its Enter key, so the line is ended here.
        if (terminal)
            std::fprintf(stderr, "\n");
        return got;
    };
}

std::function<std::uint32_t()> progressWhereShown(SdeHost& host, std::FILE* out)
{
    // The host is captured by reference and must outlive the returned function.
    return [&host, out]() -> std::uint32_t {
        if (platform::windowSystemNamed())
            return host.launchProgressApp();
        put(out, QStringLiteral("No display: the progress indicator is not started; `zxpconsole disks` shows how "
                                "the conversion goes."));
        // A missing display is no failure: the caller gets 0, the same as from a start that
        // worked.
        return 0;
    };
}

int runSafeStartCommand(CommandMachine& machine)
{
    if (!machineAdmits(machine))
        return kFailed;
    SdeHost& host = machine.host;
    // A non-zero answer means that full-disk encryption is in use. runEncryptCommand reads the
    // same call the same way to decide whether Safe Start is still required.
    if (host.checkUninstallConditions() != 0) {
        refuse(machine.err, QStringLiteral("full-disk encryption is already in use on this machine: Safe Start comes "
                                           "before the first encryption only"));
        return kFailed;
    }
    const std::uint32_t state = host.safeStartValue();
    if (state == kSafeStartArmed) {
        refuse(machine.err, sdeText(195));
        return kFailed;
    }
    // Nothing is changed in this case and the command ends with 0, so a script may run it again
    // after the restart.
    if (state == kSafeStartPassed) {
        put(machine.out, QStringLiteral("Safe Start has already passed on this machine: `zxpsde --encrypt` starts the "
                                        "encryption (a restart before it asks for Safe Start again)."));
        return 0;
    }
    // Any other state gets here, kSafeStartFailed included, so a failed Safe Start can be
    // activated again.
    put(machine.out, QStringLiteral("Activating Safe Start"));
    if (const std::optional<CheckRefusal> refusal = activateSafeStart(machine.calls)) {
        refuse(machine, *refusal);
        return kFailed;
    }
    put(machine.out, QStringLiteral("Safe Start is active. Restart the machine now: the pre-boot manager runs its "
                                    "checks at the start, and after the system is up again `zxpsde --encrypt` "
                                    "starts the encryption. This command does not restart the machine."));
    return 0;
}

int runEncryptCommand(CommandMachine& machine, const EncryptCommand& command, const SecretReader& read)
{
    WizardData data;
    // Every name before any password is read: a name the pre-boot side cannot take ends the command
    // before it asks for anything.
    std::vector<WizardUser> named;
    // Each name is checked against those already accepted, so a name given twice is met at its
    // second appearance.
    for (const std::string& name : command.users) {
        if (const UserNameVerdict verdict = checkUserName(named, name); verdict != UserNameVerdict::Ok) {
            refuse(machine.err, nameRefusal(verdict, name));
            return platform::kExitUsage;
        }
        named.push_back({name, {}});
    }
    // The administrator's line comes first, then one line for each user in command order: with
    // users anna and ben, standard input has to hold three lines.
    if (!read("Administrator password: ", data.adminPassword, kWizardPasswordChars)) {
        refuse(machine.err, QStringLiteral("standard input ended before the administrator password (its first line)"));
        return platform::kExitUsage;
    }
    if (!passwordFits(machine, data.adminPassword, QStringLiteral("administrator password")))
        return platform::kExitUsage;
    for (WizardUser& user : named) {
        const std::string prompt = "Password for " + user.name + ": ";
        if (!read(prompt.c_str(), user.password, kWizardPasswordChars)) {
            refuse(machine.err, QStringLiteral("standard input ended before the password of %1")
                                    .arg(QString::fromStdString(user.name)));
            return platform::kExitUsage;
        }
        if (!passwordFits(machine, user.password,
                          QStringLiteral("password of %1").arg(QString::fromStdString(user.name))))
            return platform::kExitUsage;
        // Moved rather than copied, so the password stays in one buffer. The entry left in `named`
        // is not used again.
        data.users.push_back(std::move(user));
    }

    // The gate stands after the reading, so the single-instance grab is not held while a person is
    // still typing passwords.
    if (!machineAdmits(machine))
        return kFailed;
    SdeHost& host = machine.host;
    // The wizard is offered for the first encryption only once Safe Start passed.
    if (host.checkUninstallConditions() == 0) {
        const std::uint32_t state = host.safeStartValue();
        if (state == kSafeStartArmed) {
            refuse(machine.err, sdeText(195));
            return kFailed;
        }
        if (state == kSafeStartFailed) {
            refuse(machine.err, QStringLiteral("the pre-boot checks of the last Safe Start failed: this machine "
                                               "cannot be encrypted (see %1)")
                                    .arg(sdeText(271)));
            return kFailed;
        }
        // What is left is neither armed, failed nor passed, for instance a machine on which Safe
        // Start was never run.
        if (state != kSafeStartPassed) {
            refuse(machine.err, QStringLiteral("Safe Start has not passed on this machine: run `zxpsde --safe-start` "
                                               "and restart through the pre-boot manager first"));
            return kFailed;
        }
    }
    // The policy is fetched once and applied to each user's password. The administrator password
    // is not measured against it; it only had to pass passwordFits.
    std::uint32_t target = 0;
    std::uint32_t flags = 0;
    std::uint32_t strength = 0;
    machine.users.passphrasePolicy(target, flags, strength);
    for (const WizardUser& user : data.users) {
        if (const std::optional<std::u16string> hint =
                policyShortfall(machine.users, target, flags, strength, user.password)) {
            refuse(machine.err, QStringLiteral("the password of %1 does not meet the passphrase policy: %2")
                                    .arg(QString::fromStdString(user.name), QString::fromStdU16String(*hint)));
            return kFailed;
        }
    }

    std::vector<DiskSnapshot> disks;
    if (const std::uint32_t result = machine.disks(disks); result != 0) {
        refuse(machine.err, sdeText(157), result);
        return kFailed;
    }
    const PickList list = buildPickList(disks);
    for (const PickRefusal& refusal : list.refusals) {
        // A refusal of another disk does not matter here; only the disk named in the command ends
        // it.
        if (refusal.disk == command.disk) {
            refuse(machine.err, sdeText(refusal.dynamic ? 262 : 260)
                                    .arg(refusal.disk)
                                    .arg(QString::fromStdString(refusal.displayName)));
            return kFailed;
        }
    }
    // A given mask has to match something the list offers for this disk; without one the disk's
    // default is taken.
    const std::optional<DiskSelection> selection =
        command.mask ? selectionOfMask(list, command.disk, *command.mask) : defaultSelection(list, command.disk);
    if (!selection) {
        // No offered row means that the disk has nothing to encrypt. The other message reads
        // command.mask, so it relies on defaultSelection finding a selection whenever the disk has
        // rows.
        const QString offered = offeredText(list, command.disk);
        if (offered.isEmpty())
            refuse(machine.err, QStringLiteral("disk %1 has nothing full-disk encryption may encrypt (`zxpconsole "
                                               "disks` lists the disks)")
                                    .arg(command.disk));
        else
            refuse(machine.err, QStringLiteral("0x%1 is not a selection disk %2 offers: %3")
                                    .arg(*command.mask, 0, 16)
                                    .arg(command.disk)
                                    .arg(offered));
        return kFailed;
    }
    // The same function the wizard's disk page calls, so both ways refuse the same machines and
    // disks.
    if (const std::optional<CheckRefusal> refusal = diskCheckRefusal(machine.calls, *selection)) {
        refuse(machine, *refusal);
        return kFailed;
    }
    // The wizard asks whether to go on without mains power; a command asked by nobody does not.
    if (machine.calls.powerSource() == platform::PowerSource::Battery) {
        // Only the part before the first blank line is kept, because no one answers a question
        // here; the advice below takes the place of the rest.
        refuse(machine.err, sdeText(249).section(QStringLiteral("\n\n"), 0, 0) +
                                QStringLiteral("\nConnect the machine to mains power and run the command again."));
        return kFailed;
    }
    data.selection = *selection;
    QStringList names;
    for (const WizardUser& user : data.users)
        names << QString::fromStdString(user.name);
    put(machine.out, QStringLiteral("Encrypting %1 with the pre-boot users %2 and admin")
                         .arg(selectionText(*selection), names.join(QStringLiteral(", "))));

    PrintedReport report(machine);
    // Initialize and Uninitialize enclose the start as a pair, so a return added between them
    // would skip the second call.
    ZXPUKILS_Initialize();
    const WizardStartOutcome outcome = runWizardStart(data, machine.calls, report, {});
    ZXPUKILS_Uninitialize();
    // Wiped as soon as the start has returned. The messages below need only the names and codes
    // held in the outcome.
    data.wipe();
    for (const FailedUser& user : outcome.failedUsers)
        refuse(machine.err, sdeText(175).arg(QString::fromStdString(user.name)), user.code);
    // The exit code follows outcome.failed; the loop above only names the users concerned.
    return outcome.failed ? kFailed : 0;
}

} // namespace zxp::sde
