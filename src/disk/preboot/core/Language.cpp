/*
 * Supplies the numbered screen texts, from a loaded language file where it has a line for the
 * number and from the built-in table otherwise. Loading copies the file's lines into one firmware
 * pool block, and the line table points into that block. Both loaders begin by freeing the old
 * block, so a failed load leaves the defaults in force. Pointers handed out for file lines or menu
 * items must not be kept across a reload or Free.
 */
#include "disk/preboot/core/Language.h"

#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace {

// Texts 9 to 11 and 18 to 21 are padded to 72 columns so that a shorter translation line still
// overwrites the whole of the box line.
constexpr const char16_t* kDefaults[kDefaultTextCount] = {
    u"Zentrox+",
    u"     User:",
    u" Password:",
    u"Confirm Password",
    u"1. Start system",
    u"2. Lost details",
    u"3. Reboot",
    u"Workstation ID",
    u"Zentrox+ full-disk encryption. Unauthorised access is prohibited.",
    u"A recovery password is now required to start your workstation.  This is ",
    u"available from your Service Desk or System Administrator.               ",
    u"In order to start your machine a recovery password is required.         ",
    u"########################################################################",
    u"ACCESS DENIED - PRESS ANY KEY",
    u"User not found",
    u"User is disabled",
    u"<< Press Any Key >>",
    u"User password uses remaining",
    u"A recovery password is being used to start this workstation.  You should",
    u"set a new password for your user now. You will not be able to start this",
    u"workstation until a new password has been set that meets the password   ",
    u"policy set out by your system administrator.                            ",
    u"Workstation has been disabled",
    u"No recovery information",
    u"     Recovery uses remaining",
    u"Safe Start Mode",
    u"The system will now start and Full Disk Encryption will continue. If it",
    u"does not start, please reboot and the system will be restored to normal",
    u"",
};

// Stops after 29 characters, which leaves the thirtieth element of the menu buffer for the
// terminator.
void setMenuItem(char16_t* out, const char16_t* text)
{
    std::size_t n = 0;
    for (; n < kMenuItemLimit && text[n] != 0; ++n)
        out[n] = text[n];
    out[n] = 0;
}

} // namespace

const char16_t* DefaultText(std::size_t number)
{
    return number < kDefaultTextCount ? kDefaults[number] : u"";
}

// The choice is made per number: with a 5-line file, 0 to 4 come from the file and 5 onwards from
// the defaults.
const char16_t* LanguageTexts::Text(std::size_t number) const
{
    if (number < m_lineCount)
        return m_lines[number];
    return DefaultText(number);
}

// With no lines loaded the menu buffers are empty, so the default texts are returned directly and
// are not cut.
const char16_t* LanguageTexts::MenuItem(std::size_t index) const
{
    if (index >= kMenuItemCount)
        return u"";
    return m_lineCount != 0 ? m_menu[index] : DefaultText(4 + index);
}

// Resets the pointer and the tables too, so a second call does nothing harmful. The class has no
// destructor, so its owner has to call this to release the block.
void LanguageTexts::Free(Firmware& firmware)
{
    if (m_storage != nullptr)
        firmware.FreePool(m_storage);
    m_storage = nullptr;
    m_lineCount = 0;
    for (auto& line : m_lines)
        line = nullptr;
    for (auto& item : m_menu)
        item[0] = 0;
}

Status LanguageTexts::LoadFromBytes(Firmware& firmware, const std::uint8_t* data, std::size_t size)
{
    Free(firmware);
    const bool wide = size > 4;
    // An odd last byte of a wide file is dropped by the division.
    const std::size_t units = wide ? size / 2 : size;
    // Every unit plus a terminator per line: a line needs at least one separator after it.
    m_storage = static_cast<char16_t*>(firmware.AllocatePool((units + kLanguageLineLimit + 1) * sizeof(char16_t)));
    if (m_storage == nullptr)
        return kOutOfResources;

    std::size_t at = 0;
    std::size_t write = 0;
    auto unitAt = [&](std::size_t i) -> char16_t {
        return wide ? static_cast<char16_t>(zxp::loadLe16(data + 2 * i)) : static_cast<char16_t>(data[i]);
    };
    while (at < units && m_lineCount < kLanguageLineLimit) {
        // A whole run of separators is skipped at once, so blank lines take no number: "A", CR,
        // LF, CR, LF, "B" gives text 0 "A" and text 1 "B". A text meant to look empty needs at
        // least a space.
        while (at < units && (unitAt(at) == u'\r' || unitAt(at) == u'\n'))
            ++at;
        if (at >= units)
            break;
        m_lines[m_lineCount++] = m_storage + write;
        while (at < units && unitAt(at) != u'\r' && unitAt(at) != u'\n')
            m_storage[write++] = unitAt(at++);
        m_storage[write++] = 0;
    }
    // Going through Text fills items the file is too short for with their defaults.
    for (std::size_t i = 0; i < kMenuItemCount; ++i)
        setMenuItem(m_menu[i], Text(4 + i));
    return kSuccess;
}

Status LanguageTexts::Load(Firmware& firmware)
{
    Free(firmware);
    std::uint64_t size = 0;
    Status status = firmware.BootFileSize(kLanguageFilePath, &size);
    if (IsError(status))
        return status;
    // The limit is checked on the 64-bit size, before it is narrowed for the allocation.
    if (size == 0 || size > 256 * 1024)
        return kBadBufferSize;
    auto* data = static_cast<std::uint8_t*>(firmware.AllocatePool(static_cast<std::size_t>(size)));
    if (data == nullptr)
        return kOutOfResources;
    std::size_t read = static_cast<std::size_t>(size);
    status = firmware.ReadBootFile(kLanguageFilePath, data, &read);
    if (!IsError(status))
        status = LoadFromBytes(firmware, data, read);
    // The lines were copied into m_storage, so the raw image can go on success and failure alike.
    firmware.FreePool(data);
    return status;
}

} // namespace zxp::boot
