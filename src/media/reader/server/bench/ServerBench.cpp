// Prints the bytes per second wrk gets from the reader's server and from lighttpd for one file, and
// their ratio (aim: at least 0.7).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/reader/StreamCipher.h"
#include "media/reader/server/Client.h"
#include "media/reader/server/Server.h"

namespace fs = std::filesystem;
using namespace zxp::roam;

namespace {

// main encrypts the test file with this pair and BenchGetClient decrypts with it, so both have to
// use the same values.
const std::uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0, 0, 0, 0, 0, 0, 0, 0};
// Set in main before the server starts and only read after that. The factory for clients passes no
// arguments, so the path reaches the handlers this way.
std::string g_encryptedFile;

// GET of any path sends the encrypted file decrypted, 1 MiB at a time, as the store's GET does.
class BenchGetClient : public CW3MFCClient
{
protected:
    // The result is true only if the client wanted to keep the connection and no send or
    // decryption failed.
    bool HandleRequest() override
    {
        const bool keepAlive = WantsKeepAlive();
        // Opened anew for each request. The close-on-exec flag keeps the descriptor out of the
        // lighttpd and wrk processes.
        const int fd = ::open(g_encryptedFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || m_Request.m_Verb != HTTP_VERB_GET) {
            if (fd >= 0)
                ::close(fd);
            SendErrorPage(404);
            return false;
        }
        // Encryption keeps the length, so the size of the encrypted file is also the
        // Content-Length of the decrypted body. Moving the file offset does no harm, because the
        // reads below name their own.
        const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
        CW3MFCResponseHeader header;
        header.AddStatusCode(200);
        keepAlive ? header.AddKeepAlive() : header.AddConnectionClose();
        header.AddContentLength(size);
        header.AddContentType("application/octet-stream");
        bool ok = header.Send(m_Socket, m_Server->GetSettings()->m_WriteTimeout);
        AesCipherPtr cipher(CreateAesCipher(kKey));
        std::vector<std::uint8_t> buffer(1 << 20);
        for (std::uint64_t position = 0; ok && position < size;) {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
            if (n <= 0)
                break;
            // Decrypts in place at the piece's offset in the file, then sends the same buffer. A
            // read shorter than the buffer is fine, as the next one starts where it ended.
            ok = CtrTransformWithCipher(cipher.get(), kIv, position, buffer.data(), static_cast<std::size_t>(n)) &&
                 SendBody(buffer.data(), static_cast<std::size_t>(n));
            position += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        return ok && keepAlive;
    }
};

// Binds to port 0 so that the kernel picks an unused port, then asks which one it was. The socket
// is closed before returning so that lighttpd can bind the port itself.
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

// Probes by opening a connection and closing it at once.
bool accepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// wrk's "Transfer/sec:" in bytes per second; 0 when it did not run.
double runWrk(const std::string& url, int seconds)
{
    // Four threads share 16 connections. Error output is merged in so that the text printed on
    // failure shows the reason.
    const std::string command = "wrk -t4 -c16 -d" + std::to_string(seconds) + "s " + url + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        output += line;
    ::pclose(pipe);
    const auto at = output.find("Transfer/sec:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s", output.c_str());
        return 0;
    }
    char* end = nullptr;
    // 13 is the length of "Transfer/sec:"; strtod skips the blanks behind it and leaves `end` on
    // the unit. "1.50GB" gives 1.5 times 1024 cubed, or 1610612736. A figure in plain bytes
    // matches none of the units and stays as it is.
    double value = std::strtod(output.c_str() + at + 13, &end);
    const std::string unit(end, end + 2);
    if (unit == "KB")
        value *= 1024;
    else if (unit == "MB")
        value *= 1024.0 * 1024;
    else if (unit == "GB")
        value *= 1024.0 * 1024 * 1024;
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 1024;
    int seconds = 20;
    // Options come in pairs of name and value. A last argument without a partner is ignored, and
    // an unknown name is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
    }
    // Exit code 2 tells missing tools apart from a failed run, which gives 1.
    if (std::system("command -v lighttpd >/dev/null && command -v wrk >/dev/null") != 0) {
        std::fprintf(stderr, "roam_server_bench needs lighttpd and wrk (scripts/deps.d/reader.txt)\n");
        return 2;
    }
    // /dev/shm is kept in memory, which takes disk speed out of the comparison. Two copies of the
    // file are stored, so the default of 1024 MiB needs 2 GiB there. The process id keeps parallel
    // runs apart.
    const fs::path dir = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                         ("zxproam_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "www");
    const fs::path plain = dir / "www" / "file.bin";
    g_encryptedFile = (dir / "file.zxpext").string();
    {
        // The enclosing block closes both streams, so the files are completely written before a
        // server reads them.
        std::ofstream p(plain, std::ios::binary), e(g_encryptedFile, std::ios::binary);
        std::vector<std::uint8_t> piece(1 << 20);
        std::uint64_t position = 0;
        for (std::uint64_t m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<std::uint8_t>((m * 131 + i * 7) >> 3);
            // The plain bytes must be written first, because the encryption below overwrites the
            // piece in place.
            p.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            if (!CtrTransformAt(kKey, kIv, position, piece.data(), piece.size()))
                return 1;
            e.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        }
    }

    CW3MFCServerSettings settings;
    // The address for wrk is built from settings.m_Port after Start, so it relies on Start putting
    // the port it got back into these settings.
    settings.m_Port = 0;
    settings.m_PoolSize = 30;
    settings.m_ClientClass = [] { return std::make_unique<BenchGetClient>(); };
    CW3MFCServer server;
    if (!server.Start(&settings)) {
        std::fprintf(stderr, "the reader's server did not start: %s\n", server.m_LastError.c_str());
        return 1;
    }

    const std::uint16_t lighttpdPort = freePort();
    const fs::path config = dir / "lighttpd.conf";
    {
        std::ofstream c(config);
        c << "server.document-root = \"" << (dir / "www").string() << "\"\n"
          << "server.bind = \"127.0.0.1\"\nserver.port = " << lighttpdPort << "\n"
          << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
          << "server.max-keep-alive-requests = 1000\n";
    }
    // -D keeps lighttpd in the foreground, so this process id is the server's own and the later
    // SIGTERM and waitpid reach it. If the program can't be started, the child leaves through
    // _exit without running the parent's cleanup.
    const pid_t lighttpd = ::fork();
    if (lighttpd == 0) {
        ::execlp("lighttpd", "lighttpd", "-D", "-f", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits at most 200 times 25 ms, about 5 seconds, and then goes on regardless. A lighttpd that
    // never came up shows as a rate of 0.
    for (int i = 0; i < 200 && !accepts(lighttpdPort); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    // The two runs follow each other so that they don't compete for the processor.
    const double reader = runWrk("http://127.0.0.1:" + std::to_string(settings.m_Port) + "/file.bin", seconds);
    const double peer = runWrk("http://127.0.0.1:" + std::to_string(lighttpdPort) + "/file.bin", seconds);
    ::kill(lighttpd, SIGTERM);
    ::waitpid(lighttpd, nullptr, 0);
    // The server is stopped before the directory with its file is removed.
    server.Stop();
    fs::remove_all(dir);

    std::printf("file %llu MiB, wrk -t4 -c16 -d%ds\n", static_cast<unsigned long long>(mib), seconds);
    // Divides by a decimal million although wrk's units are powers of 1024, so wrk's "1.50GB"
    // appears as 1610.6 MB/s.
    std::printf("reader server (decrypting): %.1f MB/s\n", reader / 1e6);
    std::printf("lighttpd (plain file):      %.1f MB/s\n", peer / 1e6);
    std::printf("ratio: %.2f (aim >= 0.7)\n", peer > 0 ? reader / peer : 0.0);
    // Success only means that both rates were measured; a ratio below the aim does not change the
    // exit code.
    return reader > 0 && peer > 0 ? 0 : 1;
}
