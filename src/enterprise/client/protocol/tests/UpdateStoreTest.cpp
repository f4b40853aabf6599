/*
 * Drives CEnterpriseProxyDatabase against real files in a folder named after the running test. The
 * usual pattern is to open a store in an inner scope, change it, let it close, and then read the
 * file's bytes or open the path again to see what reached the disk. The failure tests damage the
 * file, end a process in the middle of a save or make the folder unusable, and some of them read
 * the process log afterwards.
 */
#include "enterprise/client/protocol/UpdateStore.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;

const std::string kId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const WorkstationGuid kGuid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

class UpdateStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) / info->name();
        fs::create_directories(folder);
        path = folder / "zxploy_upd_db.xml";
    }
    static std::string readAll(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return zxp::testing::readRest(in);
    }
    static void writeAll(const fs::path& p, std::string_view bytes)
    {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string attribute(CXmlElement* e, std::string_view name)
    {
        // The false keeps the lookup from creating the attribute, so looking does not change the
        // store. A missing element or attribute gives a placeholder text, which fails the
        // comparison instead of crashing.
        const CXmlAttribute* a = e == nullptr ? nullptr : e->FindAttribute(name, false);
        return a == nullptr ? "<none>" : a->GetValue();
    }
    fs::path folder, path;
};

