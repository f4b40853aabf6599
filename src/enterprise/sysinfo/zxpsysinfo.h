#pragma once
// libzxpsysinfo.so: the workstation's system information report for the enterprise client.
#include <cstdint>

#if defined(ZXPSYSINFO_BUILDING)
#define ZXPSYSINFO_API __attribute__((visibility("default")))
#else
#define ZXPSYSINFO_API
#endif

extern "C" {

// Made by the library, released only by FreeSystemInformationReport.
struct SystemInformationReport
{
    std::uint32_t flags;  // bit 0: the text is a zlib stream (before any base64)
    std::uint32_t length; // bytes of text, the terminating NUL not counted
    char* text;           // length + 1 bytes, NUL-terminated
};

// Section flags 0x001 product, 0x002 enterprise state, 0x004 disks, 0x008 firmware, 0x020
// full-disk, 0x080 key-file, 0x100 pre-boot users, 0x200 EBDA, 0x400 compatibility; format flags
// 0x04 compress (and base64), 0x08 base64, 0x20 indented, 0x80 style 3. *report is NULL unless 0
// is returned. 0xC02C0001: the USB devices could not be listed; 0xC02C0003: the report could not
// be built; 0xC02C0004: out of memory.
ZXPSYSINFO_API std::uint32_t GenerateSystemInformationReport(std::uint32_t sectionFlags, std::uint32_t formatFlags,
                                                             SystemInformationReport** report);

// Zeroes the text, then frees it and the record; 0xC02C0002 for NULL.
ZXPSYSINFO_API std::uint32_t FreeSystemInformationReport(SystemInformationReport* report);
}

// An interface the server's older clients link against: thirteen operations that nothing in this
// system implements or calls. Only its constructors, assignment and table of operations exist.
class ZXPSYSINFO_API ISMBiosData
{
public:
    ISMBiosData();
    ISMBiosData(const ISMBiosData& other);
    ISMBiosData& operator=(const ISMBiosData& other);

    virtual std::uint32_t GetBiosVendor(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetBiosVersion(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetBiosReleaseDate(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetSystemManufacturer(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetSystemProductName(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetSystemVersion(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetSystemSerialNumber(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetSystemUuid(std::uint8_t* uuid /* 16 */) const = 0;
    virtual std::uint32_t GetBoardManufacturer(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetBoardProduct(char* text, std::uint32_t capacity) const = 0;
    virtual std::uint32_t GetChassisType(std::uint32_t* type) const = 0;
    virtual std::uint32_t GetSmbiosMajorVersion(std::uint32_t* major) const = 0;
    virtual std::uint32_t GetSmbiosMinorVersion(std::uint32_t* minor) const = 0;

protected:
    ~ISMBiosData() = default;
};
