// The bundle reader over any bytes: every entry it reports must lie inside the file, and its data
// must come out as the bytes at that place.
#include "mail/outlook/bundle/AttachmentBundle.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::mail::bundle;
    // A file in memory gives the reader a real descriptor to seek in without touching the disk.
    const int memory = ::memfd_create("bundle", MFD_CLOEXEC);
    if (memory < 0)
        return 0;
    // After a short write the file would not match size, and the checks below would compare
    // against the wrong end.
    if (::write(memory, data, size) != static_cast<ssize_t>(size)) {
        ::close(memory);
        return 0;
    }
    // OpenBundle takes a path, and this one leads to the memory file.
    const std::string path = "/proc/self/fd/" + std::to_string(memory);
    BundleHandle bundle;
    if (OpenBundle(bundle, path) == zxp::codes::Ok) {
        // The status is ignored on purpose: entries read before a failure must hold to the same
        // rules.
        std::vector<BundleEntry> entries;
        (void)ReadBundleEntries(bundle, entries);
        char folder[] = "/tmp/zxpbundle-fuzz-XXXXXX";
        const bool haveFolder = ::mkdtemp(folder) != nullptr;
        for (const BundleEntry& entry : entries) {
            if (entry.name.size() > kNameReadLimit || entry.dataOffset + entry.dataSize > size)
                std::abort();
            // Larger entries had their bounds checked above; leaving out their extraction beyond
            // 65536 bytes keeps each run quick.
            if (!haveFolder || entry.dataSize > (1u << 16))
                continue;
            const std::string target = std::string(folder) + "/entry";
            if (ExtractBundleEntry(bundle, entry.dataOffset, entry.dataSize, target) != zxp::codes::Ok)
                std::abort();
            // The extra byte exposes output that is too long, since fread would then return more
            // than dataSize. It also keeps the buffer non-empty for an entry of size 0.
            std::vector<char> back(entry.dataSize + 1);
            FILE* f = std::fopen(target.c_str(), "rb");
            const std::size_t got = f ? std::fread(back.data(), 1, back.size(), f) : 0;
            if (f)
                std::fclose(f);
            if (got != entry.dataSize || std::memcmp(back.data(), data + entry.dataOffset, got) != 0)
                std::abort();
            ::unlink(target.c_str());
        }
        if (haveFolder)
            ::rmdir(folder);
    }
    ::close(memory);
    return 0;
}
