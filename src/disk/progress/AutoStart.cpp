/*
 * Runs the unattended start as one gated sequence: an AutoEncrypt value of 1, a SafeStart result
 * of 2, a keyboard map file and three disk parameters must be in place before the service is asked
 * to convert. The registry is read directly, while writes, the keyboard work and the start go
 * through AutoStartCalls. One status passes from step to step; the first nonzero value stops the
 * rest and is sent on as AutoFDE. Once AutoEncrypt could be read, the run ends by sending it back
 * as 0.
 */
#include "disk/progress/AutoStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/AppData.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::epic {

namespace {

using common::DiagLogFile;

// Filled in place by readParameters, so after a false return some fields may hold registry values
// and others these defaults; use them only after true.
struct AutoParameters
{
    std::uint32_t disk = 0xFFFFFFFF;
    std::uint32_t mask = 0;
    std::uint32_t type = 0;
};

bool readParameters(DiagLogFile& log, AutoParameters& p)
{
    log.WriteLine(u"Getting FDE Auto Start Parameters\n");
    platform::RegistryKey key;
    const win::LSTATUS st = key.open(win::HKEY_LOCAL_MACHINE, kClientKey);
    if (st != win::ERROR_SUCCESS) {
        log.Printf(u"Failed to open Reg Key : %u\n", static_cast<unsigned>(st));
        return false;
    }
    const struct
    {
        const char16_t* name;
        const char16_t* found;
        std::uint32_t* out;
    } values[] = {{u"FDEDisk", u"Found FDEDisk\n", &p.disk},
                  {u"FDEPart", u"Found FDEPart\n", &p.mask},
                  {u"FDEType", u"Found FDEType\n", &p.type}};
    for (const auto& v : values) {
        // Each of the three values is required. The first one that can't be read ends the loop,
        // and the last Found line in the log shows how far it got.
        const auto value = key.readDword(v.name);
        if (!value)
            return false;
        *v.out = *value;
        log.WriteLine(v.found);
    }
    return true;
}

// A keyboard file made with mkstemp, removed when the attempt ends: the map it held is installed
// by then, and nothing else should find it.
class TempKeyboardFile
{
public:
    // The path is empty unless create succeeded, so a failed attempt removes nothing.
    ~TempKeyboardFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    std::uint32_t create(const std::filesystem::path& folder)
    {
        // mkstemp replaces the six X characters in this buffer with the name it made, so the
        // string must be writable and is kept afterwards as the path.
        std::string pattern = (folder / "ZXPXXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return static_cast<std::uint32_t>(errno) | kCustomerBit;
        ::close(fd);
        m_path = pattern;
        return 0;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Returns 0 with ntPath set, or a nonzero status with ntPath untouched. The caller owns the file
// object because the map must still exist when it is installed, after this function has returned.
std::uint32_t makeLoaderKeyboardMap(AutoStartCalls& calls, DiagLogFile& log, const AutoStartOptions& options,
                                    TempKeyboardFile& file, std::u16string& ntPath)
{
    log.WriteLine(u"Settings Keyboards\n");
    std::uint32_t klid = kUsKlid;
    if (const std::uint32_t current = calls.currentLoaderKlid(); current != 0)
        klid = current;
    log.Printf(u"Intended Keyboard : %08X\n", klid);
    log.Printf(u"HKL for Default : %08X\n", klid);
    log.WriteLine(u"Generating Temp Map file\n");
    std::error_code ec;
    // With the error code overload a missing temporary folder is reported through ec, not thrown;
    // ec stays clear when the option names the folder.
    const std::filesystem::path folder =
        options.tempFolder.empty() ? std::filesystem::temp_directory_path(ec) : options.tempFolder;
    std::uint32_t status = 0;
    if (folder.empty() || ec) {
        status = static_cast<std::uint32_t>(ec ? ec.value() : ENOENT) | kCustomerBit;
        log.WriteLine(u"Failed to get Temp path!\n");
    } else if ((status = file.create(folder)) != 0) {
        log.WriteLine(u"Failed to get Temp file name!\n");
    } else {
        const std::u16string path = platform::toUtf16Lossy(file.path());
        log.Printf(u"Temp File : %s\n", path.c_str());
        status = calls.makeKeyboardFile(path, klid, 1);
        if (status != 0) {
            log.Printf(u"Failed to make Keyboard File : 0x%08X\n", status);
        } else {
            log.Printf(u"Added Keyboard %08X to Map\n", klid);
            // A US layout is already in the file from the first call; any other layout gets US
            // added to the same file.
            if (klid != kUsKlid) {
                log.WriteLine(u"Added US basic keyboard to Map\n");
                status = calls.makeKeyboardFile(path, kUsKlid, 0);
            }
        }
        if (status == 0)
            ntPath = u"\\??\\" + path;
    }
    if (status != 0)
        log.Printf(u"Setting Keyboards failed : 0x%08X\n", status);
    else
        log.Printf(u"Setting Keyboards succeeded, Path : %s\n", ntPath.c_str());
    return status;
}

} // namespace

bool automaticEncryptionStart(AutoStartCalls& calls, const AutoStartOptions& options)
{
    std::optional<std::uint32_t> autoEncrypt;
    {
        platform::RegistryKey key;
        if (key.open(win::HKEY_LOCAL_MACHINE, kClientKey) == win::ERROR_SUCCESS)
            autoEncrypt = key.readDword(u"AutoEncrypt");
    }
    // A missing value means nothing was asked for, so this returns before any adjustment; a value
    // other than 1 still reaches the reset at the end.
    if (!autoEncrypt)
        return false;
    bool started = false;
    if (*autoEncrypt == 1) {
        DiagLogFile log(options.logOptions);
        std::filesystem::path folder = options.logFolder;
        if (!folder.empty() || common::commonAppDataFolder(folder))
            log.Open(platform::toUtf16Lossy((folder / "fdestart.log").string()).c_str());
        log.WriteLine(u"Beginning check for Auto Start FDE\n");
        platform::RegistryKey driver;
        const win::LSTATUS opened = driver.open(win::HKEY_LOCAL_MACHINE, kDriverParametersKey);
        if (opened != win::ERROR_SUCCESS) {
            log.Printf(u"Failed to open ZXPFDE Parameters key (%u)\n", static_cast<unsigned>(opened));
        } else {
            std::uint32_t status = 0;
            win::DWORD type = 0;
            std::vector<std::uint8_t> data;
            win::LSTATUS read = driver.readValue(u"SafeStart", type, data);
            // The size check also keeps data[3] below within range.
            if (read == win::ERROR_SUCCESS && data.size() != 4)
                read = win::ERROR_INVALID_DATA;
            // The value is read low byte first: 02 00 00 00 gives 2. The top byte is widened
            // before its shift so that it can't run into the sign bit of an int.
            const std::uint32_t safeStart =
                read == win::ERROR_SUCCESS ? data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24 : 0;
            if (read != win::ERROR_SUCCESS) {
                log.Printf(u"Fail to find SafeStart result (%u)\n", static_cast<unsigned>(read));
                status = static_cast<std::uint32_t>(read) | kCustomerBit;
            } else if (safeStart != 2) {
                log.Printf(u"Safe Start was not successful! (Result = %u)\n", safeStart);
                status = kSafeStartFailed;
            } else {
                // keyboardUninitialize must follow on each path from here, which is why the steps
                // below nest and none returns early.
                calls.keyboardInitialize();
                log.Printf(u"ZXPUKILS_Initialize : %s\n", u"TRUE");
                TempKeyboardFile keyboardFile;
                std::u16string mapPath;
                AutoParameters p;
                status = makeLoaderKeyboardMap(calls, log, options, keyboardFile, mapPath);
                if (status != 0) {
                    log.Printf(u"Failed to create Keyboard map file : 0x%08X\n", status);
                } else {
                    log.WriteLine(u"Generated keyboard map\n");
                    if (!readParameters(log, p)) {
                        log.WriteLine(u"Not encrypting, no parameters were obtained\n");
                        // Nothing started: the outcome must not read as a success.
                        status = win::ERROR_FILE_NOT_FOUND | kCustomerBit;
                    } else {
                        log.Printf(u"Disk : %u, PartMask : %08X, GPT %s\n", p.disk, p.mask,
                                   p.type != 0 ? u"Yes" : u"No");
                        log.WriteLine(u"Calling Start\n");
                        status = calls.startAutoEncryption(p.disk, p.mask, p.type != 0 ? 6 : 1);
                        if (status != 0) {
                            log.Printf(u"Start failed : 0x%08X\n", status);
                        } else {
                            log.WriteLine(u"Start was successful\n");
                            calls.updateBootLanguage(log);
                            // Installed only after a successful start, and while keyboardFile
                            // still exists. Its result is only logged, so a failed install still
                            // counts as started.
                            log.Printf(u"Install Keyboard Map : 0x%08X\n", calls.installKeyboardMap(mapPath));
                            started = true;
                        }
                    }
                }
                calls.keyboardUninitialize();
            }
            calls.makeAdjustment(u"AutoFDE", status);
        }
        log.Close();
    }
    calls.makeAdjustment(u"AutoEncrypt", 0);
    return started;
}

} // namespace zxp::epic
