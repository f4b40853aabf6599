#include "devices/kernel/PhysicalMemory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::kernel {
namespace {

class ImageMemory final : public PhysicalMemory
{
public:
    explicit ImageMemory(int fd, std::uint64_t limit) : m_fd(fd), m_limit(limit) {}
    ~ImageMemory() override { ::close(m_fd); }

    std::unique_ptr<MappedMemory> map(std::uint64_t physicalAddress, std::size_t length) override
    {
        // A range past the end of an image would fault when touched; a character device has no end here.
        if (length == 0 || (m_limit != 0 && (physicalAddress > m_limit || length > m_limit - physicalAddress)))
            return nullptr;
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t start = physicalAddress - physicalAddress % page;
        const std::size_t lead = static_cast<std::size_t>(physicalAddress - start);
        void* base =
            ::mmap(nullptr, lead + length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(start));
        if (base == MAP_FAILED)
            return nullptr;
        return std::make_unique<MappedMemory>(base, lead + length, static_cast<std::uint8_t*>(base) + lead, length);
    }

private:
    int m_fd;
    std::uint64_t m_limit;
};

class NoMemory final : public PhysicalMemory
{
public:
    std::unique_ptr<MappedMemory> map(std::uint64_t, std::size_t) override { return nullptr; }
};

} // namespace

MappedMemory::~MappedMemory()
{
    ::msync(m_base, m_mappedLength, MS_SYNC);
    ::munmap(m_base, m_mappedLength);
}

std::unique_ptr<PhysicalMemory> openPhysicalMemoryImage(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st
    {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    // A file and a block device both end, and a page mapped past either end faults when touched;
    // only a character device such as /dev/mem is left without a limit.
    std::uint64_t limit = 0;
    if (S_ISREG(st.st_mode))
        limit = static_cast<std::uint64_t>(st.st_size);
    else if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &limit) != 0)
        limit = 0;
    if ((S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && limit == 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ImageMemory>(fd, limit);
}

std::unique_ptr<PhysicalMemory> noPhysicalMemory()
{
    return std::make_unique<NoMemory>();
}

} // namespace zxp::kernel
