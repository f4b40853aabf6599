// Settings that travel with the key-file (tokenstore.usr), and the one-time move of settings from the
// registry key of the maker's former name.
#include "frontend-api/SettingsTransfer.h"
#include "platform/file/AtomicFile.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Settings.h"
#include "frontend-api/SettingsFile.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::feapi {

namespace fs = std::filesystem;
using platform::RegistryKey;
using settingsfile::Entry;

namespace {

// Turns errno values into the Windows codes that fromWindowsError takes. ENOENT from the writer
// means that a folder on the path is missing, hence path not found; readWholeFile handles its own
// ENOENT before it comes here. An errno not listed, such as EIO, becomes ERROR_CANTWRITE.
win::LSTATUS windowsErrorOf(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return win::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return win::ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return win::ERROR_DISK_FULL;
    case ENOMEM:
        return win::ERROR_NOT_ENOUGH_MEMORY;
    default:
        return win::ERROR_CANTWRITE;
    }
}

// Walks the tree depth first: the values of this key, then each sub-key through a recursive call.
// The path is relative to the key of the first call, which passes "", so a key B inside A is
// recorded as "A\B". Values and sub-keys that cannot be read are passed over without an error.
void collect(const RegistryKey& key, const std::u16string& path, std::vector<Entry>& out)
{
    for (const std::u16string& name : key.valueNames()) {
        // 259 characters and the terminator make 260 * 2 = 520 bytes, exactly kMaxTextBytes; one
        // longer name would make the parser refuse the whole file.
        if (name.size() > 259)
            continue;
        Entry e;
        // Type 0 is reserved for the end of the list, and the parser leaves out entries without
        // data, so neither is written.
        if (key.readValue(name, e.type, e.data) != win::ERROR_SUCCESS || e.data.empty() || e.type == 0)
            continue;
        e.path = path;
        e.name = name;
        out.push_back(std::move(e));
    }
    for (const std::u16string& sub : key.subKeyNames()) {
        const std::u16string subPath = path.empty() ? sub : path + u"\\" + sub;
        // The limit covers the whole relative path, not one component; a sub-key beyond it is left
        // out with everything below it.
        if (subPath.size() > 259)
            continue;
        RegistryKey child;
        if (child.open(key.handle(), sub, reg::kRead) != win::ERROR_SUCCESS)
            continue;
        collect(child, subPath, out);
    }
}

// Writes the file next to its final name and renames it over, so that a failed write never leaves a
// damaged or partial file where the last good one was.
win::LSTATUS writeFileAtomically(const fs::path& file, const std::vector<std::uint8_t>& bytes, const char*& step)
{
    // Stays "create" until the temporary file exists, then becomes "write", so the caller can log
    // which half failed. Both are literals, so the pointer stays valid after the return.
    step = "create";
    const std::error_code ec = zxp::replaceFileAtomically(file, bytes, [&](zxp::CommitPoint point) {
        if (point == zxp::CommitPoint::TempCreated)
            step = "write";
        return true;
    });
    return ec ? windowsErrorOf(ec.value()) : win::ERROR_SUCCESS;
}

// On false, error is set and bytes must not be used; on true, error keeps the value it came with.
bool readWholeFile(const fs::path& file, std::vector<std::uint8_t>& bytes, win::LSTATUS& error)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOENT ? win::ERROR_FILE_NOT_FOUND : windowsErrorOf(errno);
        return false;
    }
    bytes.clear();
    std::uint8_t chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the call before any data arrived, so the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = win::ERROR_CANTREAD;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Tested after the append, so the buffer ends at most one chunk (64 KiB) over the 16 MiB
        // limit, and being over it is what makes the parser answer TooLarge.
        if (bytes.size() > settingsfile::kMaxFileBytes)
            break; // the parser refuses it; no need to read on
    }
    ::close(fd);
    return true;
}

