/*
 * Command-line access to an encrypted store on a drive or disc. run parses the options, opens a
 * container or else a file-mode store into m_store, and hands the command to unlock, list, get or
 * put, which share that store. Paths go through mapped first, and get and put send their data
 * through crypt, which for a file-mode store needs the key and so a successful unlock. The exit
 * code is 0 for success, 1 for a failed command, 2 for bad usage or no password, 3 for a wrong
 * password and 4 for counters that could not be written.
 */
#include "media/reader/tool/RoamTool.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <strings.h>

#include "formats/reader/StreamCipher.h"
#include "media/reader/store/FileSysAccessVDFat32.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "media/reader/store/StoreUrl.h"
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"

namespace zxp::roam {

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kMaxPassword = 1024;

constexpr const char* kUsage =
    "usage: zxproamtool [--app-folder DIR] [--identity VENDOR:PRODUCT:SERIAL-HEX:SIZE] [--password-stdin]\n"
    "                   DRIVE-ROOT COMMAND [ARGS]\n"
    "commands:\n"
    "  counters            the wrong-password limit and the tries left\n"
    "  unlock              check the password (counts a wrong one on the medium)\n"
    "  ls [PATH]           list a folder of the store (default its top; a container needs the password)\n"
    "  get PATH FILE       copy a file out, decrypted (FILE - is standard output)\n"
    "  put FILE PATH       copy a file in, encrypted\n"
    "PATH is a path inside the store (\"Docs/a b.txt\"), or the share's URL path with %-escapes\n"
    "(\"/zxpenc/Docs/a%20b.txt\"). DRIVE-ROOT is the drive's or disc's folder: a mounted disc, or a\n"
    "copy of its files; mount a disc image first (mount -o loop,ro IMAGE FOLDER) or copy its files out\n"
    "(xorriso -osirrox on -indev IMAGE -extract / FOLDER).\n"
    "the password is the first line of standard input (--password-stdin).\n";

// Why a drive's store did not open, in words.
std::string openFailure(int opened, const std::string& root)
{
    // The error_code form doesn't throw when root can't be examined; it gives false, and the code
    // from OpenStore decides the message.
    std::error_code error;
    if (std::filesystem::is_regular_file(root, error))
        return root + " is a file, not a drive's folder: mount a disc image first (mount -o loop,ro IMAGE FOLDER) "
                      "or copy its files out (xorriso -osirrox on -indev IMAGE -extract / FOLDER)";
    switch (opened) {
    case kStoreMadeElsewhere:
        return "the store's key data was not made on this drive";
    case kStoreOutOfMemory:
        return "not enough memory to open the store";
    case kStorePartMissing:
        return "a part of the store on " + root + " is missing";
    default:
        return "no encrypted store in " + root + ": it holds neither a container (zxp.zxpvdisk) nor the key block " +
               "zxpmblk.dat beside a zxpenc folder";
    }
}

// Gives the identity from --identity for whatever path it is asked about, in place of one read
// from a device.
class FixedIdentity final : public DeviceIdentitySource
{
public:
    explicit FixedIdentity(DeviceIdentity identity) : m_identity(std::move(identity)) {}
    bool GetDeviceIdentity(const std::string&, DeviceIdentity& identity) override
    {
        identity = m_identity;
        return true;
    }

private:
    DeviceIdentity m_identity;
};

// Splits the text at its first three colons: "Vendor  :Stick:11223344:2147483648" has them at 8,
// 14 and 23, and the padding spaces stay part of the vendor. A fourth colon ends up in the size
// and is refused there.
std::optional<DeviceIdentity> parseIdentity(const std::string& text)
{
    DeviceIdentity identity;
    // npos is passed along from search to search, so testing c alone covers a missing first,
    // second or third colon.
    std::size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1),
                c = b == std::string::npos ? b : text.find(':', b + 1);
    if (c == std::string::npos)
        return std::nullopt;
    identity.vendor = text.substr(0, a);
    identity.product = text.substr(a + 1, b - a - 1);
    char* end = nullptr;
    identity.serial = static_cast<std::uint32_t>(std::strtoul(text.c_str() + b + 1, &end, 16));
    if (end != text.c_str() + c)
        return std::nullopt;
    identity.totalSize = std::strtoull(text.c_str() + c + 1, &end, 10);
    if (*end != '\0')
        return std::nullopt;
    return identity;
}

