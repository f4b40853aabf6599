#include "disk/preboot/host/HostFirmware.h"

#include "disk/preboot/core/BlockFilter.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ClearScreen();
}

HostFirmware::~HostFirmware()
{
    for (int fd : m_fds)
        ::close(fd);
}

namespace {

std::uint64_t le(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

bool readAt(int fd, std::uint64_t offset, std::size_t length, void* out)
{
    auto* bytes = static_cast<std::uint8_t*>(out);
    while (length != 0) {
        const ssize_t n = ::pread(fd, bytes, length, static_cast<off_t>(offset));
        if (n <= 0)
            return false;
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool HostFirmware::AddDisk(const std::filesystem::path& image, bool writable, std::uint32_t blockSize)
{
    const int fd = ::open(image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    m_fds.push_back(fd);
    std::uint64_t size = 0;
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        size = static_cast<std::uint64_t>(st.st_size);
    else if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
        return false;
    if (size < blockSize)
        return false;
    Device whole{fd, writable, {}, 0};
    whole.info.mediaId = static_cast<std::uint32_t>(m_devices.size() + 1);
    whole.info.blockSize = blockSize;
    whole.info.lastBlock = size / blockSize - 1;
    whole.info.present = true;
    whole.info.readOnly = !writable;
    m_devices.push_back(whole);

    // Partition handles: GPT when LBA 1 says so, else the four MBR slots (numbered by slot).
    std::vector<std::uint8_t> block(blockSize);
    auto addPartition = [&](std::uint32_t number, std::uint64_t start, std::uint64_t blocks,
                            const std::uint8_t* signature, std::uint8_t type) {
        if (blocks == 0 || start > whole.info.lastBlock || blocks > whole.info.lastBlock + 1 - start)
            return;
        Device part{fd, writable, whole.info, start * blockSize};
        part.info.logicalPartition = true;
        part.info.lastBlock = blocks - 1;
        part.info.hasHardDriveNode = true;
        part.info.partitionNumber = number;
        part.info.partitionStart = start;
        part.info.partitionSize = blocks;
        std::memcpy(part.info.partitionSignature, signature, 16);
        part.info.signatureType = type;
        m_devices.push_back(part);
    };
    if (readAt(fd, blockSize, blockSize, block.data()) && std::memcmp(block.data(), "EFI PART", 8) == 0) {
        const std::uint64_t entries = le(block.data() + 72, 8);
        const std::uint32_t count = static_cast<std::uint32_t>(le(block.data() + 80, 4));
        const std::uint32_t entrySize = static_cast<std::uint32_t>(le(block.data() + 84, 4));
        if (entrySize >= 128 && count <= 1024) {
            std::vector<std::uint8_t> entry(entrySize);
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!readAt(fd, entries * blockSize + std::uint64_t{i} * entrySize, entrySize, entry.data()))
                    break;
                const bool used = std::any_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b != 0; });
                const std::uint64_t first = le(entry.data() + 32, 8), last = le(entry.data() + 40, 8);
                if (used && last >= first)
                    addPartition(i + 1, first, last - first + 1, entry.data() + 16, 2);
            }
        }
    } else if (readAt(fd, 0, blockSize, block.data()) && block[510] == 0x55 && block[511] == 0xAA) {
        std::uint8_t signature[16] = {};
        std::memcpy(signature, block.data() + 440, 4);
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint8_t* e = block.data() + 446 + 16 * i;
            if (e[4] != 0 && e[4] != 0xEE && e[4] != 0x05 && e[4] != 0x0F)
                addPartition(i + 1, le(e + 8, 4), le(e + 12, 4), signature, 1);
        }
    }
    return true;
}

std::size_t HostFirmware::BlockDeviceCount()
{
    return m_devices.size();
}

Status HostFirmware::GetBlockDeviceInfo(std::size_t device, BlockDeviceInfo* info)
{
    if (device >= m_devices.size())
        return kInvalidParameter;
    *info = m_devices[device].info;
    return kSuccess;
}

Status HostFirmware::ReadBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer)
{
    const Status status = ReadRaw(device, lba, bytes, buffer);
    const auto filter = m_filters.find(device);
    if (IsError(status) || filter == m_filters.end())
        return status;
    return FilterAfterRead(*filter->second, m_devices[device].info.blockSize, lba, bytes, buffer);
}

