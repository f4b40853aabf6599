/*
 * Runs the NBD server over a disk that is half way through encryption and talks to it with a
 * client that speaks the raw protocol on a Unix socket. The fixture builds a new disk, filter
 * device and server for each test; requests go in through the socket and the results are compared
 * with the replies and with the bytes on the medium. The tests cover data and error replies,
 * option negotiation, cleanup after closed connections and the connection cap. Each starts by
 * asserting that the server exists, because the fixture can only record a failed start.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "disk/driver/FilterDevice.h"
#include "disk/driver/NbdExport.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/NbdTestClient.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::fde {
namespace {

using namespace test;
using test::NbdClient;
using namespace kernel;

class NbdExportTest : public ::testing::Test
{
protected:
    // The region entry covers sectors 64 to 4095 (64 + 4032 = 4096) with the conversion front at
    // 1000. The runtime directory has to exist before the server starts, because the socket file
    // is created inside it.
    NbdExportTest()
    {
        p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 4032, 1000, 0}}));
        std::filesystem::create_directories(places.runtimeDir());
        socket = places.runtimeDir() / "disk.nbd";
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        server = NbdExport::start(filter, {socket, "disk0", 4096 * 512ull, false}, status);
        // The fatal ASSERT macros return from the enclosing function and cannot be used in a
        // constructor, so the tests check the pointer again.
        EXPECT_EQ(status, STATUS_SUCCESS);
    }

    // Members are destroyed in reverse order: the server stops first, then the filter it serves,
    // then the disk beneath it, and the directory holding the socket goes last.
    zxp::testing::ScopedTestEnvironment places;
    ProtectedDisk p;
    ZxpFdeFilterDevice filter{p.disk};
    std::filesystem::path socket;
    std::unique_ptr<NbdExport> server;
};

TEST_F(NbdExportTest, TheExportShowsPlaintextWhileTheImageKeepsCiphertext)
{
    ASSERT_NE(server, nullptr);
    struct stat info
    {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    // Mode 0600 leaves the socket to its owner alone, whatever the umask of the process running
    // the tests.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    NbdClient client(socket);
    ASSERT_TRUE(client.connected());
    std::uint64_t size = 0;
    EXPECT_EQ(client.go("disk0", &size), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(size, 4096 * 512ull);

    // A run across the conversion front, as the system writes it through the export.
    std::vector<std::uint8_t> plain = pattern(64, 0x42);
    // The client takes its buffer by non-const reference, so a copy is sent and the pattern stays
    // as the reference.
    std::vector<std::uint8_t> written = plain;
    EXPECT_EQ(client.command(nbd::kCmdWrite, 968 * 512, 64 * 512, written), 0u);
    // Sectors 968 to 1031 were written, 32 on each side of the front. Below 1000 the medium must
    // hold the reference encryption for that sector number; from 1000 on it must hold the bytes as
    // sent.
    for (std::uint64_t sector = 968; sector < 1032; ++sector) {
        const std::uint8_t* in = plain.data() + (sector - 968) * 512;
        const std::vector<std::uint8_t> expected =
            sector < 1000 ? referenceUnit(in, sector, true) : std::vector<std::uint8_t>(in, in + 512);
        ASSERT_EQ(std::memcmp(p.medium.medium().data() + sector * 512, expected.data(), 512), 0) << sector;
    }
    std::vector<std::uint8_t> read;
    EXPECT_EQ(client.command(nbd::kCmdRead, 968 * 512, 64 * 512, read), 0u);
    EXPECT_EQ(read, plain);
    std::vector<std::uint8_t> none;
    EXPECT_EQ(client.command(nbd::kCmdFlush, 0, 0, none), 0u);

    // Each row breaks one rule. The first read starts at the last sector, 4095, and asks for 1024
    // bytes, so it ends one sector past the disk; a write beyond the end has an error code of its
    // own.
    const struct
    {
        const char* name;
        std::uint16_t type;
        std::uint64_t offset;
        std::uint32_t length;
        std::uint32_t error;
    } refused[] = {
        {"read past the end", nbd::kCmdRead, 4095 * 512, 1024, nbd::kErrInvalid},
        {"unaligned read", nbd::kCmdRead, 100, 512, nbd::kErrInvalid},
        {"write past the end", nbd::kCmdWrite, 4096 * 512, 512, nbd::kErrNoSpace},
        {"unaligned write", nbd::kCmdWrite, 512, 100, nbd::kErrInvalid},
        {"unknown command", 77, 0, 0, nbd::kErrNotSupported},
    };
    for (const auto& c : refused) {
        // A write carries its payload even when it will be refused. The server has to consume
        // those bytes, or it would take them for the next request header and the later rows would
        // fail.
        std::vector<std::uint8_t> data(c.type == nbd::kCmdWrite ? c.length : 0, 0x33);
        EXPECT_EQ(client.command(c.type, c.offset, c.length, data), c.error) << c.name;
    }
    // The connection still serves after the refusals.
    EXPECT_EQ(client.command(nbd::kCmdRead, 968 * 512, 512, read), 0u);
}

TEST_F(NbdExportTest, TheHandshakeAnswersEveryOptionAndRefusesUnknownExports)
{
    ASSERT_NE(server, nullptr);
    NbdClient client(socket);
    ASSERT_TRUE(client.connected());
    // A refused name leaves the connection in the option phase, which is why the following options
    // can use the same client.
    EXPECT_EQ(client.go("other"), std::vector<std::uint32_t>{nbd::kRepErrUnknown});
    EXPECT_EQ(client.option(nbd::kOptList, {}), (std::vector<std::uint32_t>{nbd::kRepServer, nbd::kRepAck}));
    EXPECT_EQ(client.option(99, {1, 2, 3}), std::vector<std::uint32_t>{nbd::kRepErrUnsup});
    // A name length that runs past the option's data.
    EXPECT_EQ(client.option(nbd::kOptGo, {0, 0, 0, 200, 'a', 0, 0}), std::vector<std::uint32_t>{nbd::kRepErrInvalid});
    // Four bytes of name length and two of request count, all zero. This option answers like a
    // successful go but does not leave the option phase, so another go can follow.
    EXPECT_EQ(client.option(nbd::kOptInfo, {0, 0, 0, 0, 0, 0}),
              (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(client.go(""), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    std::vector<std::uint8_t> read;
    EXPECT_EQ(client.command(nbd::kCmdRead, 0, 512, read), 0u);

    // An oversized option ends only that connection.
    NbdClient greedy(socket);
    ASSERT_TRUE(greedy.connected());
    // An empty list means that no reply arrived. A new client must still be served afterwards,
    // which shows that the server itself kept running.
    EXPECT_TRUE(greedy.option(nbd::kOptGo, std::vector<std::uint8_t>(8192)).empty());
    NbdClient after(socket);
    EXPECT_EQ(after.go("disk0"), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
}

// Linux lists one mapping per line, so the number of newlines is the number of mappings in this
// process, thread stacks included.
std::size_t mappingCount()
{
    std::ifstream maps("/proc/self/maps");
    const std::string lines = zxp::testing::readRest(maps);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

TEST_F(NbdExportTest, ConnectionsThatEndLeaveNoThreadBehind)
{
    ASSERT_NE(server, nullptr);
    {
        // One connection is made and closed before the baseline is taken, so that mappings set up
        // on first use are not counted as growth.
        NbdClient first(socket);
        ASSERT_TRUE(first.connected());
    }
    const std::size_t before = mappingCount();
    for (int i = 0; i < 10000; ++i) {
        NbdClient client(socket);
        ASSERT_TRUE(client.connected()) << i;
    }
    // A thread made for each connection and left unjoined would keep its stack mapped.
    EXPECT_LT(mappingCount(), before + 8 * nbd::kMaxConnections);
}

TEST_F(NbdExportTest, ConnectionsBeyondTheCapAreClosedAndASlotFreesWhenOneEnds)
{
    ASSERT_NE(server, nullptr);
    std::vector<std::unique_ptr<NbdClient>> held;
    for (std::size_t i = 0; i < nbd::kMaxConnections; ++i) {
        held.push_back(std::make_unique<NbdClient>(socket));
        ASSERT_TRUE(held.back()->connected()) << i;
    }
    // The kernel may accept the connect itself; what makes connected() false is that the greeting
    // never arrives.
    EXPECT_FALSE(NbdClient(socket).connected());
    held.pop_back();
    // The ended connection's thread may still be finishing when the next client comes.
    bool served = false;
    // Polls for up to 500 × 10 ms, about five seconds, and stops at the first client that is
    // greeted.
    for (int attempt = 0; attempt < 500 && !served; ++attempt) {
        served = NbdClient(socket).connected();
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
    // The connections held all along still serve.
    std::vector<std::uint8_t> read;
    EXPECT_EQ(held.front()->go("disk0"), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(held.front()->command(nbd::kCmdRead, 0, 512, read), 0u);
}

} // namespace
} // namespace zxp::fde