// The first line of in, without its line end; false when none could be read.
bool readPassword(std::FILE* in, SecureBuffer& password)
{
    password = SecureBuffer(kMaxPassword);
    std::size_t length = 0;
    int c = 0;
    while (length < kMaxPassword && (c = std::fgetc(in)) != EOF && c != '\n')
        password[length++] = static_cast<std::uint8_t>(c);
    if (length > 0 && password[length - 1] == '\r')
        --length;
    // A full buffer counts as too long. An empty line passes as an empty password, because c is
    // then the line feed; input that ends with nothing read is a failure.
    if (length == kMaxPassword || (length == 0 && c == EOF))
        return false;
    // unlock passes on password.size(), so the buffer must be cut to the length read, not the 1024
    // bytes set aside.
    SecureBuffer exact(password.data(), length);
    password = std::move(exact);
    return true;
}

// Carries out one command. run has to come first, since it fills m_store, which the other methods
// use without a check.
class Tool
{
public:
    Tool(std::FILE* in, std::FILE* out, std::FILE* err) : m_in(in), m_out(out), m_err(err) {}

    int run(const std::vector<std::string>& args, DeviceIdentitySource* identity);

private:
    int fail(const char* what, const std::string& detail = {})
    {
        std::fprintf(m_err, "zxproamtool: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
        return 1;
    }
    int unlock();
    bool mapped(const std::string& url, std::string& path);
    int list(const std::string& url);
    int get(const std::string& url, const std::string& file);
    int put(const std::string& file, const std::string& url);
    bool crypt(std::uint64_t& position, std::uint8_t* buffer, std::size_t length) const;

    std::FILE* m_in;
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_passwordStdin = false;
    std::unique_ptr<FileSysAccessBase> m_store;
};

int Tool::run(const std::vector<std::string>& args, DeviceIdentitySource* identity)
{
    std::string appFolder;
    std::unique_ptr<DeviceIdentitySource> fixed;
    std::size_t i = 0;
    // Options end at the first argument without "--". One that lacks its value, such as
    // --app-folder at the very end, fails the i + 1 test and ends in the usage message.
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        if (args[i] == "--password-stdin") {
            m_passwordStdin = true;
        } else if (args[i] == "--app-folder" && i + 1 < args.size()) {
            appFolder = args[++i];
        } else if (args[i] == "--identity" && i + 1 < args.size()) {
            const auto parsed = parseIdentity(args[++i]);
            if (!parsed)
                return std::fputs(kUsage, m_err), 2;
            fixed = std::make_unique<FixedIdentity>(*parsed);
            identity = fixed.get();
        } else {
            return std::fputs(kUsage, m_err), 2;
        }
    }
    if (args.size() - i < 2)
        return std::fputs(kUsage, m_err), 2;
    const std::string& root = args[i];
    const std::string& command = args[i + 1];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
    const bool known = (command == "counters" && rest.empty()) || (command == "unlock" && rest.empty()) ||
                       (command == "ls" && rest.size() <= 1) ||
                       ((command == "get" || command == "put") && rest.size() == 2);
    if (!known)
        return std::fputs(kUsage, m_err), 2;

    // As the reader does: a container first, then the file-mode tree.
    std::unique_ptr<FileSysAccessBase> store = std::make_unique<FileSysAccessVDFat32>(identity);
    int opened = store->OpenStore(appFolder.empty() ? root : appFolder, root, 0);
    // Only "no store of this kind" leads on to the file-mode tree. A container that fails to open
    // for another reason keeps its own code, so the message can name that reason.
    if (opened == kNoStoreOfThisKind) {
        store = std::make_unique<FileSysAccessZxpEnc>(identity);
        opened = store->OpenStore(appFolder.empty() ? root : appFolder, root, 0);
    }
    if (opened != kStoreOpened)
        return fail(openFailure(opened, root).c_str());
    m_store = std::move(store);

