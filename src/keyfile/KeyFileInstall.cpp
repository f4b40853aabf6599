/*
 * Checks an install file against an address and puts its body in place as the key-file. check()
 * judges the bytes in memory without touching the disk; installBody() then makes the change. It
 * sets the auto-login registry values aside, writes and verifies a new file beside the target,
 * moves any old file to a backup name and renames the new one in. The old file and the saved
 * values are kept until the last rename has succeeded, since the failure branch needs them to go
 * back.
 */
#include "keyfile/KeyFileInstall.h"

#include "base/ByteOrder.h"
#include "clients/zxpapi/zxpapi.h"
#include "formats/disk/Hash.h"
#include "keyfile/KeyFileSetup.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"

#include <QString>

#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::keyfile {

namespace {

constexpr std::uint32_t kMagic = 0x46435456; // "VTCF"
// Must stay above kSetupStateOffset: isKeyFileHead relies on this length test to make the read of
// byte 38 valid.
constexpr std::size_t kHeadMinimum = 112;
constexpr std::size_t kSetupStateOffset = 38;
constexpr std::u16string_view kSoftwareKey = u"Software\\Zentrox\\Client\\Software";
constexpr std::u16string_view kAutoLoginValues[] = {u"wlcblb_opt", u"wlcblob"};
constexpr std::chrono::milliseconds kSettle{1000};

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes)
{
    std::array<std::uint8_t, 20> d{};
    disk::Sha1Hash h;
    h.CalculateDigest(d.data(), bytes.data(), bytes.size());
    return d;
}