Status HostFirmware::ReadRaw(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer)
{
    if (device >= m_devices.size())
        return kInvalidParameter;
    const Device& d = m_devices[device];
    if (bytes % d.info.blockSize != 0)
        return kBadBufferSize;
    if (lba > d.info.lastBlock || bytes / d.info.blockSize > d.info.lastBlock + 1 - lba)
        return kInvalidParameter;
    return readAt(d.fd, d.byteOffset + lba * d.info.blockSize, bytes, buffer) ? kSuccess : kDeviceError;
}

Status HostFirmware::WriteBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, const void* buffer)
{
    if (device >= m_devices.size())
        return kInvalidParameter;
    const Device& d = m_devices[device];
    if (!d.writable)
        return kWriteProtected;
    if (m_failWrites)
        return kDeviceError;
    if (bytes % d.info.blockSize != 0)
        return kBadBufferSize;
    if (lba > d.info.lastBlock || bytes / d.info.blockSize > d.info.lastBlock + 1 - lba)
        return kInvalidParameter;
    const std::uint64_t from = d.byteOffset + lba * d.info.blockSize;
    if (m_failSector * 512 + 512 > from && m_failSector * 512 < from + bytes)
        return kDeviceError;
    const void* data = buffer;
    std::vector<std::uint8_t> copy;
    const auto filter = m_filters.find(device);
    if (filter != m_filters.end()) {
        copy.assign(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + bytes);
        const Status status = FilterBeforeWrite(*filter->second, d.info.blockSize, lba, bytes, copy.data());
        if (IsError(status))
            return status;
        data = copy.data();
    }
    const ssize_t n = ::pwrite(d.fd, data, bytes, static_cast<off_t>(d.byteOffset + lba * d.info.blockSize));
    return n == static_cast<ssize_t>(bytes) ? kSuccess : kDeviceError;
}

Status HostFirmware::ReadDisk(std::size_t device, std::uint64_t offset, std::size_t bytes, void* buffer)
{
    if (device >= m_devices.size())
        return kInvalidParameter;
    const Device& d = m_devices[device];
    const std::uint64_t size = (d.info.lastBlock + 1) * d.info.blockSize;
    if (offset > size || bytes > size - offset)
        return kInvalidParameter;
    return readAt(d.fd, d.byteOffset + offset, bytes, buffer) ? kSuccess : kDeviceError;
}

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

Status HostFirmware::AppendBootFile(const char16_t* path, const void* data, std::size_t length)
{
    std::optional<std::filesystem::path> real = ResolveBootPath(path);
    if (!real) {
        const std::u16string text(path);
        const std::size_t cut = text.find_last_of(u"\\/");
        const std::u16string name = cut == std::u16string::npos ? text : text.substr(cut + 1);
        const auto folder = ResolveBootPath(cut == std::u16string::npos ? u"" : text.substr(0, cut).c_str());
        if (!folder || name.empty() || name == u"." || name == u"..")
            return kNotFound;
        std::string narrow;
        for (char16_t c : name) {
            if (c >= 0x80 || c == u'/')
                return kInvalidParameter;
            narrow.push_back(static_cast<char>(c));
        }
        real = *folder / narrow;
    }
    std::ofstream out(*real, std::ios::binary | std::ios::app);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    return out.flush() ? kSuccess : kDeviceError;
}

Status HostFirmware::DeleteBootFile(const char16_t* path)
{
    const auto real = ResolveBootPath(path);
    std::error_code error;
    if (!real || !std::filesystem::is_regular_file(*real, error))
        return kNotFound;
    if (m_failDeletes)
        return kAccessDenied;
    return std::filesystem::remove(*real, error) ? kSuccess : kDeviceError;
}

Status HostFirmware::RenameBootFile(const char16_t* path, const char16_t* newName)
{
    const auto real = ResolveBootPath(path);
    std::error_code error;
    if (!real || !std::filesystem::is_regular_file(*real, error))
        return kNotFound;
    std::string narrow;
    for (const char16_t* c = newName; *c != 0; ++c) {
        if (*c >= 0x80 || *c == u'/' || *c == u'\\')
            return kInvalidParameter;
        narrow.push_back(static_cast<char>(*c));
    }
    if (narrow.empty() || narrow == "." || narrow == "..")
        return kInvalidParameter;
    // Names compare without regard to case, as on the firmware's FAT volumes.
    const std::u16string sibling =
        std::u16string(path).substr(0, std::u16string(path).find_last_of(u'\\') + 1) + newName;
    if (ResolveBootPath(sibling.c_str()))
        return kAccessDenied;
    std::filesystem::rename(*real, real->parent_path() / narrow, error);
    return error ? kDeviceError : kSuccess;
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
    for (const char16_t* p = text; *p != 0; ++p) {
        if (*p == u'\r') {
            m_column = 0;
        } else if (*p == u'\n') {
            if (m_row + 1 < kRows)
                ++m_row;
        } else if (m_column < kColumns && m_row < kRows) {
            m_grid[m_row][m_column] = *p;
            m_attributes[m_row][m_column] = m_attribute;
            ++m_column;
        }
    }
}