    if (command == "counters") {
        std::uint8_t limit = 0, left = 0;
        if (!m_store->GetAttemptCounters(limit, left))
            return fail("the store keeps no attempt counters");
        std::fprintf(m_out, "limit %u tries-left %u\n", limit, left);
        return 0;
    }
    // A file-mode tree lists without its key; a container's volume is readable only once unlocked.
    if (command == "ls" && m_store->GetStoreKind() == kStoreKindFileMode)
        return list(rest.empty() ? "/zxpenc/" : rest[0]);
    const int unlocked = unlock();
    if (unlocked == 0 && command == "ls")
        return list(rest.empty() ? "/zxpenc/" : rest[0]);
    if (unlocked != 0 || command == "unlock") {
        if (unlocked == 0)
            std::fputs("unlocked\n", m_out);
        return unlocked;
    }
    return command == "get" ? get(rest[0], rest[1]) : put(rest[0], rest[1]);
}

int Tool::unlock()
{
    SecureBuffer password;
    if (!m_passwordStdin || !readPassword(m_in, password))
        return std::fputs("zxproamtool: this command needs --password-stdin and a password line\n", m_err), 2;
    bool writeFailed = false;
    const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
    if (m_store->UnlockStore(text, writeFailed))
        return 0;
    // Asked before "wrong password": when the counters can't be written, as on a disc with a
    // limit, even the right password is refused.
    if (writeFailed)
        return std::fputs("zxproamtool: the attempt counters could not be written back\n", m_err), 4;
    return std::fputs("zxproamtool: wrong password\n", m_err), 3;
}

// The prefix must be followed by a slash or the end, so "/zxpencs/a" counts as a plain path, and
// so does "zxpenc/a" without its leading slash. A plain "Docs/a b.txt" is escaped to
// "/zxpenc/Docs/a%20b.txt", which the mapping decodes again, so both forms pass the same checks.
bool Tool::mapped(const std::string& given, std::string& path)
{
    // The share's URL path as it is; a plain path inside the store is put below the namespace folder.
    const bool urlPath =
        given.size() >= 7 && ::strncasecmp(given.c_str(), "/zxpenc", 7) == 0 && (given.size() == 7 || given[7] == '/');
    std::string_view plain = given;
    while (plain.starts_with('/'))
        plain.remove_prefix(1);
    const std::string url = urlPath ? given : "/zxpenc/" + UrlEncode(plain, false);
    if (m_store->MapUrlToPath(url, path))
        return true;
    fail("not a path of the store", given);
    return false;
}

// Counter mode XORs the data with a key stream, so the same call encrypts for put and decrypts for
// get. The stream depends on the offset in the file, so position starts at 0 and is carried from
// piece to piece. A container's data passes through unchanged.
bool Tool::crypt(std::uint64_t& position, std::uint8_t* buffer, std::size_t length) const
{
    if ((m_store->GetStoreKind() & kStoreKindFileMode) == 0) {
        position += length;
        return true;
    }
    return CtrTransformAt(m_store->GetDataKey(), m_store->GetDataIV(), position, buffer, length);
}

int Tool::list(const std::string& url)
{
    std::string path;
    if (!mapped(url, path))
        return 1;
    std::vector<StoreEntry> entries;
    StoreEntry entry;
    const StoreHandle find = m_store->FindFirstEntry(path, entry);
    // An empty folder gives no find handle either, only a "nothing found" code that differs
    // between the two store kinds. That case goes on and prints nothing; other codes are failures.
    if (find != kInvalidStoreHandle) {
        do
            entries.push_back(entry);
        while (m_store->FindNextEntry(find, entry));
        m_store->CloseFind(find);
    } else if (m_store->GetLastStoreError() != (m_store->GetStoreKind() == kStoreKindFileMode
                                                    ? static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND)
                                                    : static_cast<std::uint32_t>(fat::FR_NO_FILE))) {
        return fail("cannot list", url);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& listed : entries) {
        if (listed.IsDirectory())
            std::fprintf(m_out, "d\t-\t%s\n", listed.name.c_str());
        else
            std::fprintf(m_out, "f\t%" PRIu64 "\t%s\n", listed.size, listed.name.c_str());
    }
    return 0;
}

