// Decryption and the conversion's status: the status updates stay open at the server while a
// conversion runs and close with the first answer that finds it ended.
#include "enterprise/client/fde/tests/FdeFixture.h"

namespace zxp::enterprise::testing {
namespace {

// Runs the decrypt, progress and report commands against scripted service answers and checks both
// the reply and whether the server's update stays open. Each test sets the fixture's members, such
// as fdeInUse and progress, before a command and then reads the calls recorded. Most run a command
// directly and look at its result or item.handled; the polling test goes through pollWorkstation
// and looks at the status records instead. Recorded calls pile up within a test, so later counts
// include the earlier steps.
class FdeStatus : public FdeFixture
{};

// Parameters that pass the disk and digest checks as they stand. digestLength lets a test spoil
// the digest alone: 20 is accepted below and 21 refused.
Json::Value decryptParams(std::size_t digestLength = 20)
{
    Json::Value p;
    p["Disk"]["DiskNumber"] = 0;
    p["Disk"]["DiskInfoHash"] = 4242;
    p["Administrator"]["Username"] = "admin";
    p["Administrator"]["Password"]["Hash64"] = digestText(digestLength, 0xAD);
    return p;
}

TEST_F(FdeStatus, DecryptionStartsWithTheAdministratorsDigest)
{
    EXPECT_EQ(run(13, jsonArea(decryptParams())), kFdeNotInUse) << "nothing to decrypt";
    EXPECT_NE(logged().find("Requested FDE Operation (0D) on system that is not using FDE!"), std::string::npos);

    fdeInUse = true;
    driveSchemeResult = 0;
    knownScheme = 7;
    EXPECT_EQ(run(13, jsonArea(decryptParams()), 0), kFdeNeedsFlagOrVersion);
    ASSERT_EQ(run(13, jsonArea(decryptParams())), 0u);
    ASSERT_EQ(decrypts.size(), 1u);
    EXPECT_EQ(decrypts[0], (DiskCall{0, 0, 0xFFFFFFFF, 7}));
    EXPECT_EQ(directAdmin, u"admin");
    EXPECT_EQ(directDigest[19], 0xAD);
    // The digest's 20 bytes end at index 19, so a zero here shows that nothing runs on past them.
    EXPECT_EQ(directDigest[20], 0);
    EXPECT_EQ(started.size(), 1u);

    // Information and warnings count as started; failures do not.
    decryptResult = 0x400C0002;
    EXPECT_EQ(run(13, jsonArea(decryptParams())), 0x400C0002u);
    EXPECT_EQ(started.size(), 2u);
    decryptResult = 0xC0010009;
    EXPECT_EQ(run(13, jsonArea(decryptParams())), 0xC0010009u);
    EXPECT_EQ(started.size(), 2u);

    decryptResult = 0;
    Json::Value other = decryptParams();
    other["Disk"]["DiskInfoHash"] = 1;
    EXPECT_EQ(run(13, jsonArea(other)), kFdeDiskLayoutChanged);
    EXPECT_EQ(run(13, jsonArea(decryptParams(21))), kFdeBadDigestOrDisk);
    driveSchemeResult = 0xC0010004;
    EXPECT_EQ(run(13, jsonArea(decryptParams())), 0xC0010004u);
    // Three calls in all: the success and the two scripted results. The changed hash, the 21-byte
    // digest and the failed scheme query were each refused before the decrypt call.
    EXPECT_EQ(decrypts.size(), 3u);
}

TEST_F(FdeStatus, ProgressRecordUntilTheConversionEnds)
{
    fdeInUse = true;
    progress = FdeProgress{500, 2000, 1, 0};
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), workstationUpdate(messageId(1), commandBlock(15))}});
    ASSERT_EQ(pollWorkstation(), 0u);
    auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), 0u);
    EXPECT_EQ(records[0].replyStatus, 0u) << "kept open";
    auto reply = data(records[0]);
    ASSERT_EQ(reply.size(), 4096u);
    EXPECT_EQ(loadLe32(reply.data() + 16) & 0x08, 0u) << "not the done bit";
    EXPECT_EQ(loadLe64(reply.data() + 20), fileTime);
    EXPECT_EQ(loadLe32(reply.data() + 32), 1u);
    EXPECT_EQ(loadLe64(reply.data() + 40), 500u);
    EXPECT_EQ(loadLe64(reply.data() + 48), 2000u);
    EXPECT_EQ(loadLe32(reply.data() + 64), 500u);
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 0u);

    // Delivered again when the conversion has ended: answered and closed.
    progress = FdeProgress{2000, 2000, 3, 0};
    // Drops the first poll's records, so that the single record expected below can only come from
    // the second delivery.
    server().clear();
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), workstationUpdate(messageId(1), commandBlock(15))}});
    ASSERT_EQ(pollWorkstation(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].replyStatus, 1u);
    reply = data(records[0]);
    ASSERT_EQ(reply.size(), 4096u);
    EXPECT_EQ(loadLe32(reply.data() + 32), 3u);
    EXPECT_EQ(loadLe32(reply.data() + 16) & 0x08, 0x08u) << "the done bit";
}

TEST_F(FdeStatus, ProgressQueryEdges)
{
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(run(15, {}, 0, &reply), kFdeNotInUse);
    fdeInUse = true;
    progressResult = 0xC0010004;
    EXPECT_EQ(run(15, {}, 0, &reply), 0u) << "a failed query answers 0";
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(item.handled, 0) << "and keeps the update open";
    progressResult = 0;
    // State 4 closes the update just as state 3 does in the polling test, so an ended conversion
    // has more than one state.
    progress.state = 4;
    EXPECT_EQ(run(15, {}, 0, &reply), 0u);
    EXPECT_EQ(item.handled, 1);
    EXPECT_EQ(reply.size(), 4096u);
}

TEST_F(FdeStatus, ReportStatusFollowsTheDiskInConversion)
{
    std::vector<std::uint8_t> reply;
    // Disk number 0 is a real disk: the update must stay open because the field is present, not
    // because its value is nonzero.
    useReport(reportText(0, R"("ProcessingDisk":0,)"));
    std::vector<std::uint8_t> params(4, 0xFF);
    EXPECT_EQ(run(40, params, 0, &reply), 0u);
    EXPECT_EQ(item.handled, 0) << "a disk in conversion keeps the update open";
    EXPECT_EQ(reports.back(), (std::pair<std::uint32_t, std::uint32_t>{4, 0xC0}));
    EXPECT_EQ(std::string(reply.begin(), reply.end()), reportText(0, R"("ProcessingDisk":0,)"));

    useReport(reportText());
    EXPECT_EQ(run(40, params, 0, &reply), 0u);
    EXPECT_EQ(item.handled, 1) << "no disk in conversion closes it";

    useReport("not json");
    EXPECT_EQ(run(40, params, 0, &reply), kFdeBadDigestOrDisk);
}

} // namespace
} // namespace zxp::enterprise::testing
