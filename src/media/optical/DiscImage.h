#pragma once
// The disc's image, built by libisofs from the staging folder (and the portable reader's files when
// the disc opens with a password): ISO 9660 with Joliet long names and longer paths and Rock Ridge,
// every file and folder readable by everyone. The stream hands out the image with the root entries
// "zxpmblk.dat" and "zxpenc" marked hidden in both trees.
#include <cstdint>
#include <memory>
#include <string>

struct burn_source;

namespace zxp::optical {

inline constexpr const char* kMediaBlockFileName = "zxpmblk.dat";
inline constexpr const char* kVolumeId = "ZXPZOVO";

class DiscImage
{
public:
    ~DiscImage();
    DiscImage(const DiscImage&) = delete;
    DiscImage& operator=(const DiscImage&) = delete;

    // Nothing, with error set to the message the user sees, when the image cannot be made.
    // roamFolder: its contents go to the root too; empty for none.
    static std::unique_ptr<DiscImage> Create(const std::string& staging, const std::string& roamFolder,
                                             std::string& error);

    std::uint64_t size() const;
    // The marked stream as libburn reads it; the image keeps its own reference.
    burn_source* source() { return m_source; }
    // Reads the marked stream: bytes delivered, 0 at its end, -1 on failure.
    int read(std::uint8_t* buffer, int length);
    // The whole stream into a file (an image on disk without any drive).
    bool writeTo(const std::string& path);

private:
    explicit DiscImage(burn_source* source) : m_source(source) {}
    burn_source* m_source = nullptr;
};

} // namespace zxp::optical
