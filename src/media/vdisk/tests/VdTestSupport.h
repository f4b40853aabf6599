#pragma once
// Shared by the library's tests: a scratch folder, password digests, shell tools, and a container's
// volume decrypted into a plain image for fsck.fat and mtools.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "media/vdisk/VdCodes.h"
#include "media/vdisk/VdContainer.h"
#include "testing/ReadRest.h"

namespace zxp::vdisk::testing {

namespace fs = std::filesystem;

using Digest = std::array<std::uint8_t, kDigestSize>;

// Password containers of most tests derive their wrapping key quickly; one test checks the default.
inline constexpr std::uint32_t kFastIterations = 1000;

inline Digest digestOf(const std::string& password)
{
    Digest digest{};
    SHA1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data());
    return digest;
}

inline int sh(const std::string& command)
{
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

// Output and exit status of a command, "rc=N" last.
inline std::string shOutput(const std::string& command)
{
    std::string text;
    if (FILE* p = ::popen(("{ " + command + "; } 2>&1; echo rc=$?").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr)
            text += buffer;
        ::pclose(p);
    }
    return text;
}

inline std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

inline std::string patterned(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed + i / 509) & 0xFF);
    return data;
}

class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        m_root = fs::temp_directory_path() /
                 ("zxpvd_" + std::to_string(::getpid()) + "_" + name + "_" + std::to_string(++s_counter));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    ~ScratchFolder() { fs::remove_all(m_root); }
    const fs::path& root() const { return m_root; }
    std::string operator/(const std::string& name) const { return (m_root / name).string(); }

private:
    static inline int s_counter = 0;
    fs::path m_root;
};

// The volume decrypted into a sparse plain image; with `sectors` only that many leading sectors
// (the file systems' own areas), the rest left as holes.
inline bool extractVolume(const std::string& container, const Digest& digest, const std::string& image,
                          std::uint64_t sectors = ~0ull)
{
    ContainerDisk disk;
    if (disk.open(container, false, digest.data(), {}) != codes::Ok)
        return false;
    const int out = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    bool ok = ::ftruncate(out, static_cast<off_t>(disk.volumeSectors() * 512)) == 0;
    const std::uint64_t count = sectors < disk.volumeSectors() ? sectors : disk.volumeSectors();
    std::vector<std::uint8_t> buffer(64 * 512);
    for (std::uint64_t at = 0; ok && at < count; at += 64) {
        const unsigned run = static_cast<unsigned>(count - at < 64 ? count - at : 64);
        ok = disk.disk_read(0, buffer.data(), static_cast<std::uint32_t>(at), run) == 0 &&
             ::pwrite(out, buffer.data(), run * 512u, static_cast<off_t>(at * 512)) == static_cast<ssize_t>(run * 512u);
    }
    ::close(out);
    return ok;
}

} // namespace zxp::vdisk::testing
