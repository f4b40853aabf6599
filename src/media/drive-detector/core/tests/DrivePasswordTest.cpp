// Portable-reader passwords end to end: a file-mode drive set up from a real token, its password
// set through the filter requests, and the portable reader's own store opening what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "clients/folderfilter/DrivePasswords.h"
#include "clients/folderfilter/FilterDevice.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "formats/media/MediaBlock.h"
#include "formats/media/MediaBlockFileIo.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/DriveBlockBuilder.h"
#include "media/drive-detector/core/RoamConfigure.h"
#include "media/drive-detector/core/SetupFlows.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/drive-detector/core/tests/ReaderChecks.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "platform/volume/VolumeMap.h"
#include "testing/ReadRest.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;
namespace ff = folderfilter;
namespace code = codes::detector;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file in binary. The tests compare two such reads byte for byte to prove that an
// unlock left the password file alone.
Bytes readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// Gives each test two drives. 'D' has a file-mode block written from a logged-in token and no
// password yet; 'E' is an empty folder with no block. The crypto core and the filter are served
// inside the process, so a request takes the client's real path to the folders.
class DrivePasswords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The key added here goes into slot 1, the slot BuildFileModeBlock is given below. An
        // ASSERT inside the lambda leaves only the lambda, so SetUp itself would carry on after a
        // failure there.
        serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Key"), 0));
        });
        stick = agent.env().root() / "stick";
        other = agent.env().root() / "other";
        fs::create_directories(stick / "zxpenc");
        fs::create_directories(other);
        // Identities are looked up by root path. The two drives share vendor, product and size and
        // differ in one number, so a file that works on 'D' but not on 'E' cannot owe that to the
        // names.
        identities.byRoot[stick.string()] = {"Vendor  ", "Stick", 0x1234ABCD, 8u << 30};
        identities.byRoot[other.string()] = {"Vendor  ", "Stick", 0x99990000, 8u << 30};
        // This hands out a pointer to a fixture member, so TearDown has to set it back to null
        // before the fixture is destroyed.
        ff::setDeviceIdentitySourceForTesting(&identities);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // map is complete on disk before the steps below can need it.
        std::ofstream(platform::volumeMapPath())
            << platform::formatVolumeMap({{'D', 64, true, stick}, {'E', 65, true, other}});
        // The password file's creation time goes into its key, so without one nothing here can
        // work. The skip returns from SetUp before the core and the filter are started, yet
        // TearDown still runs and must cope with that half-built state.
        if (!testing::filesHaveBirthTimes(stick))
            GTEST_SKIP() << "the test folder's file system reports no creation time";

        // Servers come before their clients: the crypt core is served before StartCryptoCore
        // connects, and the filter exists with both drives before OpenFolderFilterDevice, which
        // fails when nobody serves it.
        crypt = testing::serveCryptCore();
        ASSERT_EQ(StartCryptoCore(false), 0u);
        filter = std::make_unique<testing::ServedFilter>();
        filter->addDrive('D', stick, 64);
        filter->addDrive('E', other, 65);
        ASSERT_TRUE(OpenFolderFilterDevice());
        // Login comes before the block is built, because the block's data key is wrapped with a
        // key from this token.
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        ASSERT_EQ(BuildFileModeBlock(serial, 1, block), 0u);
        // The number 64 has to match the disk number given for 'D' in the volume map and in
        // addDrive. The fixture keeps its own copy of the block, which later checks use as the
        // source of the wrapped key and IVs.
        ASSERT_EQ(ZXKFS_WriteRemovableDriveBlock('D', 64, block), 0u);
    }
    // The clients are closed here while both servers still live, since the members are destroyed
    // only after TearDown. The logout result is ignored because a test may have logged the token
    // out already.
    void TearDown() override
    {
        (void)Zxp_Logout(serial);
        CloseFolderFilterDevice();
        StopCryptoCore();
        ff::setDeviceIdentitySourceForTesting(nullptr);
    }
    // Uses EXPECT because an ASSERT would need a void function. Callers pass on the first 20 bytes
    // of the buffer as the digest.
    SecureBuffer digestOf(std::string_view text)
    {
        SecureBuffer d;
        EXPECT_EQ(PasswordDigest(text, d), 0u);
        return d;
    }
    std::uint32_t unlock(char letter, std::string_view text)
    {
        // The digest stays in a named local so that its bytes live until the unlock request has
        // returned.
        const SecureBuffer d = digestOf(text);
        return UnlockWithRoamPassword(letter, false, PasswordDigest20(d.data(), 20));
    }
    // Returns the attempt limit first and the attempts left second. Both start at 0xFF, so a query
    // that reports success without filling them in cannot pass for the {0, 0} of a drive without a
    // password.
    std::pair<std::uint8_t, std::uint8_t> counters(char letter = 'D')
    {
        std::uint8_t limit = 0xFF, left = 0xFF;
        EXPECT_EQ(QueryRoamPasswordState(letter, false, limit, left), 0u);
        return {limit, left};
    }
    // What the drive's data key is, from the token: the reader must arrive at the same one.
    Bytes tokenDataKey()
    {
        // The 32 wrapped bytes are copied out first because the transform works in place; the
        // fixture's block must stay as it was written. The key id, sub id and 20-byte wrap IV come
        // from the same block, and the token has to be logged in for the call to succeed.
        Bytes key(block.begin() + ff::blockoff::wrappedKey, block.begin() + ff::blockoff::wrappedKey + 32);
        EXPECT_EQ(ff::transformWithOwnKey(
                      loadLe32(block.data() + ff::blockoff::keyId), loadLe16(block.data() + ff::blockoff::subId),
                      std::span<const std::uint8_t, 20>(block.data() + ff::blockoff::wrapIv, 20), 0, key),
                  0u);
        return key;
    }

    // Members are destroyed in reverse order, so the served filter and crypt core go before the
    // identities and the agent whose environment holds the drive folders.
    zxpapi::testing::TestAgent agent;
    const std::u16string password = u"token password";
    std::uint32_t serial = 0;
    fs::path stick, other;
    testing::FolderIdentities identities;
    std::unique_ptr<devicelink::DeviceServer> crypt;
    std::unique_ptr<testing::ServedFilter> filter;
    DriveBlock block{};
};

