// The arrival decision against scripted dialogs, token and set-up flows.
#include "media/drive-detector/core/DriveEvaluation.h"

#include <gtest/gtest.h>

#include <map>

#include "media/drive-detector/core/DriveState.h"

namespace zxp::rdd {
namespace {

// Holds the answers one evaluation receives and the log of what it did. The callbacks from seams()
// keep a pointer to this object, so it must stay in place and alive while they are used. The
// evaluation also writes to its log and settings, so a script serves one run.
struct Script
{
    // The mode is scripted apart from the policy word and is not derived from it. A case whose
    // path depends on both has to set both, as the mode 5 case does with word 0x10.
    std::uint32_t mode = 0;
    std::uint32_t policyWord = 0;
    // Three positional flags. The default is a token that is ready for set-up, a false second flag
    // is the logged-out case, and all false is no token. The third flag decides whether a request
    // may go to the enterprise client.
    TokenFacts token{true, true, true};
    std::map<Message, std::uint32_t> answers; // missing: OK / No
    std::uint32_t choice = kChooseFile;
    // The dirty flag of the volume. A non-zero value brings up the disk error warning before a
    // full disk set-up, and the same value is then handed to that set-up.
    std::uint32_t dirty = 0;
    bool setUpOk = true;
    bool unlockOk = true;
    bool diskTold = false;
    bool writeProtected = false;
    bool enterpriseClient = false;
    bool folderReady = true;
    bool mountOk = true;
    bool readerOld = false;
    // Holds the "ask again" switches by name. Zero silences a notice, and a name that is absent
    // counts as 1, so an empty map means that everything is still asked.
    std::map<std::u16string, std::uint32_t> settings;
    // Actions in the order they happened. Plain queries such as write protection, the dirty flag
    // or the folder check leave no entry, so the tables don't pin whether or how often they are
    // made.
    std::vector<std::string> log;