// Moves the values and sub-keys of one key into another, then deletes the source when it is empty.
void moveTree(HKEY root, const std::u16string& source, const std::u16string& destination)
{
    RegistryKey from;
    // A missing source is the normal case once the move has been done.
    if (from.open(root, source, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
        return;
    RegistryKey to;
    // Without a destination the former key is kept as it is.
    if (to.create(root, destination, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
        return;
    // One pass over the names as they are now: a value that cannot be deleted is left behind once
    // and never taken again.
    for (const std::u16string& name : from.valueNames()) {
        // The value is deleted from the source only after its copy was written, so a failure at
        // either step leaves it in the former key.
        win::DWORD type = 0;
        std::vector<std::uint8_t> data;
        if (from.readValue(name, type, data) != win::ERROR_SUCCESS)
            continue;
        if (to.writeValue(name, type, data) != win::ERROR_SUCCESS)
            continue;
        (void)from.deleteValue(name);
    }
    // Each recursive call deletes its own source key when that became empty, which is what lets
    // the check below find no sub-keys.
    for (const std::u16string& sub : from.subKeyNames())
        moveTree(root, source + u"\\" + sub, destination + u"\\" + sub);
    // The names are read afresh, so whatever could not be moved keeps its key, and thereby every
    // key above it.
    const bool empty = from.valueNames().empty() && from.subKeyNames().empty();
    from.close();
    if (empty)
        (void)win::RegDeleteKeyW(root, source.c_str());
}

// Returns the plain Windows error, without the conversion that export and import apply. moveTree
// reports nothing, so the result speaks only of the former company key: when that is already gone,
// the error from opening it is returned.
std::uint32_t migrate(HKEY root)
{
    moveTree(root, std::u16string(reg::kFormerClient), std::u16string(reg::kClient));
    win::HKEY parent = nullptr;
    const std::u16string parentName(reg::kFormerCompany);
    if (const win::LSTATUS st = win::RegOpenKeyExW(root, parentName.c_str(), 0, reg::kRead, &parent);
        st != win::ERROR_SUCCESS)
        return static_cast<std::uint32_t>(st);
    win::DWORD subKeys = 0;
    const win::LSTATUS info = win::RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    const win::LSTATUS closed = win::RegCloseKey(parent);
    if (info != win::ERROR_SUCCESS)
        return static_cast<std::uint32_t>(info);
    // Something else still lives below the company key, so it is kept and 0 is the usual answer.
    if (subKeys != 0)
        return static_cast<std::uint32_t>(closed);
    return static_cast<std::uint32_t>(win::RegDeleteKeyW(root, parentName.c_str()));
}

std::optional<fs::path> settingsFilePath(std::uint32_t& status)
{
    // One unit more than the capacity passed on, and zeroed, so the text is terminated even if all
    // 260 units are filled.
    char16_t folder[261] = {};
    status = tokenCalls().getDefaultPathToTokenStore(folder, 260, 0);
    if (status != 0)
        return std::nullopt;
    // An empty folder would otherwise yield the relative path "tokenstore.usr", in whatever
    // directory the process runs.
    const auto narrow = platform::toUtf8(folder);
    if (!narrow || narrow->empty()) {
        status = code::NotFound;
        return std::nullopt;
    }
    return fs::path(*narrow) / "tokenstore.usr";
}

} // namespace

// A settings key that cannot be opened is exported as an empty list, not reported as an error;
// importing such a file clears the settings.
std::uint32_t exportSettings(const fs::path& file)
{
    startupLog(false, u"ZxpFEApi_ExportHKCUSettings() Entered.\n");
    std::vector<Entry> entries;
    {
        RegistryKey key;
        if (key.open(win::HKEY_CURRENT_USER, reg::kClient, reg::kRead) == win::ERROR_SUCCESS)
            collect(key, u"", entries);
    }
    const std::vector<std::uint8_t> bytes = settingsfile::serialize(entries);
    const char* step = "";
    std::uint32_t result = code::Ok;
    if (const win::LSTATUS st = writeFileAtomically(file, bytes, step); st != win::ERROR_SUCCESS) {
        // Compared as text, since == on two char pointers would compare addresses.
        if (std::string_view(step) == "create")
            startupLogf(false, u"ExportRegistryToBinaryFile failed to create file. %d (0x%08X)\n", st, st);
        else
            startupLogf(false, u"ExportRegistryToBinaryFile failed to write to file. %d (0x%08X)\n", st, st);
        result = fromWindowsError(st);
    }
    startupLogf(false, u"ZxpFEApi_ExportHKCUSettings() returning 0x%08X.\n", result);
    return result;
}

std::uint32_t importSettings(const fs::path& file)
{
    startupLog(false, u"ZxpFEApi_ImportHKCUSettings() Entered.\n");
    const std::u16string shown = platform::toUtf16Lossy(file.string());
    startupLogf(false, u"ImportRegistryFromBinaryFile importing \"%s\"\n", shown.c_str());
    std::uint32_t result = code::Ok;
    std::vector<std::uint8_t> bytes;
    win::LSTATUS error = win::ERROR_SUCCESS;
    // The file is read and checked whole before anything changes: a missing, damaged or cut file leaves
    // the user's settings as they are.
    if (!readWholeFile(file, bytes, error)) {
        startupLogf(false, u"ImportRegistryFromBinaryFile failed to open file. %d (0x%08X)\n", error, error);
        result = fromWindowsError(error);
    } else if (settingsfile::ParseResult parsed = settingsfile::parse(bytes);
               parsed.error != settingsfile::ParseError::None) {
        startupLogf(false, u"ImportRegistryFromBinaryFile found a damaged file (%d); settings kept.\n",
                    static_cast<int>(parsed.error));
        result = fromWindowsError(win::ERROR_INVALID_DATA);
    } else {
        (void)win::RegDeleteTreeW(win::HKEY_CURRENT_USER, std::u16string(reg::kClient).c_str());
        // The old tree has been deleted by now. A value that cannot be stored is skipped and the
        // result stays Ok, so 0 says that the file was sound, not that every value was written.
        for (const Entry& e : parsed.entries) {
            if (!settingsfile::isAcceptablePath(e.path) || e.name.find(u'\0') != std::u16string::npos) {
                startupLog(false, u"ImportRegistryFromBinaryFile skipped a value with an unusable path.\n");
                continue;
            }
            const std::u16string keyPath =
                e.path.empty() ? std::u16string(reg::kClient) : std::u16string(reg::kClient) + u"\\" + e.path;
            RegistryKey key;
            if (key.create(win::HKEY_CURRENT_USER, keyPath, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
                continue;
            (void)key.writeValue(e.name, e.type, e.data);
        }
    }
    startupLogf(false, u"ImportRegistryFromBinaryFile returning 0x%08X\n", result);
    return result;
}

} // namespace zxp::feapi

using namespace zxp::feapi;

extern "C" {

std::uint32_t ZxpFEApi_ExportHKCUSettings(void)
{
    if (const std::uint32_t keep = keepSettingsWithTokenStore(); keep != code::Ok)
        return keep;
    std::uint32_t status = 0;
    const auto file = settingsFilePath(status);
    if (!file)
        return status;
    return exportSettings(*file);
}

std::uint32_t ZxpFEApi_ImportHKCUSettings(void)
{
    if (const std::uint32_t keep = keepSettingsWithTokenStore(); keep != code::Ok)
        return keep;
    std::uint32_t status = 0;
    const auto file = settingsFilePath(status);
    if (!file)
        return status;
    const std::uint32_t result = importSettings(*file);
    startupLogf(false, u"ZxpFEApi_ImportHKCUSettings() returning 0x%08X.\n", result);
    // The outcome of the import goes only to the log: a missing or damaged file also gives 0 here,
    // unlike the export, which returns its result.
    return 0;
}

std::uint32_t ZxpFEApi_MigrateHKCURegistrySettings(void)
{
    return migrate(zxp::win::HKEY_CURRENT_USER);
}

std::uint32_t ZxpFEApi_MigrateHKLMRegistrySettings(void)
{
    return migrate(zxp::win::HKEY_LOCAL_MACHINE);
}

} // extern "C"
