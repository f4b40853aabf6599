// zxpupdater_download_bench [--mib N]: a package of N MiB (256 by default) served over HTTPS on
// loopback, fetched by DownloadFile and by curl -o into the temporary folder; prints MB/s of each
// and ours ÷ curl's.
#include "platform/http/testing/LoopbackServer.h"
#include "platform/http/testing/TestPki.h"
#include "updater/core/Protocol.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    std::size_t mib = 256;
    // The bound i + 1 < argc keeps argv[i + 1] valid, so a trailing --mib without a number is
    // ignored. The last --mib given wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[i + 1], nullptr, 10);
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("zxpupdbench-" + std::to_string(::getpid()));
    zxp::testing::TestPki pki(dir);
    if (!pki.missing().empty()) {
        std::fprintf(stderr, "%s\n", pki.missing().c_str());
        return 1;
    }
    const std::size_t bytes = mib << 20;
    zxp::testing::LoopbackServer server(pki.file("server.pem"), pki.file("server.key"));
    server.server().Get("/package.zup", [bytes](const httplib::Request&, httplib::Response& res) {
        // The body is produced piece by piece, so a large package is not held in the server's
        // memory. The library calls again with the remaining length until all bytes are sent.
        res.set_content_provider(bytes, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // One block of 1 MiB is built once and sent over and over;
                                     // the min below shortens the last piece.
                                     static const std::string block(1 << 20, 'p');
                                     (void)offset;
                                     sink.write(block.data(), std::min(length, block.size()));
                                     return true;
                                 });
    });
    if (!server.start()) {
        std::fprintf(stderr, "the loopback server did not start\n");
        return 1;
    }
    const std::string url = server.url("/package.zup");
    const fs::path ours = dir / "ours.zup", theirs = dir / "curl.zup";

    // curl first, so that neither run finds the other's pages already written back.
    auto start = Clock::now();
    const std::string command =
        "curl -s -o '" + theirs.string() + "' --cacert '" + pki.file("ca.pem") + "' '" + url + "'";
    const int curl = std::system(command.c_str());
    const double curlSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    zxp::updater::UpdaterSettings settings;
    // The same test CA that curl is given, so both clients verify the server's certificate.
    settings.caFile = pki.file("ca.pem");
    zxp::updater::UpdaterHost host;
    zxp::updater::DownloadControl control;
    start = Clock::now();
    const std::uint32_t status = zxp::updater::DownloadFile(settings, url, ours, {}, control, false, host);
    const double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ec;
    // On an error file_size returns the largest value, which cannot equal bytes, so a missing file
    // counts as a failed download.
    const bool same = fs::file_size(ours, ec) == bytes && fs::file_size(theirs, ec) == bytes;
    // Cleaning up before the verdict removes the folder on the failure path too.
    fs::remove_all(dir, ec);
    if (status != 0 || curl != 0 || !same) {
        std::fprintf(stderr, "a download failed (ours %08X, curl %d)\n", status, curl);
        return 1;
    }
    // Speeds are in units of 10^6 bytes while the size is in MiB: 256 MiB is about 268.4 MB.
    const double mb = static_cast<double>(bytes) / 1e6;
    // Both fetched the same number of bytes, so the speed ratio is the inverse ratio of times: 2.0
    // s for curl and 2.5 s for ours give 0.80.
    std::printf("download %zu MiB: ours %.1f MB/s, curl %.1f MB/s, ratio %.2f (aim >= 0.8)\n", mib, mb / oursSeconds,
                mb / curlSeconds, curlSeconds / oursSeconds);
    return 0;
}