// Follows one drive through set, open in the reader, change and removal. The password has a
// two-byte UTF-8 letter, so the digest made here and the one the reader derives from the text must
// treat the bytes alike.
TEST_F(DrivePasswords, TheReaderOpensTheDriveWithThePasswordSetHere)
{
    EXPECT_EQ(counters(), std::make_pair(std::uint8_t{0}, std::uint8_t{0})) << "no password yet";
    const SecureBuffer d = digestOf("p\xC3\xA4ssword");
    ASSERT_EQ(ZXKFS_ApplyPasswordToDrive('D', true, false, PasswordDigest20(d.data(), 20), 3), 0u);
    // The block is read back from the drive because the flag is set in the stored block; the
    // fixture's copy does not change.
    DriveBlock now{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('D', 64, now), 0u);
    EXPECT_NE(loadLe32(now.data()) & ff::BLOCK_ROAM_PASSWORD, 0u);
    EXPECT_EQ(counters(), std::make_pair(std::uint8_t{3}, std::uint8_t{3}));

    // The store gets the same identity source as the filter. With another identity for this root
    // it would arrive at a different file key and could not open the password data.
    roam::FileSysAccessZxpEnc store(&identities);
    ASSERT_EQ(store.OpenStore(stick.string(), stick.string()), media::kMediaOk);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore("p\xC3\xA4ssword", writeFailed));
    // GetDataKey returns a bare pointer, so the 32 bytes are compared before CloseStore is called.
    EXPECT_EQ(Bytes(store.GetDataKey(), store.GetDataKey() + 32), tokenDataKey());
    EXPECT_TRUE(std::equal(block.begin() + ff::blockoff::checkIv, block.begin() + ff::blockoff::checkIv + 20,
                           store.GetDataIV()))
        << "bodies use the drive's own IV";
    store.CloseStore();

    // Setting it again keeps the file (its birth time is the key) and takes the new password.
    const SecureBuffer d2 = digestOf("second");
    ASSERT_EQ(ZXKFS_ApplyPasswordToDrive('D', true, false, PasswordDigest20(d2.data(), 20), 5), 0u);
    // With a limit of 5, this wrong attempt leaves 4. The right password on the next line then
    // puts the count back to 5, which is why the query after it gives {5, 5} and not {5, 4}.
    EXPECT_EQ(unlock('D', "p\xC3\xA4ssword"), code::WrongPassword);
    EXPECT_EQ(unlock('D', "second"), 0u);
    EXPECT_EQ(counters(), std::make_pair(std::uint8_t{5}, std::uint8_t{5})) << "a right one restores the count";

    // Removal takes no digest and a limit of 0. It has to undo both halves of the setting: the
    // password file in the drive's root and the flag in the block. A flag left behind would
    // announce a password that no file backs.
    ASSERT_EQ(ZXKFS_ApplyPasswordToDrive('D', false, false, std::nullopt, 0), 0u);
    EXPECT_FALSE(fs::exists(stick / "zxpmblk.dat"));
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('D', 64, now), 0u);
    EXPECT_EQ(loadLe32(now.data()) & ff::BLOCK_ROAM_PASSWORD, 0u);
    EXPECT_EQ(counters(), std::make_pair(std::uint8_t{0}, std::uint8_t{0}));
}

