// Prints the MB/s curl gets putting and getting one file through the reader's share and through
// rclone's WebDAV server, and the reader's share of rclone's rate (aims: GET >= 0.5, PUT >= 0.4).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/reader/server/tests/TestSockets.h"
#include "media/reader/webdav/tests/PeerDrive.h"

namespace fs = std::filesystem;
using namespace zxp::roam;

namespace {

double seconds(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Rates
{
    double put = 0;
    double get = 0;
};

Rates measure(const std::string& url, const std::string& source, const std::string& back, double mib)
{
    const std::string curl = "curl -sS --http1.1 -o /dev/null ";
    Rates rates;
    rates.put = mib / seconds(curl + "-T '" + source + "' '" + url + "'");
    rates.get = mib / seconds("curl -sS --http1.1 -o '" + back + "' '" + url + "'");
    if (std::system(("cmp -s '" + source + "' '" + back + "'").c_str()) != 0) {
        std::fprintf(stderr, "the file read back from %s differs\n", url.c_str());
        std::exit(1);
    }
    return rates;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned mib = 256;
    std::string dir = fs::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    if (testing::shell("command -v curl && command -v rclone") != 0) {
        std::fprintf(stderr, "needs curl and rclone\n");
        return 1;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
    testing::PeerDrive drive;
    if (const std::string missing = drive.Open(kStoreKindFileMode, "bench"); !missing.empty()) {
        std::fprintf(stderr, "needs %s\n", missing.c_str());
        return 1;
    }
    const fs::path work = drive.Root() / "work";
    const fs::path plain = drive.Root() / "plain";
    fs::create_directories(work);
    fs::create_directories(plain);
    const std::string source = (work / "source.bin").string();
    if (testing::shell("head -c " + std::to_string(mib) + "M /dev/urandom > '" + source + "'") != 0)
        return 1;

    const std::uint16_t port = freePort();
    const pid_t rclone = ::fork();
    if (rclone == 0) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ::execlp("rclone", "rclone", "serve", "webdav", "--addr", address.c_str(), plain.c_str(), "--log-level",
                 "ERROR", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        const int fd = testing::connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const Rates reader = measure(drive.Url() + "bench.bin", source, (work / "back-reader.bin").string(), mib);
    const Rates other = measure("http://127.0.0.1:" + std::to_string(port) + "/bench.bin", source,
                                (work / "back-rclone.bin").string(), mib);
    ::kill(rclone, SIGTERM);
    ::waitpid(rclone, nullptr, 0);

    std::printf("file: %u MiB\n", mib);
    std::printf("PUT  reader %8.1f MB/s   rclone %8.1f MB/s   ratio %.2f (aim >= 0.4)\n", reader.put * 1.048576,
                other.put * 1.048576, reader.put / other.put);
    std::printf("GET  reader %8.1f MB/s   rclone %8.1f MB/s   ratio %.2f (aim >= 0.5)\n", reader.get * 1.048576,
                other.get * 1.048576, reader.get / other.get);
    return 0;
}
