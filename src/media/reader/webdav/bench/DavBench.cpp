// Prints the MB/s curl gets putting and getting one file through the reader's share and through
// rclone's WebDAV server, and the reader's share of rclone's rate (aim: at least rclone's rate both
// ways). GET is timed twice: into a file, as a user fetches one, and into /dev/null, where the disk's
// writes drop out and what is left is the servers and curl's own receiving. One transfer of a few
// hundred megabytes swings by a third on a shared machine, so several rounds run, the two servers side
// by side in each, and the median round is reported with the spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

double rateOf(const std::string& command, double mib)
{
    return mib / seconds(command);
}

void expectSame(const std::string& source, const std::string& back, const std::string& url)
{
    if (std::system(("cmp -s '" + source + "' '" + back + "'").c_str()) != 0) {
        std::fprintf(stderr, "the file read back from %s differs\n", url.c_str());
        std::exit(1);
    }
}

struct Round
{
    double reader = 0;
    double other = 0;
    double ratio() const { return reader / other; }
};

// The median round by ratio, and the lowest and highest ratios.
struct Summary
{
    Round median;
    double low = 0;
    double high = 0;
};

Summary summarise(std::vector<Round> rounds)
{
    std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
    return {rounds[rounds.size() / 2], rounds.front().ratio(), rounds.back().ratio()};
}

void print(const char* what, const Summary& summary, std::size_t rounds, double aim)
{
    std::printf("%-4s reader %8.1f MB/s   rclone %8.1f MB/s   ratio %.2f (median of %zu rounds, %.2f to %.2f; aim >= "
                "%.1f)\n",
                what, summary.median.reader * 1.048576, summary.median.other * 1.048576, summary.median.ratio(), rounds,
                summary.low, summary.high, aim);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned mib = 256;
    unsigned rounds = 5;
    std::string dir = fs::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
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

    const std::string readerUrl = drive.Url() + "bench.bin";
    const std::string otherUrl = "http://127.0.0.1:" + std::to_string(port) + "/bench.bin";
    const std::string readerBack = (work / "back-reader.bin").string();
    const std::string otherBack = (work / "back-rclone.bin").string();
    const std::string curl = "curl -sS --http1.1 ";
    std::vector<Round> puts, gets, streams;
    for (unsigned round = 0; round < rounds; ++round) {
        // Which server goes first swaps every round, so a change of the machine's load weighs on both.
        const bool readerFirst = round % 2 == 0;
        Round put, get, stream;
        for (const bool reader : {readerFirst, !readerFirst}) {
            const std::string& url = reader ? readerUrl : otherUrl;
            (reader ? put.reader : put.other) = rateOf(curl + "-o /dev/null -T '" + source + "' '" + url + "'", mib);
        }
        for (const bool reader : {readerFirst, !readerFirst})
            (reader ? stream.reader : stream.other) =
                rateOf(curl + "-o /dev/null '" + (reader ? readerUrl : otherUrl) + "'", mib);
        for (const bool reader : {readerFirst, !readerFirst}) {
            const std::string& url = reader ? readerUrl : otherUrl;
            const std::string& back = reader ? readerBack : otherBack;
            (reader ? get.reader : get.other) = rateOf(curl + "-o '" + back + "' '" + url + "'", mib);
            expectSame(source, back, url);
        }
        puts.push_back(put);
        gets.push_back(get);
        streams.push_back(stream);
    }
    ::kill(rclone, SIGTERM);
    ::waitpid(rclone, nullptr, 0);

    std::printf("file: %u MiB\n", mib);
    print("PUT", summarise(puts), puts.size(), 1.0);
    print("GET", summarise(gets), gets.size(), 1.0);
    print("GET to /dev/null", summarise(streams), streams.size(), 1.0);
    return 0;
}