// Collects the differences of all 20 bytes before deciding, so the time taken does not depend on
// where the first difference lies.
bool sameDigest(const std::array<std::uint8_t, 20>& a, const std::array<std::uint8_t, 20>& b)
{
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// lstat sees a link itself, even a dangling one. Errors other than ENOENT count as occupied, so a
// name that could not be examined is not taken for a free one.
bool anythingAt(const fs::path& p)
{
    struct stat st
    {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// A value of the user's software key as it was, to put back when the install fails.
struct SavedValue
{
    std::u16string name;
    bool present = false;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
};

SavedValue takeValue(std::u16string_view name)
{
    SavedValue saved{std::u16string(name)};
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kSoftwareKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
        return saved;
    // The value is deleted only after it was read, so one that cannot be read stays where it is.
    // present remains false then, and putBack writes nothing for it.
    saved.present = key.readValue(name, saved.type, saved.data) == win::ERROR_SUCCESS;
    if (saved.present)
        (void)key.deleteValue(name);
    return saved;
}

// Uses create rather than open, so the key is made again if it has gone meanwhile. The copy in
// memory is wiped whether or not the write succeeds.
void putBack(SavedValue& saved)
{
    platform::RegistryKey key;
    if (saved.present && key.create(win::HKEY_CURRENT_USER, kSoftwareKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
        (void)key.writeValue(saved.name, saved.type, saved.data);
    secureWipe(saved.data.data(), saved.data.size());
}

// The new key-file beside the target, synced; its path, or nullopt.
std::optional<fs::path> writeBeside(const fs::path& target, std::span<const std::uint8_t> body)
{
    // The file goes in the target's own folder so that the later rename stays within one file
    // system. For a target key.dat the name is .key.dat.new. plus six characters, which mkostemp
    // writes into this string in place.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".new.XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // A write may take only part of the data: if 600 of 1000 bytes go out, the next round asks for
    // 400 from offset 600. EINTR is retried; a result of 0 counts as failure, which keeps the loop
    // from spinning.
    while (ok && done < body.size()) {
        const ssize_t w = ::write(fd, body.data() + done, body.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok)
            done += static_cast<std::size_t>(w);
    }
    ok = ok && ::fsync(fd) == 0;
    // What reached the disk is read back and checked, not what we meant to write.
    std::vector<std::uint8_t> back(body.size());
    ok = ok && ::pread(fd, back.data(), back.size(), 0) == static_cast<ssize_t>(back.size());
    // check() does not look at the head, so this is where a body without a valid one is refused,
    // an empty body included.
    ok = ok && sameDigest(sha1(back), sha1(body)) && isKeyFileHead(back);
    // close stands on the left so that it runs even when an earlier step failed, and its own error
    // also counts as failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return std::nullopt;
    }
    return fs::path(tmpl);
}

} // namespace

bool isKeyFileHead(std::span<const std::uint8_t> bytes)
{
    // Only the low two bits of byte 38 matter: 0x05 passes because 0x05 & 0x03 is 1, while 0x04
    // gives 0 and is refused.
    return bytes.size() >= kHeadMinimum && loadLe32(bytes.data()) == kMagic && (bytes[kSetupStateOffset] & 0x03) != 0;
}

namespace install {

// Only extracts the fields; check() judges them. The one length test covers all the copies as long
// as every field lies within kHeaderSize.
std::optional<Header> readHeader(std::span<const std::uint8_t> file)
{
    if (file.size() < kHeaderSize)
        return std::nullopt;
    Header h;
    h.fileSize = loadLe32(file.data() + kSizeOffset);
    std::copy_n(file.data() + kAddressDigestOffset, 20, h.addressDigest.begin());
    std::copy_n(file.data() + kBodyDigestOffset, 20, h.bodyDigest.begin());
    return h;
}

std::array<std::uint8_t, 20> addressDigest(std::u16string_view address)
{
    const QByteArray lower =
        QString::fromUtf16(address.data(), static_cast<qsizetype>(address.size())).toLower().toUtf8();
    return sha1({reinterpret_cast<const std::uint8_t*>(lower.constData()), static_cast<std::size_t>(lower.size())});
}

Check check(std::span<const std::uint8_t> file, std::u16string_view address)
{
    // Comes before any look at the file, which lets install() test an address with an empty one.
    // "a@b" has three characters and is refused; "a@bc" passes.
    if (address.find(u'@') == std::u16string_view::npos || address.size() < 4)
        return Check::InvalidAddress;
    const std::optional<Header> header = readHeader(file);
    if (!header)
        return Check::Corrupt;
    if (!sameDigest(addressDigest(address), header->addressDigest))
        return Check::WrongAddress;
    // The size field must be the file's own: a smaller one would cut the body, a larger one read past it.
    if (header->fileSize != file.size())
        return Check::Corrupt;
    return sameDigest(sha1(body(file)), header->bodyDigest) ? Check::Ok : Check::Corrupt;
}

// Counts up from 2 until a name is free: with "tokenstore backup.dat" and "tokenstore backup
// (2).dat" present, the result ends in "(3).dat".
fs::path freeBackupName(const fs::path& folder)
{
    fs::path candidate = folder / "tokenstore backup.dat";
    for (int n = 2; anythingAt(candidate); ++n)
        candidate = folder / ("tokenstore backup (" + std::to_string(n) + ").dat");
    return candidate;
}

Outcome installBody(std::span<const std::uint8_t> body, const fs::path& target, const Seams& seams)
{
    Outcome outcome;
    // Lets the caller force a step to fail; an empty seams.fail forces nothing.
    const auto fails = [&](Step s) { return seams.fail && seams.fail(s); };
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Returns before the registry is touched, so there is nothing to put back yet.
    if (ec)
        return outcome;

    (void)Zxp_DisableKeyFileTokenW(nullptr);
    std::vector<SavedValue> saved;
    for (std::u16string_view name : kAutoLoginValues)
        saved.push_back(takeValue(name));
    seams.pause(kSettle);

    std::optional<fs::path> fresh = fails(Step::WriteNew) ? std::nullopt : writeBeside(target, body);
    bool ok = fresh.has_value();
    if (ok && anythingAt(target)) {
        const fs::path backup = freeBackupName(target.parent_path());
        ok = !fails(Step::MoveOldAside) && !renameNoReplace(target, backup);
        // Recorded only once the move has succeeded, because the failure branch takes a set backup
        // to mean the old file must be moved back.
        if (ok)
            outcome.backup = backup;
    }
    if (ok)
        ok = !fails(Step::PutNewInPlace) && !renameNoReplace(*fresh, target);

    if (ok) {
        outcome.installed = true;
        for (SavedValue& v : saved)
            secureWipe(v.data.data(), v.data.size());
        platform::RegistryKey key;
        if (key.open(win::HKEY_CURRENT_USER, kSoftwareKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            (void)key.deleteValue(u"PathToTokenStore");
    } else {
        // Everything as it was: the old key-file back in its place, the values back.
        if (fresh)
            ::unlink(fresh->c_str());
        // backup is cleared only if the old file is back at the target. If that rename fails too,
        // the outcome still tells the caller where the old key-file lies.
        if (outcome.backup && !renameNoReplace(*outcome.backup, target))
            outcome.backup.reset();
        for (SavedValue& v : saved)
            putBack(v);
    }
    (void)Zxp_EnableKeyFileTokenW(nullptr);
    seams.pause(kSettle);
    return outcome;
}

} // namespace install
} // namespace zxp::keyfile
