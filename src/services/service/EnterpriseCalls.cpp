// The enterprise client's calls: what a user's client may have the service do for the server it
// talks to, each on the service's own reading of the machine's state, never on the caller's word.
#include "base/ByteOrder.h"
#include "clients/service/ServiceProtocol.h"
#include "common/EspFinder.h"
#include "enterprise/client/protocol/RegistryCommand.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/Folders.h"
#include "platform/registry/Hive.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/UniqueFd.h"
#include "services/service/Adjustments.h"
#include "services/service/FdeQueries.h"
#include "services/service/PreBootLanguage.h"
#include "services/service/Service.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zxp::service {

namespace {

constexpr char16_t kCentralCtrl[] = u"Software\\Zentrox\\Client\\CentralCtrl";
constexpr char16_t kDriverParameters[] = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";
constexpr std::uint32_t kUpdateEsCommand = 21;
constexpr std::uint32_t kRegistryCommand = 38;
constexpr std::size_t kMaxPendingRegistry = 32;
constexpr std::uint32_t kNothingToApply = 0xC00B0031;

std::uint64_t storedQword(std::u16string_view name)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrl) != win::ERROR_SUCCESS)
        return 0;
    return key.readQword(name).value_or(0);
}

} // namespace

std::uint64_t Service::fileTimeNow() const
{
    return m_options.fileTime ? m_options.fileTime() : platform::registry::fileTimeNow();
}

std::uint32_t Service::setAdminTimeStamp(const Caller& caller, std::uint64_t deadline, std::uint64_t warning)
{
    const std::u16string key(kCentralCtrl);
    if (!caller.privileged) {
        // The user's client renews the limits after each good contact. It may move a set deadline
        // later, never earlier and never away: the kill switch is the administrator's.
        const std::uint64_t current = storedQword(u"CommsTimeout");
        if (current == 0 && deadline == 0 && storedQword(u"CommsTimeoutWarn") == warning)
            return 0;
        if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators) || current == 0 || deadline < current) {
            std::fprintf(stderr, "zxpsrv: refused contact limits from uid %u (pid %d)\n",
                         static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
            return kAccessDenied;
        }
    }
    std::uint32_t st = applyAdjustment({key, u"CommsTimeout", kAdjustQword, deadline, {}}, true);
    if (st == 0)
        st = applyAdjustment({key, u"CommsTimeoutWarn", kAdjustQword, warning, {}}, true);
    return st;
}

std::uint32_t Service::serviceCloudSync(const Caller& caller)
{
    if (!machineManaged() || !admits(caller, fde::RelayedCaller::ConsoleOrAdministrators))
        return kAccessDenied;
    const auto file = platform::placePath(platform::Place::MachineState) / "Zentrox+" / "last-contact";
    (void)zxp::makeFolders(file.parent_path(), 0755);
    const std::string text = std::to_string(fileTimeNow()) + "\n";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return zxp::replaceFileAtomically(file, bytes) ? codes::service::DriverRequestFailed : 0;
}

std::uint32_t Service::resetSafeStart(const Caller& caller)
{
    if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators))
        return kAccessDenied;
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kDriverParameters, win::KEY_READ | win::KEY_SET_VALUE) != win::ERROR_SUCCESS)
        return 0; // no Safe Start state at all
    const std::uint32_t value = key.readDword(u"SafeStart").value_or(0);
    // A Safe Start prepared and waiting for its restart stays.
    if (value == 0 || value == 1)
        return 0;
    return key.writeDword(u"SafeStart", 0) == win::ERROR_SUCCESS ? 0 : codes::service::DriverRequestFailed;
}

std::uint32_t Service::resumeAction(const Caller& caller, std::uint32_t disk, std::uint32_t mode)
{
    if (mode != 0 && mode != 3)
        return fde::kResultOutOfRange;
    // Like the resume of a paused conversion: the console user's, which neither starts nor
    // reverses anything.
    if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators))
        return kAccessDenied;
    return mode == 0 ? fdeResume(*m_fde, disk) : fdeResumeNew(*m_fde, disk, mode);
}

