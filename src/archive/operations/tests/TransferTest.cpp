// Key transfers through archives between two users, each with a key-file and a token agent of
// their own: this process is the requester, the peer program the holder of the archive's key.
// Then the storing rules and the refusals, with scripted answers to the library's questions.
#include "archive/engine/Names.h"
#include "archive/operations/KeyTransfers.h"
#include "archive/operations/tests/ControllerRig.h"

#include "TransferTestSupport.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/Transforms.h"

#include <cstdio>
#include <sstream>

namespace {

using zxp::ktw::testing::ScriptedUi;

// Eight upper-case digits with leading zeros, as in 00C0FFEE; the ninth byte of the buffer holds
// the terminator. The peer takes its serial in this form, and the refusal for a wrong target shows
// it so.
std::string hex(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

std::vector<std::uint8_t> bytesOf(const fs::path& p)
{
    const std::string text = textOf(p);
    return {text.begin(), text.end()};
}

// Adds a second user to the Fixture: Bob, with folders and a key-file below bobRoot, who acts
// through a separate program. The two sides share nothing but the files whose paths are passed to
// that program.
struct TransferRig : Fixture
{
    // The controller belongs to the Fixture base, which is constructed before this member, so it
    // can be handed over here.
    KeyTransfers transfers{controller};
    // Answers the library's key picker and import questions, and counts them, so a test can tell
    // whether the user would have been asked.
    ScriptedUi ui;
    fs::path bobRoot;
    std::uint32_t bob = 0;
    // Both halves of the team key's identifier are read back from Bob's key-file while it is
    // built, and are later used to look for the key in this user's key-file.
    std::uint32_t teamKey = 0;
    std::uint16_t teamSub = 0;
    static constexpr std::uint32_t kTeamGroup = 0x00C0FFEE;

    TransferRig()
    {
        // A pick that is set answers the key picker; tests reset it to act out a cancel.
        ui.pick = 1;
        zxp::ktw::setTransferUi(&ui);
        bobRoot = dir / "bob";
        for (const char* sub : {"machine", "user", "run"}) {
            fs::create_directories(bobRoot / sub);
            // Replace sets exactly the owner's rights, dropping group and other bits the umask may
            // have let through.
            fs::permissions(bobRoot / sub, fs::perms::owner_all, fs::perm_options::replace);
        }
        // Bob holds the team's key, and in slot 2 a key under the identity of this user's own key
        // with other material.
        bob =
            zxp::zxpapi::testing::installKeyFileIn(bobRoot / "user", u"Bob", u"bob password", [&](keyfile::Body& body) {
                // A failed ASSERT returns from this lambda alone; the constructor goes on and the
                // failure is on record.
                ASSERT_TRUE(
                    keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Team key"), kTeamGroup));
                // Slots are numbered from 1 and stored from 0: the key added to slot 1 is
                // slots[0], and slots[1] below is slot 2.
                teamKey = body.slots[0].keyId;
                teamSub = body.slots[0].keySubId;
                keyfile::KeySlot& clash = body.slots[1];
                clash.used = true;
                clash.algorithm = 3;
                // The names shift by one here: the Fixture's keySerial is the keyId of a slot, and
                // its keyId is the slot's keySubId. Swapping them would give another identity and
                // no clash.
                clash.keyId = keySerial;
                clash.keySubId = keyId;
                clash.keyLength = zxp::zxpapi::keyLengthBits(zxp::zxpapi::Algorithm::Aes);
                clash.name = keyfile::toName(u"Archive key");
                clash.key.fill(0x77);
                body.defaultSlot = 1;
            });
        std::ofstream(dir / "secret.txt", std::ios::binary) << "team secret";
    }
    // The library was given a bare pointer to ui. A destructor body runs before the members are
    // destroyed, so the pointer is taken back while ui still exists.
    ~TransferRig() { zxp::ktw::setTransferUi(nullptr); }

    // Puts Bob's root, serial and password before the command, so {"request", file} is passed as
    // root, serial, password, request, file. Returns the program's result, which the tests expect
    // to be 0.
    int peer(std::vector<std::string> args)
    {
        args.insert(args.begin(), {bobRoot.string(), hex(bob), "bob password"});
        return zxp::zxpapi::testing::runTestProgram("zxparchive_transfer_peer", args);
    }
    // The peer's own account of what it did, used for checks and printed when a peer run fails.
    std::string peerLog() const { return textOf(bobRoot / "peer.txt"); }

    // A key request of this user, as the library makes it.
    std::vector<std::uint8_t> ownRequest()
    {
        // Starting from null and 0 means that a call which fails and leaves both alone yields an
        // empty vector.
        void* blob = nullptr;
        std::uint32_t length = 0;
        // No incoming data is passed, which is how the library is asked for a new request instead
        // of being given a transfer to process.
        EXPECT_EQ(ZXPKTW_ProcessTransferData(serial, nullptr, nullptr, 0, &blob, &length), 0u);
        // The bytes are copied out before the library's own function frees the blob.
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(blob), static_cast<std::uint8_t*>(blob) + length);
        ZXPKTW_FreeTransferData(blob);
        return bytes;
    }
    void newOwnArchive(const std::string& name)
    {
        prompts.choice = keyChoice();
        prompts.savePath = dir / name;
        // A failure here ends this helper and not the test that called it.
        ASSERT_TRUE(controller.newArchive());
    }
    // rfind with position 0 can match at the very start only, so this is a prefix test. The prefix
    // ?ZXR picks requests, ?ZXU picks updates, and a bare ? takes both.
    std::vector<std::string> transferNames(const char* prefix) const
    {
        std::vector<std::string> out;
        for (const auto& n : live())
            if (n.rfind(prefix, 0) == 0)
                out.push_back(n);
        return out;
    }
    // ASSERT cannot be used in a function that returns a value. After a failed lookup the check is
    // recorded and reading goes on with member 0 or an empty record.
    ZpkMemberKeyInfo recordOf(const std::string& name) const
    {
        const auto index = engine.findMember(name);
        EXPECT_TRUE(index);
        const auto record = readMemberRecord(engine.member(index.value_or(0)).extra);
        EXPECT_TRUE(record);
        return record.value_or(ZpkMemberKeyInfo{});
    }
    // Slots count from 1, so a slot still at 0 means that no key was found, even if the call
    // returned 0.
    bool holdsTeamKey() const
    {
        std::uint8_t slot = 0;
        return Zxp_FindEncryptionKey(serial, teamKey, teamSub, &slot) == 0 && slot != 0;
    }
    // Matches the start of a message anywhere in the list, for texts whose end varies or does not
    // matter.
    bool shown(const std::string& start) const
    {
        return std::any_of(prompts.messages.begin(), prompts.messages.end(),
                           [&](const std::string& m) { return m.rfind(start, 0) == 0; });
    }
};

} // namespace

TEST(ArchiveTransfers, AKeyPassesFromOneUserToAnotherThroughTheArchive)
{
    TransferRig rig;
    const fs::path shared = rig.dir / "shared.zpk";
    ASSERT_EQ(rig.peer({"create", shared.string(), (rig.dir / "secret.txt").string()}), 0) << rig.peerLog();

    // Without the key and without an update, the archive stays open with its transfers only.
    ASSERT_TRUE(rig.controller.openArchive(shared, false));
    // True here and false after the import below: the same question tells whether the archive is
    // open without its key.
    EXPECT_TRUE(rig.controller.openWithoutKey());
    EXPECT_TRUE(rig.shown("This archive was created using an encryption key you do not possess"));
    ASSERT_TRUE(rig.transfers.addKeyRequestCommand());
    // The second request also reports success, although it adds no member.
    ASSERT_TRUE(rig.transfers.addKeyRequestCommand());
    EXPECT_EQ(rig.transferNames("?ZXR"), (std::vector<std::string>{makeKeyRequestMemberName(rig.serial)}))
        << "a second request of the same key-file is not stored twice";
    // Closed before the peer works on the same file; opening it again below is what brings in
    // Bob's update.
    rig.controller.closeArchive();

    // Bob answers; his key picker showed who asked.
    ASSERT_EQ(rig.peer({"answer", shared.string(), "1", "0", (rig.dir / "unused.zxu").string()}), 0) << rig.peerLog();
    // The picker line gives the serial in decimal, unlike hex(), which serves the peer's
    // arguments.
    EXPECT_NE(rig.peerLog().find("picker Test key-file " + std::to_string(rig.serial) + " "), std::string::npos)
        << rig.peerLog();

    rig.prompts.answers = {true};
    // The waiting update is imported during this call: the scripted yes agrees to it, and the
    // library then asks once for confirmation.
    ASSERT_TRUE(rig.controller.openArchive(shared, false)) << rig.prompts.last();
    EXPECT_TRUE(rig.shown("This archive requires encryption key"));
    EXPECT_FALSE(rig.controller.openWithoutKey());
    EXPECT_EQ(rig.ui.confirmations, 1);
    EXPECT_EQ(rig.ui.lastUpdate.keyName, u"Team key");
    EXPECT_EQ(rig.ui.lastUpdate.issuerName, u"Bob");
    EXPECT_TRUE(rig.holdsTeamKey());
    // Readable content shows that the imported key is the one Bob encrypted with, not just one
    // with the same identifier.
    EXPECT_EQ(rig.content("secret.txt"), "team secret");

    // The update names its key: the holder described it from the slot it came from.
    const auto update = makeKeyUpdateMemberName(rig.serial, rig.teamKey, rig.teamSub);
    const ZpkMemberKeyInfo r = rig.recordOf(update);
    EXPECT_EQ(r.kind, kind::KeyUpdate);
    EXPECT_EQ(std::uint32_t{r.update.targetSerial}, rig.serial);
    EXPECT_EQ(std::uint32_t{r.update.groupCode}, TransferRig::kTeamGroup);
    EXPECT_EQ(r.update.algorithm, 9) << "AES in the service's numbers";
    EXPECT_EQ(std::string(r.update.targetName), "Test key-file");
    // Compares exactly the eight characters of "Team key", so whatever follows in the field does
    // not matter.
    EXPECT_EQ(std::string(r.update.keyName, 8), "Team key");
}

TEST(ArchiveTransfers, AKeyPassesThroughRequestAndUpdateFiles)
{
    TransferRig rig;
    const fs::path shared = rig.dir / "shared.zpk";
    const fs::path request = rig.dir / "mine.zxr", answer = rig.dir / "answer.zxu";
    zxp::ktw::testing::writeFile(request, rig.ownRequest());
    ASSERT_EQ(rig.peer({"create", shared.string(), (rig.dir / "secret.txt").string()}), 0) << rig.peerLog();
    // Bob adds the request file to his archive, where it becomes a stored request, and with
    // ToFile on answers it into a file named after the key.
    ASSERT_EQ(rig.peer({"answer", shared.string(), "1", "1", answer.string(), request.string()}), 0) << rig.peerLog();
    // Bob's side proposes a name made from the key, while the scripted answer saves under the path
    // given as answer.
    EXPECT_NE(rig.peerLog().find("save Team key.zxu"), std::string::npos) << rig.peerLog();
    ASSERT_EQ(fs::file_size(answer), 377u);

    // The update file added to an archive of this user becomes a stored update for this user; who
    // stores it does not hold the key, so its key is unknown there.
    rig.newOwnArchive("mine.zpk");
    // The file is recognised as an update and stored under a transfer name instead of its file
    // name.
    ASSERT_TRUE(rig.controller.addPathList({answer}, std::string()));
    const auto updates = rig.transferNames("?ZXU");
    // The two zeros stand where the key's serial and id would be, since neither is known to the
    // user storing the file.
    ASSERT_EQ(updates, (std::vector<std::string>{makeKeyUpdateMemberName(rig.serial, 0, 0)}));
    const ZpkMemberKeyInfo r = rig.recordOf(updates[0]);
    EXPECT_EQ(std::uint32_t{r.update.keySerial}, 0u);
    // An unknown key shows as serial 0 and algorithm 255; the update Bob stored directly in the
    // first test carried 9.
    EXPECT_EQ(r.update.algorithm, 255);
    EXPECT_EQ(std::uint32_t{r.update.groupCode}, TransferRig::kTeamGroup) << "the group code the record carries";
    EXPECT_EQ(std::string(r.update.targetName), "Test key-file");
    const auto summary = rig.transfers.refreshTransfers();
    ASSERT_EQ(summary.rows.size(), 1u);
    EXPECT_TRUE(summary.updateWaiting);
    std::size_t total = 0;
    EXPECT_TRUE(rig.transfers.countUpdates(0, total));
    EXPECT_EQ(total, 1u);
    // The one update is addressed to this user's key-file, so asking for Bob's serial finds none.
    EXPECT_FALSE(rig.transfers.countUpdates(rig.bob, total));

    ASSERT_TRUE(rig.transfers.openTransferRow(summary.rows[0].row));
    EXPECT_EQ(rig.ui.confirmations, 1);
    EXPECT_TRUE(rig.holdsTeamKey());
    // With the key now held, the summary no longer reports an update as waiting.
    EXPECT_FALSE(rig.transfers.refreshTransfers().updateWaiting);

    rig.controller.closeArchive();
    // Bob's answer went to a file and not into this archive, so it opens because of the key
    // imported through mine.zpk.
    ASSERT_TRUE(rig.controller.openArchive(shared, false));
    EXPECT_EQ(rig.content("secret.txt"), "team secret");
}

TEST(ArchiveTransfers, UpdatesAskBeforeReplacingAndGoToFilesWhenTheArchiveCannotTakeThem)
{
    TransferRig rig;
    rig.newOwnArchive("own.zpk");
    const auto request = rig.ownRequest();
    // The user answers a request of his own, so the expected name has his serial as target and his
    // archive key as the key. No peer is needed.
    const auto update = makeKeyUpdateMemberName(rig.serial, rig.keySerial, rig.keyId);
    ASSERT_TRUE(rig.transfers.answerRequest(request));
    EXPECT_EQ(rig.transferNames("?ZXU"), (std::vector<std::string>{update}));

    rig.prompts.answers = {false};
    EXPECT_FALSE(rig.transfers.answerRequest(request));
    EXPECT_EQ(rig.prompts.last(), "Update data stored in this archive, matching the key named Archive key, already "
                                  "exists.\nWould you like to replace it?");
    std::vector<std::size_t> dead;
    rig.engine.findMatchingMembers(kDeadPattern, dead, true);
    EXPECT_TRUE(dead.empty()) << "No keeps the old one";
    rig.prompts.answers = {true};
    EXPECT_TRUE(rig.transfers.answerRequest(request));
    // A replaced update is made dead, not removed: after the Yes there is one dead member and one
    // live update.
    rig.engine.findMatchingMembers(kDeadPattern, dead, true);
    EXPECT_EQ(dead.size(), 1u);
    EXPECT_EQ(rig.transferNames("?ZXU").size(), 1u);

    // A stored request answered with ToFile on, and on a read-only archive, is saved as a file.
    ASSERT_TRUE(rig.transfers.addKeyRequestCommand());
    const auto requestIndex = rig.engine.findMember(makeKeyRequestMemberName(rig.serial));
    ASSERT_TRUE(requestIndex);
    ArchiveSettings toFile;
    toFile.toFile = 1;
    rig.controller.setSettings(toFile);
    rig.prompts.savePath = rig.dir / "saved.zxu";
    // Taken before the answer, so that an unchanged count shows the update went to the file and
    // not into the archive as well.
    const std::size_t members = rig.engine.memberCount();
    EXPECT_EQ(rig.transfers.applyTransfer(*requestIndex, true), KeyTransfers::Applied::Ended);
    EXPECT_EQ(fs::file_size(rig.dir / "saved.zxu"), 377u);
    EXPECT_EQ(rig.prompts.savedNames.back(), "Archive key.zxu");
    EXPECT_EQ(rig.engine.memberCount(), members);

    // Default settings turn ToFile off again, so that in the next step the read-only archive is
    // the reason for saving to a file.
    rig.controller.setSettings(ArchiveSettings{});
    rig.controller.closeArchive();
    ASSERT_TRUE(rig.controller.openArchive(rig.dir / "own.zpk", true));
    rig.prompts.savePath = rig.dir / "readonly.zxu";
    // The archive was closed and opened again, so the member is looked up anew instead of relying
    // on the old index.
    const auto again = rig.engine.findMember(makeKeyRequestMemberName(rig.serial));
    ASSERT_TRUE(again);
    EXPECT_EQ(rig.transfers.applyTransfer(*again, true), KeyTransfers::Applied::Ended);
    EXPECT_EQ(fs::file_size(rig.dir / "readonly.zxu"), 377u);

    // A saved update that cannot be written leaves nothing behind.
    rig.prompts.savePath = rig.dir / "missing-folder" / "x.zxu";
    // Ended is returned for a failed save just as for a good one. It says that this transfer is
    // done with, not that it worked; the message tells the difference.
    EXPECT_EQ(rig.transfers.applyTransfer(*again, true), KeyTransfers::Applied::Ended);
    EXPECT_TRUE(rig.shown("The generated update could not be saved."));
    EXPECT_FALSE(fs::exists(rig.prompts.savePath.value()));

    // The user's No in the key picker is a cancel.
    rig.ui.pick.reset();
    // Cancelled is kept apart from Ended so that a batch can ask whether to go on with the rest.
    EXPECT_EQ(rig.transfers.applyTransfer(*again, true), KeyTransfers::Applied::Cancelled);
}

TEST(ArchiveTransfers, StoredTransfersAreCheckedBeforeUse)
{
    TransferRig rig;
    rig.newOwnArchive("own.zpk");
    // Content that is not one record.
    const auto shortName = makeKeyUpdateMemberName(rig.serial, 0x01020304, 5);
    // The name and the key record fit together here, so the refusal has to come from the content.
    rig.addRaw(toStoredName(shortName), updateRecord(rig.serial, 0x01020304, 5), "not a record");
    TransferRow row;
    row.target = rig.serial;
    row.keySerial = 0x01020304;
    row.keyId = 5;
    // The row's target, key serial and key id lead to the stored member; no index is passed.
    EXPECT_FALSE(rig.transfers.applySelectedTransfer(row));
    EXPECT_EQ(rig.prompts.last(), "The transfer data is not valid.");
    // An update for another key-file.
    rig.addRaw(toStoredName(makeKeyUpdateMemberName(rig.bob, 1, 2)), updateRecord(rig.bob, 1, 2));
    row.target = rig.bob;
    row.keySerial = 1;
    row.keyId = 2;
    EXPECT_FALSE(rig.transfers.applySelectedTransfer(row));
    EXPECT_EQ(rig.prompts.last(), "This update does not appear to be for the currently active key.\nThe intended "
                                  "target key has serial number " +
                                      hex(rig.bob) + ".");
    // One number differs from the stored update, 3 instead of 2, and that is enough for it not to
    // be found.
    row.keyId = 3;
    EXPECT_FALSE(rig.transfers.applySelectedTransfer(row));
    EXPECT_EQ(rig.prompts.last(), "The key transfer could not be found in the archive.");
    EXPECT_FALSE(rig.transfers.processSelectedTransfers({}));
    EXPECT_EQ(rig.prompts.last(), "You need to select at least one transfer to use.");

    // Transfer files that are not transfers are added as ordinary files; a real one is taken.
    std::ofstream(rig.dir / "junk.zxr", std::ios::binary) << std::string(377, 'j');
    zxp::ktw::testing::writeFile(rig.dir / "real.zxr", rig.ownRequest());
    ASSERT_TRUE(rig.controller.addPathList({rig.dir / "junk.zxr", rig.dir / "real.zxr"}, std::string()));
    // The junk is 377 bytes long, the size of a saved update, so neither its length nor its
    // extension makes it a transfer.
    EXPECT_EQ(rig.content("junk.zxr"), std::string(377, 'j'));
    // The real request is stored under its transfer name, and no member keeps the name of the
    // file.
    EXPECT_FALSE(rig.engine.findMember("real.zxr"));
    EXPECT_TRUE(rig.engine.findMember(makeKeyRequestMemberName(rig.serial)));

    // Request files: nothing over 64 KiB is read, an empty one does nothing.
    std::ofstream(rig.dir / "big.zxr", std::ios::binary) << std::string(65 * 1024, 'r');
    std::ofstream(rig.dir / "empty.zxr", std::ios::binary);
    // Remembered to show at the end that none of the three files led to a key picker.
    const int picks = rig.ui.picks;
    // The file has 65 * 1024 = 66560 bytes, 1024 more than the limit of 65536.
    EXPECT_FALSE(rig.transfers.answerRequestFile(rig.dir / "big.zxr"));
    EXPECT_EQ(rig.prompts.last(), "The file is too large to be a key request.");
    // The count is compared because last() would still return the message about the large file.
    const std::size_t shownBefore = rig.prompts.messages.size();
    EXPECT_FALSE(rig.transfers.answerRequestFile(rig.dir / "empty.zxr"));
    EXPECT_EQ(rig.prompts.messages.size(), shownBefore);
    EXPECT_FALSE(rig.transfers.answerRequestFile(rig.dir / "gone.zxr"));
    EXPECT_EQ(rig.prompts.last(), "Unable to open file");
    EXPECT_EQ(rig.ui.picks, picks) << "the library saw none of them";

    // Deleting all transfers leaves the files.
    EXPECT_TRUE(rig.transfers.deleteAllTransfers());
    EXPECT_TRUE(rig.transferNames("?").empty());
    EXPECT_EQ(rig.content("junk.zxr"), std::string(377, 'j'));
}

TEST(ArchiveTransfers, KeysAreNeverHandedOverOrReplacedUnseen)
{
    TransferRig rig;
    rig.newOwnArchive("own.zpk");
    // Encrypted with this user's key and read again at the end, where it shows whether that key
    // survived.
    rig.addKeyed("mine.txt", "my own");

    // Answering Bob's request shows whom the key goes to.
    const fs::path bobRequest = rig.dir / "bob.zxr";
    ASSERT_EQ(rig.peer({"request", bobRequest.string()}), 0) << rig.peerLog();
    ASSERT_TRUE(rig.transfers.answerRequestFile(bobRequest));
    EXPECT_EQ(rig.ui.lastRequest.requesterName, u"Bob");
    EXPECT_EQ(rig.ui.lastRequest.requesterSerial, rig.bob);
    const auto forBob = makeKeyUpdateMemberName(rig.bob, rig.keySerial, rig.keyId);
    // The update lies in this user's archive but is addressed to Bob: the target part of the name
    // is his serial, the key part this user's archive key.
    ASSERT_TRUE(rig.engine.findMember(forBob));
    EXPECT_EQ(std::string(rig.recordOf(forBob).update.targetName), "Bob");
    // Sealed to Bob, it cannot be imported here.
    EXPECT_EQ(rig.transfers.applyTransfer(*rig.engine.findMember(forBob), false), KeyTransfers::Applied::Ended);
    EXPECT_TRUE(rig.shown("The key update for Archive key"));
    // The import was refused before the user was asked to confirm anything.
    EXPECT_EQ(rig.ui.confirmations, 0);

    // Bob sends the key he holds under this user's key identifier, with other material: the key
    // this user holds is kept.
    const fs::path request = rig.dir / "mine.zxr", clash = rig.dir / "clash.zxu";
    zxp::ktw::testing::writeFile(request, rig.ownRequest());
    // Bob's program answers from an open archive, so he needs one of his own here.
    const fs::path bobArchive = rig.dir / "bobs.zpk";
    ASSERT_EQ(rig.peer({"create", bobArchive.string(), (rig.dir / "secret.txt").string()}), 0) << rig.peerLog();
    // After the archive come the slot Bob picks, ToFile on or off, the path for the saved update
    // and a request file to add first. Here "2" picks the clashing key and "1" turns ToFile on.
    ASSERT_EQ(rig.peer({"answer", bobArchive.string(), "2", "1", clash.string(), request.string()}), 0)
        << rig.peerLog();
    // The refusal of Bob's update above began with the same words, so without clearing the check
    // below would pass on the old message.
    rig.prompts.messages.clear();
    ASSERT_TRUE(rig.controller.addPathList({clash}, std::string()));
    // A refused update does not make the batch itself fail.
    EXPECT_TRUE(rig.transfers.applyAllTransfers());
    EXPECT_TRUE(rig.shown("The key update for Archive key")) << rig.prompts.last();
    // Had the material from Bob's slot 2 taken the place of this user's key, this text could no
    // longer be read.
    EXPECT_EQ(rig.content("mine.txt"), "my own");
}

TEST(ArchiveTransfers, ACancelAsksBeforeGoingOnWithTheRest)
{
    TransferRig rig;
    rig.newOwnArchive("own.zpk");
    const fs::path bobRequest = rig.dir / "bob.zxr", mine = rig.dir / "mine.zxr";
    ASSERT_EQ(rig.peer({"request", bobRequest.string()}), 0) << rig.peerLog();
    zxp::ktw::testing::writeFile(mine, rig.ownRequest());
    // Two requests from different key-files have different names, so both are stored and a batch
    // has something left after the first cancel.
    ASSERT_TRUE(rig.controller.addPathList({bobRequest, mine}, std::string()));
    const auto summary = rig.transfers.refreshTransfers();
    ASSERT_EQ(summary.rows.size(), 2u);

    rig.ui.pick.reset(); // every key picker is cancelled
    rig.prompts.answers = {false};
    // Stopping after the first cancel still counts as a completed command; the number of picks
    // shows that the second request was not reached.
    EXPECT_TRUE(rig.transfers.applyAllTransfers());
    EXPECT_EQ(rig.ui.picks, 1) << "No to going on ends the batch";
    EXPECT_EQ(rig.prompts.last(), "There are additional requests to process.\nDo you wish to continue with them?");

    rig.prompts.answers = {true};
    // One scripted yes is enough: the question comes after the first cancel, and after the second
    // nothing is left to ask about. Two more picks bring the total from 1 to 3.
    EXPECT_TRUE(rig.transfers.processSelectedTransfers({summary.rows[0].row, summary.rows[1].row}));
    EXPECT_EQ(rig.ui.picks, 3) << "Yes goes on";
    EXPECT_EQ(rig.prompts.last(), "There are additional transfers to process.\nDo you wish to continue with them?");
    // A cancelled pick stores no update, whether the batch ended there or went on.
    EXPECT_TRUE(rig.transferNames("?ZXU").empty());

    // The rows' transfers are deleted through the list as well.
    rig.prompts.answers = {true};
    // The rows come from the summary taken before the two batches and still lead to both members,
    // as cancelling left the requests in place.
    EXPECT_EQ(rig.controller.deleteTransferRows({summary.rows[0].row, summary.rows[1].row}).size(), 2u);
    EXPECT_TRUE(rig.transferNames("?").empty());
}