// With a limit of 3 the attempts left go 3, 2, 1, 0 while the limit itself stays at 3. At 0 the
// answer changes from WrongPassword to TooManyAttempts, whatever password is given.
TEST_F(DrivePasswords, WrongPasswordsCountDownToADisabledPassword)
{
    const SecureBuffer d = digestOf("right");
    ASSERT_EQ(ZXKFS_ApplyPasswordToDrive('D', true, false, PasswordDigest20(d.data(), 20), 3), 0u);
    EXPECT_EQ(unlock('D', "wrong"), code::WrongPassword);
    EXPECT_EQ(counters(), std::make_pair(std::uint8_t{3}, std::uint8_t{2}));
    EXPECT_EQ(unlock('D', "wrong"), code::WrongPassword);
    EXPECT_EQ(unlock('D', "wrong"), code::WrongPassword);
    EXPECT_EQ(counters(), std::make_pair(std::uint8_t{3}, std::uint8_t{0}));
    EXPECT_EQ(unlock('D', "right"), code::TooManyAttempts) << "not even the right one opens it now";

    // The reader opens the folder itself, so its refusal shows that the lock-out lives in the file
    // on the drive and is not merely a count kept by the filter.
    roam::FileSysAccessZxpEnc store(&identities);
    ASSERT_EQ(store.OpenStore(stick.string(), stick.string()), media::kMediaOk);
    bool writeFailed = false;
    EXPECT_FALSE(store.UnlockStore("right", writeFailed)) << "the salt and wrapped key are gone";
}

// A limit of 0 means attempts are not counted, so neither a wrong nor a right password has a
// reason to write to the drive.
TEST_F(DrivePasswords, WithoutALimitNothingIsRewritten)
{
    const SecureBuffer d = digestOf("right");
    ASSERT_EQ(ZXKFS_ApplyPasswordToDrive('D', true, false, PasswordDigest20(d.data(), 20), 0), 0u);
    const Bytes before = readFile(stick / "zxpmblk.dat");
    // Pins the file's size and also keeps the later equality checks from passing on two empty
    // reads.
    ASSERT_EQ(before.size(), 368u);
    EXPECT_EQ(unlock('D', "wrong"), code::WrongPassword);
    EXPECT_EQ(readFile(stick / "zxpmblk.dat"), before);
    // The hook copies the key bytes, since a span does not own them. It is installed after the
    // wrong attempt and captures this local by reference, so it has to be taken out again before
    // the test ends.
    std::vector<std::pair<std::string, Bytes>> views;
    ff::setDriveViewRequestForTesting([&](const std::string& root, std::span<const std::uint8_t> keyAndIv) {
        views.emplace_back(root, Bytes(keyAndIv.begin(), keyAndIv.end()));
    });
    EXPECT_EQ(unlock('D', "right"), 0u);
    EXPECT_EQ(readFile(stick / "zxpmblk.dat"), before);
    // The unlock opens the drive's view with the data key and IV; no digest locks it again.
    EXPECT_EQ(UnlockWithRoamPassword('D', false, std::nullopt), 0u);
    ff::setDriveViewRequestForTesting(nullptr);
    // The expected request is 48 bytes: the 32-byte data key followed by the first 16 of the 20
    // bytes at checkIv. The lock request carries the same root and no bytes.
    Bytes keyAndIv = tokenDataKey();
    keyAndIv.insert(keyAndIv.end(), block.begin() + ff::blockoff::checkIv, block.begin() + ff::blockoff::checkIv + 16);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], std::make_pair(stick.string(), keyAndIv));
    EXPECT_EQ(views[1], std::make_pair(stick.string(), Bytes{}));
}