int Tool::get(const std::string& url, const std::string& file)
{
    std::string path;
    if (!mapped(url, path))
        return 1;
    // Opened before the target is created, so a path that isn't in the store leaves no empty file
    // behind.
    const StoreHandle handle = m_store->OpenFileHandle(path, kOpenExisting | kReadAccess);
    if (handle == kInvalidStoreHandle)
        return fail("cannot open", url);
    std::FILE* target = file == "-" ? m_out : std::fopen(file.c_str(), "wbx");
    if (target == nullptr) {
        m_store->CloseFileHandle(handle);
        return fail("cannot create (it must not exist yet)", file);
    }
    SecureBuffer piece(kPiece);
    std::uint64_t position = 0;
    int result = 0;
    // Zero ends the loop at the end of the file and on an error alike; the last error, checked
    // afterwards, tells them apart.
    while (std::size_t n = m_store->ReadFileData(handle, piece.data(), piece.size())) {
        if (!crypt(position, piece.data(), n) || std::fwrite(piece.data(), 1, n, target) != n) {
            result = fail("cannot copy out", file);
            break;
        }
    }
    if (result == 0 && m_store->GetLastStoreError() != 0)
        result = fail("reading failed", url);
    m_store->CloseFileHandle(handle);
    // Buffered output may fail only on closing, so a full disk can show up here first. m_out
    // belongs to the caller and stays open.
    if (target != m_out && std::fclose(target) != 0 && result == 0)
        result = fail("cannot write", file);
    return result;
}

int Tool::put(const std::string& file, const std::string& url)
{
    std::string path;
    if (!mapped(url, path))
        return 1;
    std::FILE* source = std::fopen(file.c_str(), "rb");
    if (source == nullptr)
        return fail("cannot open", file);
    // Create-always empties an existing target at once, so the source is opened first: a mistyped
    // file name leaves the target whole.
    const StoreHandle handle = m_store->OpenFileHandle(path, kCreateAlways | kWriteAccess);
    if (handle == kInvalidStoreHandle) {
        std::fclose(source);
        return fail("cannot create", url);
    }
    SecureBuffer piece(kPiece);
    std::uint64_t position = 0;
    int result = 0;
    while (std::size_t n = std::fread(piece.data(), 1, piece.size(), source)) {
        if (!crypt(position, piece.data(), n)) {
            result = fail("the cipher failed");
            break;
        }
        if (m_store->WriteFileData(handle, piece.data(), n) != n) {
            result =
                fail(m_store->GetLastStoreError() == win::ERROR_DISK_FULL ? "the medium is full" : "cannot write", url);
            break;
        }
    }
    // fread gives 0 at the end and on an error alike; without this check a half-read source would
    // count as stored.
    if (result == 0 && std::ferror(source))
        result = fail("cannot read", file);
    std::fclose(source);
    m_store->CloseFileHandle(handle);
    // Looked at after the close, so that an error the store reports while closing the file counts
    // too.
    if (result == 0 && m_store->GetLastStoreError() != 0)
        result = fail("cannot store", url);
    return result;
}

} // namespace

std::string_view RoamToolUsage()
{
    return kUsage;
}

// The streams stay the caller's and are not closed here; identity is used unless --identity
// replaces it.
int RunRoamTool(const std::vector<std::string>& args, std::FILE* passwordIn, std::FILE* out, std::FILE* err,
                DeviceIdentitySource* identity)
{
    Tool tool(passwordIn, out, err);
    return tool.run(args, identity);
}

} // namespace zxp::roam