void HostFirmware::SetCursorPosition(std::uint32_t column, std::uint32_t row)
{
    if (column < kColumns && row < kRows) {
        m_column = column;
        m_row = row;
    }
}

void HostFirmware::SetAttribute(std::uint8_t attribute)
{
    m_attribute = attribute;
}

void HostFirmware::ClearScreen()
{
    for (std::uint32_t r = 0; r < kRows; ++r)
        for (std::uint32_t c = 0; c < kColumns; ++c) {
            m_grid[r][c] = u' ';
            m_attributes[r][c] = m_attribute;
        }
    m_column = m_row = 0;
}

void HostFirmware::keysRanOut()
{
    if (m_waitingTaken)
        return;
    m_waitingTaken = true;
    std::memcpy(m_waitingGrid, m_grid, sizeof m_grid);
    std::memcpy(m_waitingAttributes, m_attributes, sizeof m_attributes);
}

Status HostFirmware::SelectTextScreen()
{
    if (!m_consoleControl)
        return kUnsupported;
    m_textScreenSelected = true;
    return kSuccess;
}

Status HostFirmware::SetTextMode(std::uint32_t mode, std::uint32_t* columns, std::uint32_t* rows)
{
    if (mode >= m_textModes.size())
        return kUnsupported;
    m_textMode = static_cast<int>(mode);
    m_consoleEvents.push_back("mode " + std::to_string(mode));
    *columns = m_textModes[mode].first;
    *rows = m_textModes[mode].second;
    return kSuccess;
}

Status HostFirmware::ResetConsoleOutput()
{
    m_consoleEvents.push_back("reset output");
    return kSuccess;
}

Status HostFirmware::ResetConsoleInput()
{
    m_consoleEvents.push_back("reset input");
    return kSuccess;
}

Status HostFirmware::AddPackageList(const void* list, std::size_t length)
{
    if (!m_hiiDatabase)
        return kNotFound;
    if (length < 20)
        return kInvalidParameter;
    const auto* bytes = static_cast<const std::uint8_t*>(list);
    m_packageLists.emplace_back(bytes, bytes + length);
    return kSuccess;
}

Status HostFirmware::LocateGraphicsOutput(std::uint32_t* width, std::uint32_t* height)
{
    if (!m_graphics)
        return kNotFound;
    *width = m_graphics->first;
    *height = m_graphics->second;
    return kSuccess;
}

std::u16string HostFirmware::WaitingScreenRow(std::uint32_t row) const
{
    return row < kRows ? std::u16string(m_waitingGrid[row], kColumns) : std::u16string();
}

std::u16string HostFirmware::ScreenRow(std::uint32_t row) const
{
    return row < kRows ? std::u16string(m_grid[row], kColumns) : std::u16string();
}

void HostFirmware::QueueKeys(const std::vector<InputKey>& keys)
{
    m_keys.insert(m_keys.end(), keys.begin(), keys.end());
}

void HostFirmware::TypeText(const std::u16string& text)
{
    for (const char16_t c : text)
        m_keys.push_back(InputKey{0, c, 0});
}

void HostFirmware::TypeTogether(const std::u16string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 0)
            m_waitingKeys.push_back(m_keys.size());
        m_keys.push_back(InputKey{0, text[i], 0});
    }
}

Status HostFirmware::OpenTextInputEx()
{
    if (!m_textInputEx)
        return kUnsupported;
    m_textInputExOpened = true;
    return kSuccess;
}

Status HostFirmware::RegisterKeyNotify(std::uint16_t scanCode, void (*notify)(void* context), void* context)
{
    if (!m_textInputExOpened)
        return kUnsupported;
    if (notify == nullptr)
        return kInvalidParameter;
    m_keyNotify = notify;
    m_keyNotifyContext = context;
    m_keyNotifyScan = scanCode;
    return kSuccess;
}

void HostFirmware::UnregisterKeyNotify()
{
    m_keyNotify = nullptr;
    m_keyNotifyContext = nullptr;
}