// The copy holds the same bytes as the original but lies on a drive with another identity and has
// its own creation time. Even the right password is answered with PasswordDataInvalid, not
// WrongPassword, because the data fails before the password matters.
TEST_F(DrivePasswords, TheFileIsBoundToItsDrive)
{
    const SecureBuffer d = digestOf("right");
    ASSERT_EQ(ZXKFS_ApplyPasswordToDrive('D', true, false, PasswordDigest20(d.data(), 20), 3), 0u);
    fs::copy_file(stick / "zxpmblk.dat", other / "zxpmblk.dat");
    std::uint8_t limit = 0, left = 0;
    EXPECT_EQ(QueryRoamPasswordState('E', false, limit, left), code::PasswordDataInvalid);
    EXPECT_EQ(unlock('E', "right"), code::PasswordDataInvalid);
    // No drive was added under 'F', so this fails for want of a medium and never gets as far as a
    // password file.
    EXPECT_EQ(unlock('F', "right"), code::NoMedia);

    // Without the drive's key (another user's stick, a logged-out token) no password is set.
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    EXPECT_NE(ZXKFS_ApplyPasswordToDrive('D', true, false, PasswordDigest20(d.data(), 20), 3), 0u);
    // Setting a password needs the token to unwrap the data key, while unlocking needs only the
    // digest and the file, so it works with nobody logged in.
    EXPECT_EQ(unlock('D', "right"), 0u) << "the file written before still opens";
}

