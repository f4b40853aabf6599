/*
 * Maps the strings and flags udisks reports for a block device to the detector's own names and
 * codes, in functions that share no state. Case is folded for ASCII letters only, so results do
 * not depend on the locale. Input that fits no rule gives a neutral result, such as serial 0 or an
 * unknown bus, not an error.
 */
#include "media/drive-detector/core/UdisksFacts.h"

#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

namespace {

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = upper(c);
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

} // namespace

std::u16string windowsFileSystemName(std::string_view idType, std::string_view idVersion)
{
    if (same(idType, "vfat"))
        return same(idVersion, "FAT32") ? u"FAT32" : u"FAT";
    if (same(idType, "ntfs"))
        return u"NTFS";
    if (same(idType, "exfat"))
        return u"exFAT";
    std::u16string name;
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended where char is
    // signed: 0xE9 becomes 0x00E9, not 0xFFE9.
    for (char c : idType)
        name.push_back(static_cast<char16_t>(static_cast<unsigned char>(upper(c))));
    return name;
}

std::uint32_t volumeSerialFromUuid(std::string_view uuid)
{
    // The 16-digit form keeps its last eight digits, so "01D2A3B41234ABCD" gives 0x1234ABCD. A
    // single non-hex character makes the whole result 0.
    std::string digits;
    if (uuid.size() == 9 && uuid[4] == '-')
        digits = std::string(uuid.substr(0, 4)) + std::string(uuid.substr(5));
    else if (uuid.size() == 16)
        digits = std::string(uuid.substr(8));
    else
        return 0;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int v = hexValue(c);
        if (v < 0)
            return 0;
        value = (value << 4) | static_cast<std::uint32_t>(v);
    }
    return value;
}

std::uint32_t driveTypeFor(bool optical, bool mediaRemovable)
{
    if (optical)
        return drivetype::CdRom;
    return mediaRemovable ? drivetype::Removable : drivetype::Fixed;
}

std::uint32_t busTypeFor(std::string_view connectionBus, std::string_view mmcCardType)
{
    // The bus is tested before the card type, so a card reported on a usb connection counts as
    // USB.
    if (connectionBus == "usb")
        return bus::Usb;
    if (connectionBus == "ieee1394")
        return bus::Ieee1394;
    // An sdio bus without a card type falls to SD.
    if (connectionBus == "sdio" || !mmcCardType.empty())
        return same(mmcCardType, "MMC") ? bus::Mmc : bus::Sd;
    return bus::Unknown;
}

std::u16string fatVolumeLabel(std::u16string_view label)
{
    constexpr std::u16string_view kRefused = u"*?.,;:/\\|+=<>[]\"";
    constexpr std::size_t kLongest = 11;
    std::u16string out;
    // The cut comes first and replacement is one for one: "Data: 2024 backup" becomes "Data_ 2024
    // ".
    for (const char16_t c : label.substr(0, kLongest))
        out += c < 0x20 || c > 0x7E || kRefused.find(c) != std::u16string_view::npos ? u'_' : c;
    return out;
}

} // namespace zxp::rdd