// A key coming in: the notification first, as the firmware runs it when the key arrives, with the
// console put back as it was; then the key itself.
InputKey HostFirmware::asDelivered(InputKey key)
{
    if (!m_textInputExOpened)
        key.shiftState = 0;
    if (m_keyNotify != nullptr && key.scanCode == m_keyNotifyScan && key.character == 0) {
        const std::uint32_t column = m_column, row = m_row;
        const std::uint8_t attribute = m_attribute;
        const bool cursorOn = m_cursorOn;
        ++m_keyNotifications;
        m_keyNotify(m_keyNotifyContext);
        m_column = column;
        m_row = row;
        m_attribute = attribute;
        m_cursorOn = cursorOn;
    }
    return key;
}

Status HostFirmware::ReadKey(InputKey* key)
{
    while (m_nextKey < m_keys.size()) {
        const InputKey k = m_keys[m_nextKey++];
        if (k.scanCode == 0xFFFF) {
            m_virtualMs += 1000;
            continue;
        }
        *key = asDelivered(k);
        return kSuccess;
    }
    keysRanOut();
    return kNotReady;
}

Status HostFirmware::ReadKeyWithin(std::uint32_t milliseconds, InputKey* key)
{
    if (m_nextKey < m_keys.size() && m_keys[m_nextKey].scanCode == 0xFFFF) {
        // A pause in the script: the wait passes without a key.
        ++m_nextKey;
        m_virtualMs += milliseconds;
        return kNotReady;
    }
    if (m_nextKey >= m_keys.size()) {
        keysRanOut();
        m_virtualMs += milliseconds;
        return kNotReady;
    }
    *key = asDelivered(m_keys[m_nextKey++]);
    return kSuccess;
}

Status HostFirmware::TakeWaitingKey(InputKey* key)
{
    if (m_nextKey >= m_keys.size() ||
        std::find(m_waitingKeys.begin(), m_waitingKeys.end(), m_nextKey) == m_waitingKeys.end())
        return kNotReady;
    *key = asDelivered(m_keys[m_nextKey++]);
    return kSuccess;
}

Status HostFirmware::LoadImage(std::size_t fs, const char16_t* path, LoadedImage* image, bool* loaderCode)
{
    if (fs >= m_fileSystems.size())
        return kInvalidParameter;
    const FileSystem& f = m_fileSystems[fs];
    if (IsError(f.loadAnswer))
        return f.loadAnswer;
    const std::filesystem::path saved = m_bootVolume;
    m_bootVolume = f.folder;
    const bool found = ResolveBootPath(path).has_value();
    m_bootVolume = saved;
    if (!found)
        return kNotFound;
    auto loaded = std::make_unique<ImageRecord>();
    loaded->event = ImageEvent{fs, path};
    *image = loaded.get();
    *loaderCode = f.loaderCode;
    m_images.push_back(std::move(loaded));
    return kSuccess;
}

Status HostFirmware::StartImage(LoadedImage image)
{
    auto* loaded = static_cast<ImageRecord*>(image);
    if (loaded == nullptr || loaded->unloaded)
        return kInvalidParameter;
    m_started.push_back(loaded->event);
    if (m_startHook != nullptr)
        m_startHook(m_startContext);
    // A started image that returns is unloaded by the firmware.
    loaded->unloaded = true;
    return m_startAnswer;
}

Status HostFirmware::UnloadImage(LoadedImage image)
{
    auto* loaded = static_cast<ImageRecord*>(image);
    if (loaded == nullptr || loaded->unloaded)
        return kInvalidParameter;
    loaded->unloaded = true;
    m_unloaded.push_back(loaded->event);
    return kSuccess;
}

std::size_t HostFirmware::LoadedImagesLeft() const
{
    std::size_t n = 0;
    for (const auto& image : m_images)
        n += image->unloaded ? 0 : 1;
    return n;
}

Status HostFirmware::InstallBlockFilter(std::size_t device, const BlockFilter* filter)
{
    if (device >= m_devices.size() || filter == nullptr)
        return kInvalidParameter;
    m_filters[device] = filter;
    return kSuccess;
}

Status HostFirmware::OnExitBootServices(void (*notify)(void* context), void* context)
{
    m_exitNotify = notify;
    m_exitContext = context;
    return kSuccess;
}

void HostFirmware::SignalExitBootServices()
{
    if (m_exitNotify != nullptr)
        m_exitNotify(m_exitContext);
}

void HostFirmware::Trace(const char* line)
{
    m_trace.emplace_back(line);
}

} // namespace zxp::boot::host
