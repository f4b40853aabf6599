// Prints MB/s of reading one file of a file-mode tree through the store in 1 MiB pieces with the
// body cipher, and of `openssl enc -d -aes-256-ctr` decrypting the same stored file, and their
// ratio (aim: at least 0.8).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/reader/StreamCipher.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "media/reader/store/tests/ZxpEncDrive.h"

namespace fs = std::filesystem;
using namespace zxp::roam;

namespace {

// Uses steady_clock so that setting the wall clock during a run cannot bend the rate.
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string hex(const std::uint8_t* bytes, std::size_t length)
{
    std::string text;
    // Two digits and the NUL that snprintf adds. The format keeps a leading zero (0x0A gives
    // "0a"), without which the key text for openssl would come out short.
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 1024;
    fs::path dir = fs::temp_directory_path();
    // Options are read as pairs of name and value: an unknown name is skipped with its value, and
    // a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    // Asked before anything is written, so this exit leaves no folder behind.
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "roam_store_read_bench: needs openssl\n");
        return 1;
    }
    // The process id keeps runs that share one folder apart.
    const fs::path root = dir / ("zxp_store_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "zxpenc");
    testing::FakeStick stick;
    if (testing::WriteDriveBlock(root.string(), stick.m_identity, "bench", 0) != testing::DriveBlock::written) {
        std::fprintf(stderr, "roam_store_read_bench: cannot write the media block (no birth times in %s?)\n",
                     dir.c_str());
        fs::remove_all(root);
        return 1;
    }
    FileSysAccessZxpEnc store(&stick);
    bool writeFailed = false;
    // The password must be the one given to WriteDriveBlock above.
    if (store.OpenStore(root.string(), root.string(), 0) != 0 || !store.UnlockStore("bench", writeFailed)) {
        std::fprintf(stderr, "roam_store_read_bench: the test store does not open\n");
        fs::remove_all(root);
        return 1;
    }

    // The stored file: pseudo-random plaintext through the body cipher.
    const std::string path = "zxpenc/big.bin.zxpext";
    std::vector<std::uint8_t> piece(1 << 20);
    {
        const StoreHandle out = store.OpenFileHandle(path, kCreateAlways | kWriteAccess);
        // The xorshift generator needs a start other than zero: from zero, each shift and XOR
        // gives zero again.
        std::uint64_t position = 0, state = 88172645463325252ull;
        for (std::uint64_t i = 0; i < mib; ++i) {
            // Each step yields 8 bytes, and 1 MiB is a multiple of 8, so the last memcpy ends
            // exactly at the end of the piece.
            for (std::size_t j = 0; j < piece.size(); j += 8) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                std::memcpy(&piece[j], &state, 8);
            }
            if (!CtrTransformAt(store.GetDataKey(), store.GetDataIV(), position, piece.data(), piece.size()) ||
                store.WriteFileData(out, piece.data(), piece.size()) != piece.size()) {
                std::fprintf(stderr, "roam_store_read_bench: cannot write the test file\n");
                fs::remove_all(root);
                return 1;
            }
        }
        store.CloseFileHandle(out);
    }
    // Rates count in units of 10^6 bytes: 1 MiB is 1.048576 MB, so the default 1024 MiB are about
    // 1073.74 MB.
    const double megabytes = static_cast<double>(mib) * 1.048576;

    // Warm the page cache so both readers start alike.
    if (std::system(("cat '" + (root / path).string() + "' >/dev/null").c_str()) != 0)
        std::fprintf(stderr, "roam_store_read_bench: the page cache stays cold, the first reader starts behind\n");

    const auto storeStart = std::chrono::steady_clock::now();
    const StoreHandle in = store.OpenFileHandle(path, kOpenExisting | kReadAccess);
    std::uint64_t position = 0;
    // One cipher object serves the whole file, so its setup is paid once, inside the timed span.
    AesCipherPtr cipher(CreateAesCipher(store.GetDataKey()));
    while (const std::size_t n = store.ReadFileData(in, piece.data(), piece.size())) {
        if (!CtrTransformWithCipher(cipher.get(), store.GetDataIV(), position, piece.data(), n))
            return 1;
        // The position picks the place in the CTR key stream: after one full piece it is 1048576,
        // the start of 16-byte block 65536.
        position += n;
    }
    store.CloseFileHandle(in);
    const double storeRate = megabytes / seconds(storeStart);

    // The key becomes 64 hex digits and the IV 32. Output goes to /dev/null, so no disk writes are
    // timed, but the start of the shell and of openssl is.
    const std::string command = "openssl enc -d -aes-256-ctr -K " + hex(store.GetDataKey(), 32) + " -iv " +
                                hex(store.GetDataIV(), 16) + " -in '" + (root / path).string() + "' -out /dev/null";
    const auto sslStart = std::chrono::steady_clock::now();
    const int sslResult = std::system(command.c_str());
    const double sslRate = megabytes / seconds(sslStart);
    // Removed before the result is looked at, so the folder is gone on the failing exit as well as
    // on the good one.
    fs::remove_all(root);
    if (sslResult != 0) {
        std::fprintf(stderr, "roam_store_read_bench: openssl failed\n");
        return 1;
    }
    std::printf("file of %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("store + body cipher: %8.1f MB/s\n", storeRate);
    std::printf("openssl enc -d:      %8.1f MB/s\n", sslRate);
    // A store at 400 MB/s against openssl at 500 MB/s prints 0.80, which just meets the aim.
    std::printf("ratio:               %8.2f (aim >= 0.8)\n", storeRate / sslRate);
    return 0;
}