// The whole file-mode set-up as the detector runs it on a drive, through the real filter, crypto
// core and token, with a stand-in portable reader: the reader's store opens the drive with the
// password chosen, reads what was written through the drive's view, and the Configure command
// changes the password and takes it away again.
TEST_F(DrivePasswords, ASetUpDriveOpensInTheReaderWithItsPassword)
{
    const fs::path install = agent.env().root() / "install" / "RoamFiles";
    const Bytes reader = testing::placeStandInReader(install);

    // Starts from the default seams and replaces the source folder and the user interface, so the
    // remaining drive and deployment steps run for real. The setup seams hold pointers to these
    // two objects, which therefore have to outlive them.
    DriveSeams drive = defaultDriveSeams();
    DeploymentSeams deploy = defaultDeploymentSeams();
    deploy.sourceFolder = [&] { return install; };
    // Collects errors, messages and reports in order. The assertions print the list, which tells
    // at which step a failed set-up stopped.
    std::vector<std::string> said;
    deploy.showError = [&](std::uint32_t text, std::uint32_t status, const DriveEntry&) {
        said.push_back("error " + std::to_string(text) + " " + std::to_string(status));
    };
    // Answers Yes to each question, so no confirmation can stop the flow.
    deploy.showMessage = [&](Message m, const DriveEntry&, const MessageValues&) {
        said.push_back("message " + std::to_string(static_cast<int>(m)));
        return btn::Yes;
    };
    deploy.openProgress = [](std::uint32_t) { return true; };
    deploy.setProgress = [](unsigned) {};
    deploy.closeProgress = [] {};
    SetupSeams s;
    s.drive = &drive;
    s.deploy = &deploy;
    s.root = [&](char) { return other; };
    s.chooseKey = [](std::uint8_t& slot) {
        slot = 1;
        return 0u;
    };
    s.buildBlock = [&](bool full, std::uint8_t slot, DriveBlock& b) {
        return full ? BuildFullDiskBlock(serial, slot, b) : BuildFileModeBlock(serial, slot, b);
    };
    s.readerAllowed = [] { return true; };
    s.policyAttemptLimit = [] { return std::uint8_t{0}; };
    // The digest is copied into the caller's array because the local buffer is gone at return. The
    // limit of 4 differs from the policy's 0, so the later {4, 4} shows that the chosen value was
    // the one stored.
    s.choosePassword = [&](const DriveEntry&, std::uint8_t, std::array<std::uint8_t, 20>& digest, std::uint8_t& limit) {
        const SecureBuffer d = digestOf("p\xC3\xA4ssword");
        std::copy_n(d.data(), 20, digest.begin());
        limit = 4;
        return 1;
    };
    s.report = [&](const std::u16string&, std::uint32_t status, const DriveEntry&) {
        said.push_back("report " + std::to_string(status));
    };
    s.openView = [](const DriveEntry& e) { (void)ff::openTokenDriveView(static_cast<std::uint8_t>(e.letter)); };
    s.driveChanged = [](const DriveEntry&) {};
    s.showDrive = [](char) {};
    s.availableBalloon = [](const DriveEntry&) {};
    std::vector<std::pair<std::string, Bytes>> views;
    ff::setDriveViewRequestForTesting([&](const std::string& root, std::span<const std::uint8_t> keyAndIv) {
        views.emplace_back(root, Bytes(keyAndIv.begin(), keyAndIv.end()));
    });

    // The entry is filled in by hand instead of by a table scan. The set-up updates it in place,
    // which is how its kind becomes FileMode.
    DriveEntry e;
    e.letter = 'E';
    e.diskNumber = 65;
    e.present = true;
    e.label = u"STICK";
    ASSERT_TRUE(SetUpDriveEncryption(e, false, 0, s)) << ::testing::PrintToString(said);
    // The hook is removed before the Configure part, whose unlocks would otherwise add entries to
    // the list that is checked below.
    ff::setDriveViewRequestForTesting(nullptr);
    EXPECT_EQ(e.kind, DriveKind::FileMode);
    EXPECT_EQ(readFile(other / "ZXPROAM.EXE"), reader);
    EXPECT_TRUE(fs::is_directory(other / "zxpenc"));
    DriveBlock written{};
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 65, written), 0u);
    EXPECT_EQ(loadLe32(written.data()) & (ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD),
              ff::BLOCK_FILE_MODE | ff::BLOCK_ROAM_PASSWORD);
    EXPECT_EQ(counters('E'), std::make_pair(std::uint8_t{4}, std::uint8_t{4}));
    ASSERT_EQ(views.size(), 1u) << "the drive is usable at once";
    // The 48 bytes are a 32-byte data key and a 16-byte IV; the first 32 are later handed to the
    // reader check as the key it must find.
    ASSERT_EQ(views[0].second.size(), 48u);
    EXPECT_EQ(views[0].first, other.string());

    // A file written through the view, where FUSE works here, reads back in the reader's store.
    const Bytes body = {'n', 'o', 't', 'e', 's', '\n'};
    // Where FUSE cannot be used this returns false. The reader check then gets no file to look for
    // and is left with the password and the data key.
    const bool throughView = testing::writeThroughView(other, views[0].second, "notes.txt", body);
    testing::expectReaderOpens(identities, other, "p\xC3\xA4ssword", std::span(views[0].second).first(32),
                               throughView ? std::optional(std::pair(std::string("notes.txt"), body)) : std::nullopt);

    // Configure: a new password, then none.
    e.keyState = keystate::LookedUp | keystate::KeyAvailable | keystate::HasRoamPassword;
    ConfigureSeams c;
    c.loggedIn = [] { return true; };
    c.policyAttemptLimit = [] { return std::uint8_t{0}; };
    c.passwordState = [](char letter, bool sub, std::uint8_t& limit, std::uint8_t& left) {
        return QueryRoamPasswordState(letter, sub, limit, left);
    };
    // The dialog captures this by reference, so changing it later turns the same seams from a
    // password change into a removal. The digest the dialog still fills in plays no part then.
    int answer = 1;
    c.dialog = [&](std::uint8_t, std::array<std::uint8_t, 20>& digest, std::uint8_t& limit) {
        const SecureBuffer d = digestOf("second");
        std::copy_n(d.data(), 20, digest.begin());
        // No limit this time, so the wrong attempt with the old password below uses nothing up.
        limit = 0;
        return answer;
    };
    c.classify = [] {};
    ASSERT_TRUE(ConfigureRoam(e, other, c, deploy)) << ::testing::PrintToString(said);
    EXPECT_EQ(unlock('E', "p\xC3\xA4ssword"), code::WrongPassword);
    EXPECT_EQ(unlock('E', "second"), 0u);
    answer = kConfigureRemove;
    // Removing the password also takes the reader program away, since it could no longer open the
    // drive, but leaves the encrypted folder alone.
    ASSERT_TRUE(ConfigureRoam(e, other, c, deploy)) << ::testing::PrintToString(said);
    EXPECT_FALSE(fs::exists(other / "zxpmblk.dat"));
    EXPECT_FALSE(fs::exists(other / "ZXPROAM.EXE"));
    EXPECT_TRUE(fs::is_directory(other / "zxpenc")) << "the drive stays encrypted";
}

} // namespace
} // namespace zxp::rdd