TEST_F(UpdateStore, LooksRecordsUpByExactIdIgnoringCase)
{
    CEnterpriseProxyDatabase store(path);
    CXmlElement* first = store.AddUserUpdate(7, "abc-1", 100, 0);
    store.AddUserUpdate(7, "ABC-1", 101, 1);
    store.AddUserUpdate(9, "only-9", 102, 0);
    store.AddWorkstationUpdate(0, &kGuid, "ws-guid", 103, 0);
    store.AddWorkstationUpdate(0x2A, nullptr, "ws-num", 104, 0);
    store.AddWorkstationUpdate(0x2A, nullptr, "a?c*", 105, 0);

    // A GUID, when given, decides the lookup: with both 0x2A and kGuid the number element is not
    // searched, so "ws-num" is not found. The pattern "ws-*" would match "ws-num" if ids were
    // compared as wildcards, so its failure shows that "*" and "?" are ordinary characters here.
    const struct
    {
        const char* what;
        CXmlElement* found;
        bool expected;
    } cases[] = {
        {"other letter case", store.FindUserUpdate(7, "ABC-1"), true},
        {"another user's record", store.FindUserUpdate(7, "only-9"), false},
        {"user 0 is any user", store.FindUserUpdate(0, "ONLY-9"), true},
        {"GUID element by GUID", store.FindWorkstationUpdate(0, &kGuid, "ws-guid"), true},
        {"GUID element not by number", store.FindWorkstationUpdate(0x2A, nullptr, "ws-guid"), false},
        {"number element not by GUID", store.FindWorkstationUpdate(0x2A, &kGuid, "ws-num"), false},
        {"number element by number", store.FindWorkstationUpdate(0x2A, nullptr, "ws-num"), true},
        {"a wildcard id finds nothing else", store.FindWorkstationUpdate(0x2A, nullptr, "ws-*"), false},
        {"a stored wildcard id is found exactly", store.FindWorkstationUpdate(0x2A, nullptr, "A?C*"), true},
        {"missing user element", store.FindUserUpdate(8, "abc-1"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.found != nullptr, c.expected) << c.what;
    EXPECT_EQ(store.FindUserUpdate(7, "Abc-1"), first) << "the first of two equal ids";
    EXPECT_EQ(store.Root()->FindChild("workstation_updates", false)->Child(0)->GetName(),
              "workstation_01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(store.Root()->FindChild("workstation_updates", false)->Child(1)->GetName(), "workstation_0000002A");

    // The index survives a reload: lookups read the file's records as well as new ones.
    CEnterpriseProxyDatabase reread(path);
    // The first store is still open here, so finding the record shows that additions are saved as
    // they are made and not only on closing.
    EXPECT_NE(reread.FindUserUpdate(0, "abc-1"), nullptr);
    EXPECT_EQ(attribute(reread.FindUserUpdate(7, "ABC-1"), "timestamp"), "100");
}

TEST_F(UpdateStore, PendedCountsAndTheirStatus)
{
    CEnterpriseProxyDatabase store(path);
    // 99 differs from the counts used below, so it shows that a failed lookup leaves the output
    // untouched.
    std::int32_t value = 99;
    EXPECT_EQ(store.FindPendedUpdate(kId, &value), nullptr);
    EXPECT_EQ(value, 99);
    // The start handlers count a postponement with operation 0 first, 1 once the record exists.
    store.PendUpdate(kId, 5, 0, 0, 1);
    ASSERT_NE(store.FindPendedUpdate(kId, &value), nullptr);
    EXPECT_EQ(value, 1);
    store.PendUpdate(kId, 6, 0, 1, 1);
    store.FindPendedUpdate(kId, &value);
    EXPECT_EQ(value, 2);
    // The status passed is 0, yet the record holds -2146762746, so operation 4 sets the status
    // itself along with the count of -1. The later calls change this same element, which is why
    // record can still be read after them.
    CXmlElement* record = store.PendUpdate(kId, 7, 0, 4, 0);
    store.FindPendedUpdate(kId, &value);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(attribute(record, "status"), "-2146762746");
    // Decrementing below zero writes the unsigned spelling; it still reads back as the number.
    store.PendUpdate(kId, 8, 0, 3, 0);
    store.PendUpdate(kId, 8, 0, 2, 0);
    // 0 - 1 wraps to 4294967295 in 32 bits, and the same bits read as a signed number give -1.
    EXPECT_EQ(attribute(record, "value"), "4294967295");
    store.FindPendedUpdate(kId, &value);
    EXPECT_EQ(value, -1);
    EXPECT_TRUE(store.RemovePendedUpdate(kId));
    EXPECT_FALSE(store.RemovePendedUpdate(kId));
    EXPECT_EQ(store.FindPendedUpdate(kId), nullptr);
}

TEST_F(UpdateStore, NumbersReadBackTheSameInEitherSpelling)
{
    // Has the top bit set, so it has two spellings: 3221946377 unsigned and, less 4294967296,
    // -1073020919 signed. The new record gets the signed one and the update the unsigned one;
    // ReadNumber must give the same number for both.
    constexpr std::uint32_t kCancelled = 0xC00B0009;
    {
        CEnterpriseProxyDatabase store(path);
        CXmlElement* record = store.SetStatusReply(kId, 9, 0, 10, kCancelled, "AAAA", 0, 0xFFFFFFFF);
        EXPECT_EQ(attribute(record, "status"), "-1073020919");
        EXPECT_EQ(CEnterpriseProxyDatabase::ReadNumber(record->FindAttribute("status", false)),
                  static_cast<std::int32_t>(kCancelled));
        record = store.SetStatusReply(kId, 9, 1, 11, kCancelled, "BBBB", 1, 0xFFFFFFFF);
        EXPECT_EQ(attribute(record, "status"), "3221946377");
        EXPECT_EQ(attribute(record, "uid"), "4294967295");
        EXPECT_EQ(attribute(record, "cmd"), "9");
        EXPECT_EQ(attribute(record, "marked_done"), "0");
        EXPECT_TRUE(store.MarkDone(kId));
    }
    CEnterpriseProxyDatabase store(path);
    std::string text;
    CXmlElement* record = store.FindStatusReply(kId, &text);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(text, "BBBB");
    EXPECT_EQ(CEnterpriseProxyDatabase::ReadNumber(record->FindAttribute("status", false)),
              static_cast<std::int32_t>(kCancelled));
    EXPECT_EQ(CEnterpriseProxyDatabase::ReadNumber(record->FindAttribute("uid", false)), -1);
    EXPECT_EQ(attribute(record, "marked_done"), "1");
    EXPECT_EQ(attribute(record, "reply_sent"), "1");
    EXPECT_EQ(store.Root()->FindChild("status_updates", false)->ChildCount(), 1u);
}

TEST_F(UpdateStore, TwoThreadsStoringOneReplyMakeOneRecord)
{
    // A folder that does not exist: the store keeps working in memory, and the test runs no syncs.
    CEnterpriseProxyDatabase store(folder / "absent" / "zxploy_upd_db.xml");
    // Both threads look for the same id and add it when missing. If the search and the addition
    // were not one step for other threads, both could miss and two records would remain.
    auto writer = [&](std::uint8_t sent) {
        for (int i = 0; i < 1000; ++i)
            store.SetStatusReply(kId, 9, 0, i, 1, "AAAA", sent, 5);
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(store.Root()->FindChild("status_updates", false)->ChildCount(), 1u);
}

TEST_F(UpdateStore, PurgeTimeAndRootName)
{
    writeAll(path, "<?xml version=\"1.0\"?>\r\n<other purge_freq=\"86400\" last_purge=\"-1\">"
                   "<pended_updates/><user_updates/></other>");
    {
        CEnterpriseProxyDatabase store(path);
        // With a purge_freq of 86400 and a last_purge of -1 a purge is due at once, and opening
        // stamps the current time. Were the attribute missing, stoll would throw on the
        // placeholder and fail the test.
        const std::int64_t lastPurge = std::stoll(attribute(store.Root(), "last_purge"));
        EXPECT_NEAR(static_cast<double>(lastPurge), static_cast<double>(GetUnixTime()), 5.0);
    }
    const std::string text = readAll(path);
    EXPECT_NE(text.find("<zxploy_upd_db "), std::string::npos);
    EXPECT_NE(text.find("</zxploy_upd_db>"), std::string::npos);
    // Sections already present keep their order; missing ones follow.
    const auto at = [&](const char* s) { return text.find(s); };
    EXPECT_LT(at("<pended_updates"), at("<user_updates"));
    EXPECT_LT(at("<user_updates"), at("<workstation_updates"));
    EXPECT_LT(at("<workstation_updates"), at("<status_updates"));

    // A purge_freq of -1 turns purging off, so last_purge keeps its -1.
    writeAll(path, "<?xml version=\"1.0\"?>\r\n<zxploy_upd_db purge_freq=\"-1\" last_purge=\"-1\"/>");
    CEnterpriseProxyDatabase store(path);
    EXPECT_EQ(attribute(store.Root(), "last_purge"), "-1");
}

TEST_F(UpdateStore, WritesTheGoldenFile)
{
    {
        CEnterpriseProxyDatabase store(path);
        // Fixed by hand because the file is compared byte for byte and a time taken from the clock
        // would differ between runs.
        store.Root()->FindAttribute("timestamp", false)->SetValue("1765700000");
        const std::uint8_t value[] = {'h', 'i'};
        store.AddUserUpdate(0x2A, "0F8FAD5B-D9CB-469F-A165-70867728950E", 1765700001, 0, value);
        store.AddWorkstationUpdate(0, &kGuid, kId, 1765700002, 0xC00B0009, "a<b");
        store.SetStatusReply(kId, 9, 0, 1765700003, 1, "t7eVSA==", 0, 0x2A);
        store.PendUpdate("B2C3", 1765700004, 0, 0, 1);
    }
    const std::string golden = readAll(fs::path(ZXP_ES_TEST_DATA) / "store-golden.xml");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(readAll(path), golden);
    // The comparison above has already run by now, so a machine without the tool loses only the
    // check by an independent parser.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    EXPECT_EQ(std::system(("xmllint --noout '" + path.string() + "'").c_str()), 0);
}

TEST_F(UpdateStore, CutOrEmptyFileIsSetAsideAndAFreshStoreWritten)
{
    std::string whole;
    {
        CEnterpriseProxyDatabase store(path);
        store.AddWorkstationUpdate(1, nullptr, kId, 1, 0);
    }
    whole = readAll(path);
    CDeployLog log;
    ASSERT_TRUE(log.Open(folder / "client.log"));
    setProcessLog(&log);
    // First a file cut in half, then an empty one. The second round expects the empty bytes in the
    // ".bad" file, so a file set aside earlier has to be replaced.
    for (const std::string& broken : {whole.substr(0, whole.size() / 2), std::string{}}) {
        writeAll(path, broken);
        {
            CEnterpriseProxyDatabase store(path);
            EXPECT_EQ(readAll(fs::path(path.string() + ".bad")), broken);
            // Written at once, before any change.
            const std::string fresh = readAll(path);
            EXPECT_NE(fresh.find("<status_updates/>"), std::string::npos) << fresh;
            store.AddWorkstationUpdate(1, nullptr, "after", 2, 0);
        }
        CEnterpriseProxyDatabase reread(path);
        EXPECT_NE(reread.FindWorkstationUpdate(1, nullptr, "after"), nullptr);
    }
    setProcessLog(nullptr);
    EXPECT_NE(readAll(folder / "client.log").find("set aside"), std::string::npos);
}

TEST_F(UpdateStore, AKillAtAnyPointOfASaveLeavesOldOrNewStore)
{
    // Listed in the order a save passes them. The comparison with CommitPoint::Renamed below
    // relies on the enumerators having the same order.
    const CommitPoint points[] = {CommitPoint::TempCreated, CommitPoint::DataWritten, CommitPoint::DataSynced,
                                  CommitPoint::Renamed, CommitPoint::FolderSynced};
    for (CommitPoint point : points) {
        fs::remove(path);
        {
            CEnterpriseProxyDatabase store(path);
            store.AddWorkstationUpdate(1, nullptr, "old", 1, 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // _exit ends the child without destructors or buffer flushes, much as a kill would.
            // The hook is in place from the start, so opening a good store must not save, or the
            // child would end before "new" is added.
            CEnterpriseProxyDatabase store(path, [point](CommitPoint at) {
                if (at == point)
                    ::_exit(0);
                return true;
            });
            store.AddWorkstationUpdate(1, nullptr, "new", 2, 0);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Status 3 means the save did not reach the chosen point, so the round would have proved
        // nothing.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << static_cast<int>(point);
        // Read without the store first, because opening a store sets a broken file aside and
        // writes a fresh one, which would hide the damage.
        xml::CXmlDocument doc;
        doc.LoadFile(path);
        EXPECT_EQ(doc.Status(), 0u) << static_cast<int>(point);
        CEnterpriseProxyDatabase store(path);
        EXPECT_NE(store.FindWorkstationUpdate(1, nullptr, "old"), nullptr);
        // Up to DataSynced the store's own path still has the old content; from Renamed on it has
        // the new record.
        EXPECT_EQ(store.FindWorkstationUpdate(1, nullptr, "new") != nullptr, point >= CommitPoint::Renamed)
            << static_cast<int>(point);
        EXPECT_FALSE(fs::exists(path.string() + ".bad"));
    }
}

TEST_F(UpdateStore, UnwritableFolderKeepsWorkingInMemory)
{
    // A regular file used as a folder makes writes below it fail whatever the user's rights, which
    // permission bits would not do for root.
    const fs::path blocker = folder / "file";
    writeAll(blocker, "x");
    CDeployLog log;
    ASSERT_TRUE(log.Open(folder / "client.log"));
    setProcessLog(&log);
    {
        CEnterpriseProxyDatabase store(blocker / "zxploy_upd_db.xml");
        store.AddUserUpdate(1, kId, 1, 0);
        EXPECT_NE(store.FindUserUpdate(1, kId), nullptr);
    }
    // The log is a local object, so it is unregistered before it goes out of scope.
    setProcessLog(nullptr);
    EXPECT_NE(readAll(folder / "client.log").find("Cannot write the update store"), std::string::npos);
}

} // namespace
} // namespace zxp::enterprise