    // Every callback captures this object by pointer and reads its fields when called, so a change
    // made during the evaluation is seen by later calls.
    EvaluationSeams seams()
    {
        EvaluationSeams s;
        s.askSetting = [this](std::u16string_view v) {
            const auto it = settings.find(std::u16string(v));
            return it == settings.end() ? 1u : it->second;
        };
        // The value is stored as well as logged, so a later question in the same evaluation
        // already sees the notice as silenced.
        s.setAskSetting = [this](std::u16string_view v, std::uint32_t x) {
            settings[std::u16string(v)] = x;
            // The name is narrowed one character at a time, which is correct only for ASCII names,
            // as the setting names expected in the tables are.
            log.push_back("set " + std::string(v.begin(), v.end()) + "=" + std::to_string(x));
        };
        s.show = [this](Message m, const MessageValues& v) {
            // Checked inside the callback, so every message shown in either table must carry the
            // script's policy word and no case has to repeat the check.
            EXPECT_EQ(v.policyWord, policyWord);
            log.push_back("show " + std::to_string(static_cast<int>(m)));
            const auto it = answers.find(m);
            // A message without an entry is declined, so a case that needs consent has to script
            // it.
            return it == answers.end() ? btn::No : it->second;
        };
        s.policyMode = [this] { return mode; };
        s.policyWord = [this] { return policyWord; };
        s.token = [this] { return token; };
        s.isEnterpriseClient = [this] { return enterpriseClient; };
        s.bringEnterpriseClientForward = [this] { log.push_back("enterprise"); };
        // Login always succeeds here. What varies between cases is whether it is reached, and what
        // follows it.
        s.login = [this] {
            log.push_back("login");
            return true;
        };
        s.postMainButton = [this] { log.push_back("main button"); };
        s.chooseKind = [this] {
            log.push_back("chooser");
            return choice;
        };
        s.writeProtected = [this] { return writeProtected; };
        // Always true, so no case covers a bus that cannot take full disk encryption.
        s.busTakesFullDisk = [] { return true; };
        s.dirtyFlag = [this] { return dirty; };
        s.setUpFileMode = [this] {
            log.push_back("file mode");
            return setUpOk;
        };
        s.setUpFullDisk = [this](std::uint32_t d) {
            // The flag is logged in decimal, so a dirty FAT32 volume with 0x20000 appears as "full
            // disk 131072" and a clean one as "full disk 0".
            log.push_back("full disk " + std::to_string(d));
            return setUpOk;
        };
        s.unlockWithPassword = [this] {
            log.push_back("password");
            return unlockOk;
        };
        s.evaluateAgain = [this] { log.push_back("again"); };
        s.encryptionFolderReady = [this] { return folderReady; };
        s.mountContainer = [this] {
            log.push_back("mount");
            return mountOk;
        };
        s.readerOutOfDate = [this] { return readerOld; };
        s.configureRoam = [this] { log.push_back("update reader"); };
        s.driveAvailable = [this] { log.push_back("available"); };
        s.startConversionTimer = [this] { log.push_back("timer"); };
        s.diskAlreadyTold = [this] { return diskTold; };
        // Does nothing and leaves no entry, so a case cannot tell from the log whether it was
        // called.
        s.resumeOrDecrypt = [](Message) {};
        return s;
    }
};

// Builds the same text that the show callback logs, so expected and actual entries compare equal.
// The two have to be changed together.
std::string show(Message m)
{
    return "show " + std::to_string(static_cast<int>(m));
}

TEST(DriveEvaluation, DecisionTable)
{
    // The outer members are positional and the script inside is designated, so a row reads as the
    // drive, the world around it, the expected log and the final state.
    struct Case
    {
        const char* name;
        std::uint32_t state;
        // True when the user asked for the set-up, which skips the offer: mode 0 goes straight to
        // the chooser and mode 3 straight to the disk check. Mode 4 still asks first. When logged
        // out, a request starts the login instead of asking about it.
        bool requested;
        // True when the state is new since the last look. The blocked notice appears only then, so
        // the same drive with this false logs nothing.
        bool changed;
        Script script;
        // Entries here can undo one another's effect. A password drive met while logged out asks
        // for a login, but with kPolicyRoamUnlock in the word a "No" leads to the password dialog,
        // and its success to a fresh evaluation. With unlockOk false the log stops at "password".
        std::vector<std::string> log;
        // A requested set-up that fails or is stopped ends in OpticalNotEncrypted, while an offer
        // that is declined leaves NotEncrypted. A finished set-up ends in Encrypted.
        std::uint32_t endState;
    } cases[] = {
        {"blocked, changed", state::Blocked, false, true, {}, {show(Message::Blocked)}, state::Blocked},
        {"blocked, unchanged", state::Blocked, false, false, {}, {}, state::Blocked},
        {"blocked, silenced", state::Blocked, false, true, {.settings = {{ask::BlockDisk, 0}}}, {}, state::Blocked},
        {"read only ticked",
         state::ReadOnlyEncrypted,
         false,
         true,
         {.answers = {{Message::ReadOnly, btn::Ok | kDontShowAgain}}},
         {show(Message::ReadOnly), "set AskReadOnlyDisk=0"},
         state::ReadOnlyEncrypted},
        {"mode 0 offer ticked",
         state::NotEncrypted,
         false,
         false,
         {.answers = {{Message::DriveConnected, btn::No | kDontShowAgain}}},
         {show(Message::DriveConnected), "set AskEncryptDisk=0"},
         state::NotEncrypted},
        {"mode 0 yes, file",
         state::NotEncrypted,
         false,
         false,
         {.answers = {{Message::DriveConnected, btn::Yes}}},
         {show(Message::DriveConnected), "chooser", "file mode"},
         state::Encrypted},
        {"mode 0 silenced",
         state::NotEncrypted,
         false,
         false,
         {.settings = {{ask::EncryptDisk, 0}}},
         {},
         state::NotEncrypted},
        {"mode 0 requested, failing",
         state::NotEncrypted,
         true,
         false,
         {.setUpOk = false},
         {"chooser", "file mode"},
         state::OpticalNotEncrypted},
        {"mode 3 requested: no chooser",
         state::NotEncrypted,
         true,
         false,
         {.mode = 3, .dirty = 0x20000},
         {show(Message::DiskErrorWarning)},
         state::OpticalNotEncrypted},
        {"mode 3 requested, dirty, continue",
         state::NotEncrypted,
         true,
         false,
         {.mode = 3, .answers = {{Message::DiskErrorWarning, btn::Yes}}, .dirty = 0x20000},
         {show(Message::DiskErrorWarning), "full disk 131072"},
         state::Encrypted},
        {"mode 4 asks first",
         state::NotEncrypted,
         true,
         false,
         {.mode = 4, .answers = {{Message::RequiredFileMode, btn::Yes}}},
         {show(Message::RequiredFileMode), "file mode"},
         state::Encrypted},
        {"mode 5 no",
         state::NotEncrypted,
         false,
         false,
         {.mode = 5, .policyWord = 0x10},
         {show(Message::RequiredEither)},
         state::NotEncrypted},
        {"not logged in, never",
         state::NotEncrypted,
         false,
         false,
         {.token = {true, false, true}, .answers = {{Message::LoginToEncryptAsk, btn::Never}}},
         {show(Message::LoginToEncryptAsk), "set AskNeverEncryptDisk=0"},
         state::NotEncrypted},
        {"not logged in, requested",
         state::NotEncrypted,
         true,
         false,
         {.token = {true, false, true}},
         {"login", "main button"},
         state::NotEncrypted},
        {"no token", state::NotEncrypted, false, false, {.token = {}}, {}, state::NotEncrypted},
        {"password, no roam unlock policy",
         state::PasswordRequired,
         false,
         false,
         {.token = {true, false, true}, .answers = {{Message::LoginToAccessAsk, btn::Yes}}},
         {show(Message::LoginToAccessAsk), "login"},
         state::LoginRequired},
        {"password, roam allowed, no",
         state::PasswordRequired,
         false,
         false,
         {.policyWord = kPolicyRoamUnlock, .token = {true, false, true}},
         {show(Message::ProtectedByPasswordAndKey), "password", "again"},
         state::PasswordRequired},
        {"password, logged in",
         state::PasswordRequired,
         false,
         false,
         {.unlockOk = false},
         {"password"},
         state::PasswordRequired},
        {"partitions, first",
         state::MultiplePartitions,
         false,
         true,
         {},
         {show(Message::VolumesOnOneDisk)},
         state::MultiplePartitions},
        {"partitions, disk told",
         state::MultiplePartitions,
         false,
         true,
         {.diskTold = true},
         {},
         state::MultiplePartitions},
        {"file mode drive", state::Encrypted, false, false, {}, {"available"}, state::Encrypted},
    };
    // By reference, because the callbacks write into the script of this very element and the log
    // is read from it afterwards.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveEntry e;
        e.present = true;
        e.state = c.state;
        // This table has no column for the kind, so a drive that starts encrypted is taken to be
        // in file mode and any other has none. The remaining kinds are covered by the next test.
        e.kind = c.state == state::Encrypted ? DriveKind::FileMode : DriveKind::None;
        e.requestedByUser = c.requested;
        e.changed = c.changed;
        EvaluationSeams s = c.script.seams();
        EvaluateDrive(e, s);
        // The whole list is compared, so a missing, extra or reordered action fails the case. That
        // is also how the silenced rows prove that nothing was shown.
        EXPECT_EQ(c.script.log, c.log);
        EXPECT_EQ(e.state, c.endState);
        // Evaluation must use up the change mark in every case, including those where a setting
        // kept the notice from being shown. Otherwise the same news would still be pending at the
        // next evaluation.
        EXPECT_FALSE(e.changed);
    }
}

// The notices of the states a drive can arrive in, the stops on the way to a set-up, and the
// seams a drive that is already encrypted goes through.
TEST(DriveEvaluation, ArrivalNoticesStopsAndSeams)
{
    // Both bits are needed before an out-of-date reader is updated. The row with KeyAvailable
    // alone skips the update and goes directly to "available".
    constexpr std::uint32_t roamReady = keystate::HasRoamPassword | keystate::KeyAvailable;
    // Scripts one message as answered with OK and the "don't show again" box ticked. The two are
    // combined in a single value, and the evaluation has to separate them to store the setting.
    const auto ticked = [](Message m) { return std::map<Message, std::uint32_t>{{m, btn::Ok | kDontShowAgain}}; };
    struct Case
    {
        const char* name;
        std::uint32_t state;
        // Decides which route an encrypted drive takes. File mode checks the secure folder and
        // then the reader, a container mounts first, and a converting full disk only starts the
        // timer.
        DriveKind kind;
        std::uint32_t keyState;
        bool requested;
        // Some scripts set a later condition on purpose to prove an earlier stop. The secure
        // folder failure and the failed mount both have readerOld set, yet neither log contains
        // "update reader" or "available".
        Script script;
        std::vector<std::string> log;
        // A container that does not mount stays Encrypted, whereas a secure folder failure moves
        // the drive to SecureDirProblem.
        std::uint32_t endState;
    } cases[] = {
        {"5 key information corrupt",
         state::InfoCorrupt,
         DriveKind::None,
         0,
         false,
         {},
         {show(Message::KeyInfoCorrupt)},
         state::InfoCorrupt},
        {"7 unreadable, ticked",
         state::Unreadable,
         DriveKind::None,
         0,
         false,
         {.answers = ticked(Message::UnableToRead)},
         {show(Message::UnableToRead), "set AskUnableToRead=0"},
         state::Unreadable},
        {"7 unreadable, silenced",
         state::Unreadable,
         DriveKind::None,
         0,
         false,
         {.settings = {{ask::UnableToRead, 0}}},
         {},
         state::Unreadable},
        {"15 key not available",
         state::KeyNotAvailable,
         DriveKind::None,
         0,
         false,
         {},
         {show(Message::KeyNotAvailable)},
         state::KeyNotAvailable},
        {"16 no file system",
         state::NoFileSystem,
         DriveKind::None,
         0,
         false,
         {},
         {show(Message::NoFileSystem)},
         state::NoFileSystem},
        {"17 file system not supported, ticked",
         state::FileSystemNotSupported,
         DriveKind::None,
         0,
         false,
         {.answers = ticked(Message::FileSystemNotSupported)},
         {show(Message::FileSystemNotSupported), "set AskFSNotSupported=0"},
         state::FileSystemNotSupported},
        {"17 silenced",
         state::FileSystemNotSupported,
         DriveKind::None,
         0,
         false,
         {.settings = {{ask::FsNotSupported, 0}}},
         {},
         state::FileSystemNotSupported},
        {"25 device not supported, ticked",
         state::DeviceNotSupported,
         DriveKind::None,
         0,
         false,
         {.answers = ticked(Message::DriveNotSupported)},
         {show(Message::DriveNotSupported), "set AskDevNotSupported=0"},
         state::DeviceNotSupported},
        {"25 silenced",
         state::DeviceNotSupported,
         DriveKind::None,
         0,
         false,
         {.settings = {{ask::DevNotSupported, 0}}},
         {},
         state::DeviceNotSupported},
        // The partition-table notice has a setting of its own.
        {"28 full disk unsupported, the other setting silenced",
         state::FullDiskUnsupported,
         DriveKind::None,
         0,
         false,
         {.settings = {{ask::DevNotSupported, 0}}},
         {show(Message::DriveNotSupported)},
         state::FullDiskUnsupported},
        {"28 ticked",
         state::FullDiskUnsupported,
         DriveKind::None,
         0,
         false,
         {.answers = ticked(Message::DriveNotSupported)},
         {show(Message::DriveNotSupported), "set AskDevNotSupportedGPT=0"},
         state::FullDiskUnsupported},
        {"write-protected, file mode",
         state::NotEncrypted,
         DriveKind::None,
         0,
         true,
         {.writeProtected = true},
         {"chooser", show(Message::WriteProtected)},
         state::OpticalNotEncrypted},
        {"write-protected, full disk",
         state::NotEncrypted,
         DriveKind::None,
         0,
         true,
         {.choice = kChooseFullDisk, .writeProtected = true},
         {"chooser", show(Message::WriteProtected)},
         state::OpticalNotEncrypted},
        {"mode 3 asks, yes",
         state::NotEncrypted,
         DriveKind::None,
         0,
         false,
         {.mode = 3, .answers = {{Message::RequiredFullDisk, btn::Yes}}},
         {show(Message::RequiredFullDisk), "full disk 0"},
         state::Encrypted},
        {"mode 3 asks, no",
         state::NotEncrypted,
         DriveKind::None,
         0,
         false,
         {.mode = 3},
         {show(Message::RequiredFullDisk)},
         state::NotEncrypted},
        {"secure folder failure",
         state::Encrypted,
         DriveKind::FileMode,
         roamReady,
         false,
         {.folderReady = false, .readerOld = true},
         {show(Message::SecureDirProblem)},
         state::SecureDirProblem},
        {"out-of-date reader updated",
         state::Encrypted,
         DriveKind::FileMode,
         roamReady,
         false,
         {.readerOld = true},
         {"update reader", "available"},
         state::Encrypted},
        {"out-of-date reader, no reader password",
         state::Encrypted,
         DriveKind::FileMode,
         keystate::KeyAvailable,
         false,
         {.readerOld = true},
         {"available"},
         state::Encrypted},
        {"container updates its reader once mounted",
         state::Encrypted,
         DriveKind::Container,
         roamReady,
         false,
         {.readerOld = true},
         {"mount", "update reader", "available"},
         state::Encrypted},
        {"container that does not mount",
         state::Encrypted,
         DriveKind::Container,
         roamReady,
         false,
         {.mountOk = false, .readerOld = true},
         {"mount"},
         state::Encrypted},
        {"full disk converting",
         state::Encrypted,
         DriveKind::FullDiskConverting,
         0,
         false,
         {},
         {"timer"},
         state::Encrypted},
        {"enterprise client takes a set-up request",
         state::NotEncrypted,
         DriveKind::None,
         0,
         true,
         {.token = {true, false, false}, .enterpriseClient = true},
         {"enterprise"},
         state::NotEncrypted},
        {"no enterprise client: the login",
         state::NotEncrypted,
         DriveKind::None,
         0,
         true,
         {.token = {true, false, false}},
         {"login", "main button"},
         state::NotEncrypted},
        {"a set-up token never goes to the enterprise client",
         state::NotEncrypted,
         DriveKind::None,
         0,
         true,
         {.token = {true, false, true}, .enterpriseClient = true},
         {"login", "main button"},
         state::NotEncrypted},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveEntry e;
        e.present = true;
        e.state = c.state;
        e.kind = c.kind;
        // The key state is set directly, because no key lookup runs in this test.
        e.keyState = c.keyState;
        e.requestedByUser = c.requested;
        // Always set, so that the arrival notices are due. A row that logs nothing is then silent
        // because of its setting and not because the drive is old news.
        e.changed = true;
        EvaluationSeams s = c.script.seams();
        EvaluateDrive(e, s);
        EXPECT_EQ(c.script.log, c.log);
        EXPECT_EQ(e.state, c.endState);
    }
}

// Puts one byte into an otherwise empty boot sector and checks which flag is derived from it.
TEST(DriveEvaluation, DirtyFatVolumes)
{
    struct Case
    {
        std::u16string fs;
        // Where the test writes the byte, not where the function looks. FAT32 with the byte at 37
        // must give 0, since its flag byte is at 65, and exFAT gives 0 even with that byte set.
        std::size_t offset;
        // Either of the two lowest bits marks the volume dirty: 0x01, 0x02 and 0x03 all give the
        // flag, while 0x04 at the correct offset gives 0.
        std::uint8_t value;
        std::uint32_t flag;
    } cases[] = {
        {u"FAT", 37, 0x01, 0x10000}, {u"fat16", 37, 0x02, 0x10000}, {u"FAT32", 65, 0x03, 0x20000},
        {u"FAT32", 65, 0x04, 0},     {u"FAT32", 37, 0x01, 0},       {u"exFAT", 37, 0x01, 0},
    };
    for (const Case& c : cases) {
        // A new zeroed sector for each case, so the byte written below is the only one that can
        // produce a flag.
        std::array<std::uint8_t, 512> boot{};
        boot[c.offset] = c.value;
        EXPECT_EQ(DirtyVolumeFlag(c.fs, boot), c.flag) << c.offset;
    }
}

} // namespace
} // namespace zxp::rdd