std::uint32_t Service::disableFullDisk(const Caller& caller, std::uint32_t mode)
{
    if ((mode & ~7u) != 0)
        return fde::kResultOutOfRange;
    if (!caller.privileged) {
        // The contact time-out's kill switch runs in the user's client; the service acts on it only
        // when its own copy of the deadline says so.
        const std::uint64_t deadline = storedQword(u"CommsTimeout");
        if (!admits(caller, fde::RelayedCaller::ConsoleOrAdministrators) || deadline == 0 ||
            static_cast<std::int64_t>(fileTimeNow()) < static_cast<std::int64_t>(deadline)) {
            std::fprintf(stderr, "zxpsrv: refused to disable full-disk logins for uid %u (pid %d)\n",
                         static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
            return kAccessDenied;
        }
    }
    std::fprintf(stderr, "zxpsrv: disabling full-disk logins (mode %u) for uid %u\n", mode,
                 static_cast<unsigned>(caller.uid));
    const std::uint32_t st = fdeRemoveAllUsers(*m_fde, mode & ~2u);
    std::fprintf(stderr, "zxpsrv: full-disk logins disabled: %08X\n", st);
    return st;
}

std::uint32_t Service::copyRecoveryFileToEsp(const Caller& caller, std::string_view name)
{
    constexpr std::uint32_t kNotCopied = 0xC00B0001;
    if (name != "fdeconvert.txt")
        return 0xC00B000C;
    if (!machineManaged() || !admits(caller, fde::RelayedCaller::ConsoleOrAdministrators))
        return kAccessDenied;
    // Only the file this service stored goes to the partition, never bytes a caller hands over.
    const auto stored = platform::placePath(platform::Place::MachineState) / "Zentrox+" / "fdeconvert.txt";
    platform::UniqueFd fd(::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::uint8_t> text(kMaxRecoveryFile + 1);
    const ssize_t got = fd.valid() ? ::read(fd.get(), text.data(), text.size()) : -1;
    if (got <= 0 || static_cast<std::size_t>(got) > kMaxRecoveryFile)
        return kNotCopied;
    text.resize(static_cast<std::size_t>(got));
    const auto esp = common::findEsp(m_options.espFolder, common::systemEspSource());
    if (!esp) {
        std::fprintf(stderr, "zxpsrv: no EFI system partition for the recovery data file\n");
        return kNotCopied;
    }
    const EspProtection protection = m_options.espProtection ? *m_options.espProtection : folderFilterEspProtection();
    return writeEfiZentroxFile(esp->mountPoint, "fdeconvert.txt", text, protection, 0600) == 0 ? 0 : kNotCopied;
}

void Service::keepRegistryCommand(std::string_view messageId, std::span<const std::uint8_t> region)
{
    // Region: message id (36), update type, then the command block (code at 13, parameter length
    // at 21, parameters at 29), every length checked against what was decrypted.
    constexpr std::size_t kBlock = 40;
    if (region.size() < kBlock + 29 || loadLe32(region.data() + 36) != kUpdateEsCommand ||
        loadLe32(region.data() + kBlock + 13) != kRegistryCommand)
        return;
    const std::uint64_t length = loadLe32(region.data() + kBlock + 21);
    if (kBlock + 29 + length > region.size())
        return;
    std::lock_guard guard(m_registryLock);
    if (m_appliedRegistry.count(messageId) != 0)
        return;
    if (m_pendingRegistry.size() >= kMaxPendingRegistry)
        m_pendingRegistry.erase(m_pendingRegistry.begin());
    const auto* params = region.data() + kBlock + 29;
    m_pendingRegistry[std::string(messageId)].assign(params, params + length);
}

std::uint32_t Service::applyRegistryCommand(const Caller& caller, std::string_view messageId)
{
    if (!machineManaged() || !admits(caller, fde::RelayedCaller::ConsoleOrAdministrators))
        return kAccessDenied;
    std::vector<std::uint8_t> text;
    {
        std::lock_guard guard(m_registryLock);
        const auto it = m_pendingRegistry.find(messageId);
        if (it == m_pendingRegistry.end())
            return kNothingToApply;
        text = std::move(it->second);
        m_pendingRegistry.erase(it);
        m_appliedRegistry.emplace(messageId);
    }
    std::uint32_t failed = 0;
    // Only the machine's values: the user's own were the client's to write.
    const std::uint32_t parsed = enterprise::ProcessRegistryChange(
        text, [&failed](const enterprise::RegistryParseState& state) -> std::uint32_t {
            if (state.root != enterprise::RegistryRoot::LocalMachine)
                return 0;
            return enterprise::ApplyRegistryValue(state, [&failed](const enterprise::MachineRegistryValue& value) {
                const std::uint32_t st =
                    applyAdjustment({value.subKey, value.name, value.type, value.number, value.data}, true);
                std::fprintf(stderr, "zxpsrv: registry command value written: %08X\n", st);
                if (st != 0 && failed == 0)
                    failed = st;
            });
        });
    return parsed != 0 ? parsed : failed;
}

} // namespace zxp::service
