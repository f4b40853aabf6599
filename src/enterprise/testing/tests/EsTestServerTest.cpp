// The enterprise test server's own promises: its payloads open as the client opens them, and the
// program prints its port, answers from its script and reports what it received.
#include "enterprise/client/protocol/EsRequests.h"
#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/testing/EsPayloads.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::testing {
namespace {

namespace fs = std::filesystem;

// Takes the payload by value, because the decryption works in place and the caller keeps the
// encrypted one. The first 153 bytes come back unchanged, and the rest is decrypted from a counter
// made of the message id's hash. The id must have at least 36 characters and the payload at least
// 153 bytes, as neither is checked.
std::vector<std::uint8_t> openRegion(std::vector<std::uint8_t> payload, std::span<const std::uint8_t, 32> key,
                                     const std::string& messageId)
{
    std::uint8_t counter[32];
    SHA256(reinterpret_cast<const std::uint8_t*>(messageId.data()), 36, counter);
    enterprise::DecryptAesCtr(key, std::span<const std::uint8_t, 16>(counter, 16),
                              std::span(payload.data() + 153, payload.size() - 153));
    return payload;
}

TEST(EsPayloads, OpenAsTheClientOpensThem)
{
    const std::string messageId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::uint8_t command[5] = {1, 2, 3, 4, 5};
    std::array<std::uint8_t, 32> workstationKey;
    workstationKey.fill(0x33);
    auto opened = openRegion(EsWorkstationUpdate(workstationKey, messageId, 21, command), workstationKey, messageId);
    // 153 bytes in front of the region, 36 of message id, 4 of update type and 5 of command make
    // 198. So the type's low byte is at 189 and the command's last byte at 197.
    ASSERT_EQ(opened.size(), 198u);
    EXPECT_EQ(std::memcmp(opened.data() + 153, messageId.data(), 36), 0);
    EXPECT_EQ(opened[189], 21);
    EXPECT_EQ(opened[197], 5);

    // A user update: only the user's private key opens the key block that holds the region's key.
    EVP_PKEY* user = EVP_RSA_gen(1024);
    ASSERT_NE(user, nullptr);
    auto payload = EsUserUpdate(user, messageId, 9, command);
    ASSERT_EQ(payload.size(), 198u);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(user, nullptr);
    std::uint8_t block[128];
    std::size_t length = sizeof block;
    // The encrypted key block starts at byte 20 and is 128 bytes long, the size of a 1024-bit
    // modulus.
    ASSERT_TRUE(ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_decrypt(ctx, block, &length, payload.data() + 20, 128) == 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(user);
    ASSERT_EQ(length, enterprise::kStatusKeyBytes);
    // Bytes 42 to 73 of the opened block are the region's key, the same place
    // EsTestServer::openStatus takes it from in a status record.
    opened = openRegion(payload, std::span<const std::uint8_t, 32>(block + 42, 32), messageId);
    EXPECT_EQ(std::memcmp(opened.data() + 153, messageId.data(), 36), 0);
    EXPECT_EQ(opened[189], 9);
}

// Reads one line from the program within the limit; empty on time-out or end.
std::string readLine(int fd, std::chrono::seconds limit)
{
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Waits in slices of 100 ms so that the time limit is looked at again even when the
        // program stays silent.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // Reads byte by byte so that nothing behind the line break is consumed and the next call
        // starts at the next line. At the end of the pipe an unfinished line is dropped.
        if (::read(fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
    return {};
}

// Runs the real program as a child process with its standard output on a pipe. The port line comes
// first and tells the test that the server is listening; the request is sent after that, and its
// report is read as the second line.
TEST(EsTestServerProgram, AnswersFromItsScriptAndReportsRequests)
{
    // Plain HTTP keeps the test quick; the HTTPS server is the same one the client tests use.
    const fs::path dir = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) / "program";
    fs::create_directories(dir);
    const std::string answer = "<?xml version=\"1.0\"?>\n<answer><updateData type=\"2\"/></answer>";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child opens it.
    std::ofstream(dir / "wks.xml") << answer;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit if the program cannot be run, so it does not carry on with
    // the tests as a second copy. The parent closes its own write end afterwards; while that
    // stayed open, readLine would see no end of file when the child dies.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(ZXP_ES_TEST_SERVER, ZXP_ES_TEST_SERVER, "--sub", "/srv/", "--install-certificate", "--answer",
                ("CLIENT_GetWksUpdates.php=" + (dir / "wks.xml").string()).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const std::string port = readLine(out[0], std::chrono::seconds(20));
    ASSERT_FALSE(port.empty()) << "no port line";

    platform::RegistryKey key;
    // No waiting is needed here, as the program writes the value before it prints its port.
    ASSERT_EQ(key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    EXPECT_TRUE(key.readBinary(u"Certificate").has_value()) << "the server's key in the machine hive";
    enterprise::ServerSettings server{u"127.0.0.1", u"/srv/", false, static_cast<std::uint32_t>(std::stoi(port))};
    std::string received;
    EXPECT_EQ(enterprise::SendRequest(server, {}, enterprise::kEndpointWorkstationUpdates,
                                      enterprise::WorkstationUpdatesBody("CompanyKey", nullptr), &received, false),
              0u);
    EXPECT_EQ(received, answer);
    // The key sent is the text "CompanyKey" itself, shown masked as "Co...ey". The limit leaves
    // ample room for the program's polling, which prints new requests about every 100 ms.
    EXPECT_EQ(readLine(out[0], std::chrono::seconds(20)),
              "request /srv/CLIENT_GetWksUpdates.php CompanyKey=Co...ey WorkstationID=0");

    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    // A normal exit with 0 shows that the program took SIGTERM through its own wait; a process
    // killed by the signal would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace zxp::testing
