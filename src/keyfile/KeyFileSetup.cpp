#include "keyfile/KeyFileSetup.h"

#include "base/ByteOrder.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "keyfile/RegStrings.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace zxp::keyfile {

namespace rec = service::tokenrecords;

namespace {

constexpr std::chrono::milliseconds kSettle{1000};
// A path longer than the system allows is refused by the calls that use it, never cut here.
constexpr std::uint32_t kPathCapacity = 4096;

std::string utf8(std::u16string_view text)
{
    return platform::toUtf8(text).value_or(platform::toUtf8Lossy(text));
}

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

void syncFolder(const fs::path& folder)
{
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

} // namespace

SetupSeams SetupSeams::system()
{
    SetupSeams s;
    s.waitForServiceStart = [] { return ZXPCOMM_WaitForServiceStart(); };
    s.isServiceRunning = [] { return ZXPCOMM_IsServiceRunning(); };
    s.bindUser = [] {
        // The service takes the caller from the socket; the account passed is for its records.
        const std::uint32_t uid = ::getuid();
        return ZXPCOMM_InitDLL(&uid);
    };
    s.runKeyFileBackup = [] { (void)ZxpFEApi_RunKeyFileBackup(); };
    s.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.now = [] { return std::time(nullptr); };
    return s;
}

std::string backupPrefix(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "BACKUP_%d-%m-%Y %H-%M-%S_", &local);
    return text;
}

fs::path backupPathFor(const fs::path& keyFile, std::time_t when)
{
    return keyFile.parent_path() / (backupPrefix(when) + keyFile.filename().string());
}

std::error_code renameNoReplace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return lastError();
    syncFolder(to.parent_path());
    return {};
}

std::error_code renameReplace(const fs::path& from, const fs::path& to)
{
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
        return lastError();
    syncFolder(to.parent_path());
    return {};
}

KeyFileSetup::KeyFileSetup(SetupSeams seams) : m_seams(std::move(seams)) {}

KeyFileSetup::~KeyFileSetup() = default;

bool KeyFileSetup::enumerate()
{
    std::uint32_t serial = 0;
    for (std::uint32_t st = Zxp_FindFirstToken(&serial); st == 0; st = Zxp_FindNextToken(&serial)) {
        if ((serial & rec::kKeyFileSerialBit) == 0)
            continue;
        std::uint64_t context = 0;
        if (Internal_Zxp_GetContextForSerial(serial, &context) != 0)
            continue;
        m_serial = serial;
        m_context = context;
        m_info.fill(0);
        (void)ZXPCOMM_TOKEN_GetTokenInfoEx(context, m_info.data());
        m_existing = m_info[rec::info::kSetupState] == rec::info::kSetUp;
        return true;
    }
    return false;
}

bool KeyFileSetup::findKeyFileToken()
{
    if (enumerate())
        return true;
    // A new user has no key-file yet: the one found at the key-file's place, else a blank one.
    if (Zxp_EnableKeyFileTokenW(nullptr) == 0 && enumerate())
        return true;
    (void)Zxp_CreateBlankKeyFileToken();
    return enumerate();
}

std::string KeyFileSetup::tokenName() const
{
    return std::string(rec::getName(m_info.data() + rec::info::kName));
}

bool KeyFileSetup::proveOldPassword(std::span<const std::uint8_t, 20> digest)
{
    if (ZXPCOMM_TOKEN_Logon(m_context, 1, 0, digest.data()) != 0)
        return false;
    (void)ZXPCOMM_TOKEN_Logoff(m_context, 0);
    return true;
}

