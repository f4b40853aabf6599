#include "disk/preboot/host/HostFirmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace zxp::boot::host {

namespace {

constexpr std::size_t kPages = kLowMemorySize / kPageSize;

std::string guidKey(const Guid& g)
{
    return std::string(reinterpret_cast<const char*>(&g), sizeof g);
}

char16_t foldAscii(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool sameNameIgnoringCase(const std::u16string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(static_cast<char16_t>(static_cast<unsigned char>(b[i]))))
            return false;
    return true;
}

} // namespace

HostFirmware::HostFirmware() : m_memory(kLowMemorySize, 0), m_pageOwner(kPages, -1)
{
    // Page 0 holds the real-mode interrupt table on a PC: never free, never mapped for us.
    m_pageOwner[0] = static_cast<std::int32_t>(MemoryType::Reserved);
}

HostFirmware::~HostFirmware() = default;

std::uint8_t* HostFirmware::Physical(std::uint64_t address, std::size_t length)
{
    if (address < kPageSize || address >= kLowMemorySize || length > kLowMemorySize - address)
        return nullptr;
    return m_memory.data() + address;
}

void HostFirmware::HoldPages(std::uint64_t address, std::size_t pages, MemoryType type)
{
    for (std::size_t i = 0; i < pages && address / kPageSize + i < kPages; ++i)
        m_pageOwner[address / kPageSize + i] = static_cast<std::int32_t>(type);
}

std::optional<MemoryType> HostFirmware::PageOwner(std::uint64_t address) const
{
    if (address / kPageSize >= kPages || m_pageOwner[address / kPageSize] < 0)
        return std::nullopt;
    return static_cast<MemoryType>(m_pageOwner[address / kPageSize]);
}

Status HostFirmware::AllocatePagesBelow(std::uint64_t maxAddress, MemoryType type, std::size_t pages,
                                        std::uint64_t* address)
{
    if (pages == 0 || address == nullptr)
        return kInvalidParameter;
    if (m_failAllocations)
        return kOutOfResources;
    const std::uint64_t limitPage = std::min<std::uint64_t>((maxAddress + 1) / kPageSize, kPages);
    for (std::uint64_t end = limitPage; end >= pages; --end) {
        const std::uint64_t first = end - pages;
        bool free = true;
        for (std::uint64_t p = first; p < end && free; ++p)
            free = m_pageOwner[p] < 0;
        if (free) {
            HoldPages(first * kPageSize, pages, type);
            *address = first * kPageSize;
            return kSuccess;
        }
    }
    return kOutOfResources;
}

Status HostFirmware::AllocatePagesAt(std::uint64_t address, MemoryType type, std::size_t pages)
{
    if (address % kPageSize != 0 || pages == 0)
        return kInvalidParameter;
    if (m_failAllocations)
        return kOutOfResources;
    const std::uint64_t first = address / kPageSize;
    if (first + pages > kPages)
        return kNotFound;
    for (std::uint64_t p = first; p < first + pages; ++p)
        if (m_pageOwner[p] >= 0)
            return kNotFound;
    HoldPages(address, pages, type);
    return kSuccess;
}

Status HostFirmware::GetMemoryMap(MemoryDescriptor* out, std::size_t* count)
{
    std::vector<MemoryDescriptor> map;
    for (std::size_t p = 0; p < kPages;) {
        std::size_t q = p;
        while (q < kPages && m_pageOwner[q] == m_pageOwner[p])
            ++q;
        const std::uint32_t type =
            m_pageOwner[p] < 0 ? static_cast<std::uint32_t>(MemoryType::Conventional) : m_pageOwner[p];
        map.push_back({type, p * kPageSize, 0, q - p, 0});
        p = q;
    }
    if (out == nullptr || *count < map.size()) {
        *count = map.size();
        return kBufferTooSmall;
    }
    std::copy(map.begin(), map.end(), out);
    *count = map.size();
    return kSuccess;
}

void* HostFirmware::AllocatePool(std::size_t size)
{
    if (m_failAllocations)
        return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr)
        ++m_poolBlocks;
    return p;
}

void HostFirmware::FreePool(void* buffer)
{
    if (buffer == nullptr)
        return;
    --m_poolBlocks;
    std::free(buffer);
}

