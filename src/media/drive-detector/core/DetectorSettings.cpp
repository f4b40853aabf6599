/*
 * Keeps the detector's small lasting choices in the registry and holds a few helpers for paths,
 * sizes and drive masks. General settings sit under one per-user key; remembered answers sit one
 * level deeper, in a sub-key per drive, whose name AskDriveName builds and GetAskSetting and
 * SetAskSetting take. ResetAskSettings deletes that whole branch through DeleteKeyTree and leaves
 * the general settings in place. Registry reads fall back to a default, while writes hand back the
 * failing status.
 */
#include "media/drive-detector/core/DetectorSettings.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "media/drive-detector/core/DiagnosticLog.h"
#include "platform/WinError.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

namespace {

// A key name holds at most 255 characters.
constexpr std::size_t kMaxAskName = 255;

// A backslash inside driveName would address a deeper key, so the name has to come from
// AskDriveName.
std::u16string askKeyPath(std::u16string_view driveName)
{
    std::u16string path(kAskSettingsKey);
    path += u'\\';
    path += driveName;
    return path;
}

} // namespace

std::uint32_t ReadSetting(std::u16string_view name, std::uint32_t defaultValue)
{
    platform::RegistryKey key;
    // Uses create and not open, so even reading a setting makes the key when it is missing;
    // GetAskSetting, by contrast, leaves the registry as it was.
    if (key.create(win::HKEY_CURRENT_USER, kSettingsKey) != win::ERROR_SUCCESS)
        return defaultValue;
    return key.readDword(name).value_or(defaultValue);
}

win::LSTATUS WriteSetting(std::u16string_view name, std::uint32_t value)
{
    platform::RegistryKey key;
    const win::LSTATUS status = key.create(win::HKEY_CURRENT_USER, kSettingsKey);
    if (status != win::ERROR_SUCCESS)
        return status;
    return key.writeDword(name, value);
}

std::u16string AskDriveName(std::u16string_view label, std::u16string_view vendor, std::u16string_view product,
                            std::uint32_t serial)
{
    std::u16string texts;
    texts.append(label).append(u"&").append(vendor).append(u"&").append(product);
    for (char16_t& c : texts) {
        if (c == u'\\' || c == u'/' || c < 0x20 || c == 0x7F || c == u' ')
            c = u'_';
    }
    const std::u16string tail = platform::formatWide(u"&%08X", serial);
    // The tail is 9 characters long, so the texts are cut to 246. Label "A B", vendor "V", product
    // "P" and serial 0x1A2B need no cut and give "A_B&V&P&00001A2B".
    if (texts.size() + tail.size() > kMaxAskName)
        texts.resize(kMaxAskName - tail.size());
    // A cut between the two halves of a surrogate pair would leave half a character.
    if (!texts.empty() && texts.back() >= 0xD800 && texts.back() <= 0xDBFF)
        texts.back() = u'_';
    return texts + tail;
}

std::uint32_t GetAskSetting(std::u16string_view valueName, std::u16string_view driveName)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, askKeyPath(driveName)) != win::ERROR_SUCCESS)
        return 1;
    return key.readDword(valueName).value_or(1);
}

win::LSTATUS SetAskSetting(std::u16string_view valueName, std::uint32_t value, std::u16string_view driveName)
{
    platform::RegistryKey key;
    const win::LSTATUS status = key.create(win::HKEY_CURRENT_USER, askKeyPath(driveName));
    if (status != win::ERROR_SUCCESS)
        return status;
    return key.writeDword(valueName, value);
}

bool DeleteKeyTree(win::HKEY root, std::u16string_view path)
{
    platform::RegistryKey key;
    const win::LSTATUS opened = key.open(root, path);
    if (opened == win::ERROR_FILE_NOT_FOUND) {
        DiagPrint(u"Key not found.");
        return true;
    }
    if (opened != win::ERROR_SUCCESS) {
        DiagPrint(u"Error opening key.");
        return false;
    }
    // The open served only to tell a missing key from one that cannot be opened; its handle is
    // given up before the tree is deleted.
    key.close();
    // The copy supplies the terminating null, which a string view does not promise.
    return win::RegDeleteTreeW(root, std::u16string(path).c_str()) == win::ERROR_SUCCESS;
}

bool ResetAskSettings()
{
    return DeleteKeyTree(win::HKEY_CURRENT_USER, kAskSettingsKey);
}

std::u16string GetInstallFolder()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client") != win::ERROR_SUCCESS)
        return {};
    auto folder = key.readString(u"strInstallDir");
    if (!folder || folder->empty())
        return {};
    if (folder->back() != u'\\')
        folder->push_back(u'\\');
    return *folder;
}

bool HasWriteAccess(const std::filesystem::path& path, bool& granted)
{
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
        granted = true;
        return true;
    }
    // These three are a definite no. Another error, such as a path that does not exist, says
    // nothing about access and leaves granted untouched.
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
        granted = false;
        return true;
    }
    return false;
}

std::uint64_t RoundUp(std::uint64_t unit, std::uint64_t value)
{
    // Unit 512 and value 1000 give 512 * (1511 / 512) = 1024; value 0 stays 0. The sum value +
    // unit - 1 has to fit in 64 bits.
    return unit == 0 ? value : unit * ((value + unit - 1) / unit);
}

unsigned LowestLetter(std::uint32_t& mask, bool take)
{
    // Mask 0x0C gives 2, and with take it becomes 0x08, so repeated calls walk the drives upwards
    // until 26 comes back. Bits above 25 are neither reported nor cleared.
    for (unsigned i = 0; i < 26; ++i) {
        if ((mask & (1u << i)) != 0) {
            if (take)
                mask &= ~(1u << i);
            return i;
        }
    }
    return 26;
}

} // namespace zxp::rdd