KeyFileSetup::MoveResult KeyFileSetup::moveOldKeyFileAside()
{
    if (!m_keyFile) {
        std::vector<char16_t> buffer(kPathCapacity, u'\0');
        if (ZXPCOMM_SOFT_QueryToken(buffer.data(), kPathCapacity) != 0)
            return MoveResult::NoPath;
        const std::u16string_view text(buffer.data(), platform::boundedLength(buffer.data(), buffer.size()));
        const std::optional<std::string> path = platform::toUtf8(text);
        if (!path || path->empty())
            return MoveResult::NoPath;
        m_keyFile = fs::path(*path);
    }
    if (!m_detached) {
        if (Zxp_DisableKeyFileTokenW(nullptr) != 0)
            return MoveResult::NotDetached;
        m_detached = true;
        m_seams.pause(kSettle);
    }
    const fs::path backup = backupPathFor(*m_keyFile, m_seams.now());
    if (renameNoReplace(*m_keyFile, backup))
        return MoveResult::MoveFailed;
    m_backup = backup;
    (void)Zxp_EnableKeyFileTokenW(nullptr);
    m_detached = false;
    m_seams.pause(kSettle);
    // The configuration needs a key-file to set up: a blank one where the old one was.
    if (Zxp_CreateBlankKeyFileToken() != 0 || !enumerate() || m_existing) {
        restoreOldKeyFile();
        return MoveResult::NotDetached;
    }
    return MoveResult::Moved;
}

void KeyFileSetup::abandonMove()
{
    if (m_detached) {
        (void)Zxp_EnableKeyFileTokenW(nullptr);
        m_detached = false;
    }
}

void KeyFileSetup::restoreOldKeyFile()
{
    abandonMove();
    if (!m_backup || !m_keyFile)
        return;
    (void)Zxp_DisableKeyFileTokenW(nullptr);
    m_seams.pause(kSettle);
    if (!renameReplace(*m_backup, *m_keyFile))
        m_backup.reset();
    (void)Zxp_EnableKeyFileTokenW(nullptr);
    (void)enumerate();
}

std::uint32_t KeyFileSetup::configure(WizardState& state, const std::function<void(std::uint32_t)>& line,
                                      const std::function<void(std::uint32_t, std::uint32_t)>& box)
{
    if (state.passwordDigest.size() != rec::kDigestSize)
        return 0xC0010002;
    line(regstr::Configuring);
    {
        auto record = rec::makeConfig(
            std::span<const std::uint8_t, rec::kDigestSize>(state.passwordDigest.data(), rec::kDigestSize),
            utf8(state.keyFileName));
        const std::uint32_t st = ZXPCOMM_TOKEN_ConfigureToken(m_context, record.data());
        secureWipe(record.data(), record.size());
        if (st != 0) {
            box(regstr::ConfigureFailed, st);
            return st;
        }
    }
    line(regstr::GeneratingPair);
    const std::uint32_t pair = ZXPCOMM_TOKEN_GenerateKeyPair(m_context);
    if (pair != 0)
        box(regstr::PairFailed, pair);
    if (state.generateDefaultKey) {
        const auto request = rec::makeKeyGen(state.defaultKeyAlgorithm, utf8(state.defaultKeyName));
        if (ZXPCOMM_TOKEN_GenerateKey(m_context, request.data(), 1) == 0) {
            const std::uint8_t modify[rec::modify::kSize] = {rec::modify::kMakeLastKeyDefault, 0, 0, 0};
            (void)ZXPCOMM_TOKEN_ModifyToken(m_context, modify);
        } else {
            line(regstr::KeyFailed);
        }
    }
    line(regstr::Complete);
    if (pair == 0 && state.autoLogonRequested) {
        std::array<std::uint8_t, rec::info::kSize> info{};
        bool ok = ZXPCOMM_TOKEN_GetTokenInfoEx(m_context, info.data()) == 0;
        ok = ok &&
             ZxpFEApi_AutoLogin_Update(loadLe32(info.data() + rec::info::kSerial), state.passwordDigest.data()) == 0;
        ok = ok && ZxpFEApi_AutoLogin_Enable(1) != 0;
        if (!ok)
            box(regstr::AutoLogonFailed, 0);
    }
    state.configurationCompleted = true;
    return pair;
}

void KeyFileSetup::reattach()
{
    (void)Zxp_DisableKeyFileTokenW(nullptr);
    m_seams.pause(kSettle);
    (void)Zxp_EnableKeyFileTokenW(nullptr);
}

} // namespace zxp::keyfile