Status HostFirmware::GetVariable(const char16_t* name, const Guid& vendor, std::uint32_t* attributes, std::size_t* size,
                                 void* data)
{
    if (auto failure = m_variableFailures.find(name); failure != m_variableFailures.end()) {
        const Status status = failure->second;
        m_variableFailures.erase(failure);
        return status;
    }
    auto it = m_variables.find({name, guidKey(vendor)});
    if (it == m_variables.end())
        return kNotFound;
    if (attributes != nullptr)
        *attributes = it->second.attributes;
    const std::size_t room = *size;
    *size = it->second.data.size();
    if (data == nullptr || room < it->second.data.size())
        return kBufferTooSmall;
    std::memcpy(data, it->second.data.data(), it->second.data.size());
    return kSuccess;
}

Status HostFirmware::SetVariable(const char16_t* name, const Guid& vendor, std::uint32_t attributes, std::size_t size,
                                 const void* data)
{
    const auto key = std::make_pair(std::u16string(name), guidKey(vendor));
    if (size == 0) {
        return m_variables.erase(key) != 0 ? kSuccess : kNotFound;
    }
    auto* bytes = static_cast<const std::uint8_t*>(data);
    m_variables[key] = Variable{attributes, std::vector<std::uint8_t>(bytes, bytes + size)};
    return kSuccess;
}

const HostFirmware::Variable* HostFirmware::FindVariable(const std::u16string& name, const Guid& vendor) const
{
    auto it = m_variables.find({name, guidKey(vendor)});
    return it == m_variables.end() ? nullptr : &it->second;
}

std::optional<std::filesystem::path> HostFirmware::ResolveBootPath(const char16_t* path) const
{
    if (m_bootVolume.empty())
        return std::nullopt;
    std::filesystem::path at = m_bootVolume;
    std::u16string text(path);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(u"\\/", start);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string component = text.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".")
            continue;
        if (component == u"..")
            return std::nullopt; // never above the volume's root
        std::error_code error;
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator(at, error)) {
            if (sameNameIgnoringCase(component, entry.path().filename().string())) {
                at = entry.path();
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return at;
}

Status HostFirmware::BootFileSize(const char16_t* path, std::uint64_t* size)
{
    auto real = ResolveBootPath(path);
    std::error_code error;
    if (!real || !std::filesystem::is_regular_file(*real, error))
        return kNotFound;
    *size = std::filesystem::file_size(*real, error);
    return error ? kDeviceError : kSuccess;
}

Status HostFirmware::ReadBootFile(const char16_t* path, void* buffer, std::size_t* size)
{
    std::uint64_t fileSize = 0;
    if (Status status = BootFileSize(path, &fileSize); IsError(status))
        return status;
    if (*size < fileSize) {
        *size = static_cast<std::size_t>(fileSize);
        return kBufferTooSmall;
    }
    std::ifstream in(*ResolveBootPath(path), std::ios::binary);
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(fileSize));
    if (static_cast<std::uint64_t>(in.gcount()) != fileSize)
        return kDeviceError;
    *size = static_cast<std::size_t>(fileSize);
    return kSuccess;
}

Status HostFirmware::ImagePath(char16_t* out, std::size_t capacity)
{
    if (m_imagePath.size() + 1 > capacity)
        return kBufferTooSmall;
    std::copy(m_imagePath.begin(), m_imagePath.end(), out);
    out[m_imagePath.size()] = 0;
    return kSuccess;
}

Status HostFirmware::GetTime(Time* time)
{
    *time = m_time;
    return kSuccess;
}

Status HostFirmware::RandomBytes(void* out, std::size_t length)
{
    if (!m_random || m_random->size() < length)
        return kUnsupported;
    std::memcpy(out, m_random->data(), length);
    m_random->erase(m_random->begin(), m_random->begin() + static_cast<std::ptrdiff_t>(length));
    return kSuccess;
}

std::uint64_t HostFirmware::Ticks()
{
    return ++m_ticks;
}

void HostFirmware::OutputText(const char16_t* text)
{
    m_output += text;
}

void HostFirmware::Trace(const char* line)
{
    m_trace.emplace_back(line);
}

} // namespace zxp::boot::host
