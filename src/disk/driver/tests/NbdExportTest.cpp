#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "disk/driver/FilterDevice.h"
#include "disk/driver/NbdExport.h"
#include "disk/driver/tests/DiskFixture.h"
#include "testing/TestEnvironment.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

void be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t be(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// A client of the protocol written from its wire description, so the test checks the bytes.
class Client
{
public:
    explicit Client(const std::filesystem::path& socket)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        std::uint8_t hello[18];
        m_connected = m_connected && receive(hello, sizeof(hello)) && be(hello, 8) == nbd::kMagic &&
                      be(hello + 8, 8) == nbd::kOptionMagic && (be(hello + 16, 2) & 3) == 3;
        std::vector<std::uint8_t> flags;
        be(flags, 3, 4);
        m_connected = m_connected && sendBytes(flags);
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    // Sends an option and collects the reply types up to the first final one.
    std::vector<std::uint32_t> option(std::uint32_t code, const std::vector<std::uint8_t>& data,
                                      std::uint64_t* size = nullptr)
    {
        std::vector<std::uint8_t> out;
        be(out, nbd::kOptionMagic, 8);
        be(out, code, 4);
        be(out, data.size(), 4);
        out.insert(out.end(), data.begin(), data.end());
        std::vector<std::uint32_t> types;
        if (!sendBytes(out))
            return types;
        for (;;) {
            std::uint8_t head[20];
            if (!receive(head, sizeof(head)) || be(head, 8) != nbd::kReplyMagic || be(head + 8, 4) != code)
                return types;
            const auto type = static_cast<std::uint32_t>(be(head + 12, 4));
            std::vector<std::uint8_t> payload(be(head + 16, 4));
            if (!payload.empty() && !receive(payload.data(), payload.size()))
                return types;
            types.push_back(type);
            if (type == nbd::kRepInfo && payload.size() == 12 && be(payload.data(), 2) == nbd::kInfoExport &&
                size != nullptr)
                *size = be(payload.data() + 2, 8);
            if (type != nbd::kRepInfo && type != nbd::kRepServer)
                return types;
        }
    }

    std::vector<std::uint32_t> go(const std::string& name, std::uint64_t* size = nullptr)
    {
        std::vector<std::uint8_t> data;
        be(data, name.size(), 4);
        data.insert(data.end(), name.begin(), name.end());
        be(data, 0, 2);
        return option(nbd::kOptGo, data, size);
    }

    // The command's error, with the read data in `data`.
    std::uint32_t command(std::uint16_t type, std::uint64_t offset, std::uint32_t length,
                          std::vector<std::uint8_t>& data)
    {
        std::vector<std::uint8_t> out;
        be(out, nbd::kRequestMagic, 4);
        be(out, 0, 2);
        be(out, type, 2);
        be(out, ++m_handle, 8);
        be(out, offset, 8);
        be(out, length, 4);
        if (type == nbd::kCmdWrite)
            out.insert(out.end(), data.begin(), data.end());
        std::uint8_t head[16];
        if (!sendBytes(out) || !receive(head, sizeof(head)) || be(head, 4) != nbd::kSimpleReplyMagic ||
            be(head + 8, 8) != m_handle)
            return 0xFFFFFFFF;
        const auto error = static_cast<std::uint32_t>(be(head + 4, 4));
        if (type == nbd::kCmdRead && error == 0) {
            data.resize(length);
            if (!receive(data.data(), length))
                return 0xFFFFFFFF;
        }
        return error;
    }

private:
    bool sendBytes(const std::vector<std::uint8_t>& data)
    {
        return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    bool receive(std::uint8_t* p, std::size_t n)
    {
        while (n != 0) {
            const ssize_t got = ::recv(m_fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::uint64_t m_handle = 0;
};

class NbdExportTest : public ::testing::Test
{
protected:
    NbdExportTest()
    {
        p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 4032, 1000, 0}}));
        std::filesystem::create_directories(places.runtimeDir());
        socket = places.runtimeDir() / "disk.nbd";
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        server = NbdExport::start(filter, {socket, "disk0", 4096 * 512ull, false}, status);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }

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
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Client client(socket);
    ASSERT_TRUE(client.connected());
    std::uint64_t size = 0;
    EXPECT_EQ(client.go("disk0", &size), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(size, 4096 * 512ull);

    // A run across the conversion front, as the system writes it through the export.
    std::vector<std::uint8_t> plain = pattern(64, 0x42);
    std::vector<std::uint8_t> written = plain;
    EXPECT_EQ(client.command(nbd::kCmdWrite, 968 * 512, 64 * 512, written), 0u);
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
        std::vector<std::uint8_t> data(c.type == nbd::kCmdWrite ? c.length : 0, 0x33);
        EXPECT_EQ(client.command(c.type, c.offset, c.length, data), c.error) << c.name;
    }
    // The connection still serves after the refusals.
    EXPECT_EQ(client.command(nbd::kCmdRead, 968 * 512, 512, read), 0u);
}

TEST_F(NbdExportTest, TheHandshakeAnswersEveryOptionAndRefusesUnknownExports)
{
    ASSERT_NE(server, nullptr);
    Client client(socket);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.go("other"), std::vector<std::uint32_t>{nbd::kRepErrUnknown});
    EXPECT_EQ(client.option(nbd::kOptList, {}), (std::vector<std::uint32_t>{nbd::kRepServer, nbd::kRepAck}));
    EXPECT_EQ(client.option(99, {1, 2, 3}), std::vector<std::uint32_t>{nbd::kRepErrUnsup});
    // A name length that runs past the option's data.
    EXPECT_EQ(client.option(nbd::kOptGo, {0, 0, 0, 200, 'a', 0, 0}), std::vector<std::uint32_t>{nbd::kRepErrInvalid});
    EXPECT_EQ(client.option(nbd::kOptInfo, {0, 0, 0, 0, 0, 0}),
              (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    EXPECT_EQ(client.go(""), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
    std::vector<std::uint8_t> read;
    EXPECT_EQ(client.command(nbd::kCmdRead, 0, 512, read), 0u);

    // An oversized option ends only that connection.
    Client greedy(socket);
    ASSERT_TRUE(greedy.connected());
    EXPECT_TRUE(greedy.option(nbd::kOptGo, std::vector<std::uint8_t>(8192)).empty());
    Client after(socket);
    EXPECT_EQ(after.go("disk0"), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
}

} // namespace
} // namespace zxp::fde
