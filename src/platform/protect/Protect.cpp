/*
 * Seals byte strings with AES-256-GCM under a per-scope key file and opens them again, first as
 * span-based calls and then as Windows-shaped wrappers that hand out malloc'd buffers. Sealing
 * loads the key, making it on first use, writes a clear header with a fresh nonce, then encrypts
 * with header and entropy as authenticated data. Opening checks the header's shape, loads the key
 * for the scope named there without ever making one, compares key ids, and hands plaintext over
 * only once the tag holds. The key file is the state shared between calls; it is read afresh on
 * each one.
 */
#include "platform/protect/Protect.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/sys/UniqueFd.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform {
namespace {

using win::LSTATUS;
namespace fs = std::filesystem;

constexpr std::uint8_t kMagic[4] = {'Z', 'X', 'P', 'D'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffScope = 5;
constexpr std::size_t kOffDescLen = 6;
constexpr std::size_t kOffKeyId = 8;
constexpr std::size_t kOffNonce = kOffKeyId + kKeyIdSize;
constexpr std::size_t kFixedHeader = kOffNonce + kNonceSize;
// These sums are the stored format: 8 + 8 = 16 and 16 + 12 = 28. A changed field size would shift
// the fields in blobs already written, so it stops the build here.
static_assert(kOffNonce == 16 && kFixedHeader == 28);
// The largest even number that fits the 16-bit length field: 0xFFFE / 2 = 32,767 UTF-16 units.
constexpr std::size_t kMaxDescriptionBytes = 0xFFFE;

constexpr const char* kKeyFileName = "protect.key";
constexpr char kKeyIdLabel[] = "zxp-protect-key-id";

using KeyId = std::array<std::uint8_t, kKeyIdSize>;

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

LSTATUS fromErrno(int e)
{
    return platform::win32ErrorFromErrno(e, win::ERROR_CANTREAD);
}

Place placeOf(ProtectScope scope)
{
    return scope == ProtectScope::Machine ? Place::MachineState : Place::UserState;
}

// Works on the raw byte so that a value read from a blob is checked before it is used as a
// ProtectScope; any other value would fall through placeOf to the user's place.
bool validScope(std::uint8_t v)
{
    return v == static_cast<std::uint8_t>(ProtectScope::User) || v == static_cast<std::uint8_t>(ProtectScope::Machine);
}

// Hashes the label and then the key, and keeps the first 8 of the 32 digest bytes. The label's
// terminating NUL is left out by the `- 1`; including it would change every id and make existing
// blobs look foreign.
KeyId keyIdOf(const SecureBuffer& key)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    KeyId id{};
    if (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(md, kKeyIdLabel, sizeof(kKeyIdLabel) - 1) == 1 &&
        EVP_DigestUpdate(md, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(md, digest.data(), &len) == 1)
        std::memcpy(id.data(), digest.data(), id.size());
    EVP_MD_CTX_free(md);
    return id;
}

// Loops because read may deliver less than asked or be interrupted by a signal. End of file before
// `n` bytes counts as failure, so true means the buffer is full.
bool readAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The counterpart of readAll: a short write goes on from where it stopped, and an interrupted one
// is tried again.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Syncing a file does not make its directory entry durable; the directory needs its own fsync
// after the key gets its name. This is best effort: the result is not reported.
void syncDir(const fs::path& dir)
{
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        ::fsync(d.get());
}

// The key is written completely to a private temporary file and only then given its name, with a
// rename that refuses to replace: a crash never leaves a short key behind, and of two processes
// creating the key at once exactly one wins and the other uses the winner's key.
LSTATUS createKeyFile(const fs::path& dir, const fs::path& path)
{
    // The temporary file sits in the key's own directory because neither rename nor link can cross
    // file systems.
    std::string tmpl = (dir / ".protect.key.XXXXXX").string();
    UniqueFd tmp(::mkostemp(tmpl.data(), O_CLOEXEC)); // O_CREAT | O_EXCL, mode 0600
    if (tmp.get() < 0)
        return fromErrno(errno);
    SecureBuffer key(kKeySize);
    LSTATUS status = win::ERROR_SUCCESS;
    // mkostemp's mode is still cut by the umask; fchmod sets exactly 0600 whatever the umask is.
    // The fsync at the end of this chain must come before the rename, or the final name could
    // reach the disk ahead of the key bytes.
    if (::fchmod(tmp.get(), 0600) != 0)
        status = fromErrno(errno);
    else if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        status = win::ERROR_CANTWRITE;
    else if (!writeAll(tmp.get(), key.data(), key.size()) || ::fsync(tmp.get()) != 0)
        status = fromErrno(errno);
    if (status == win::ERROR_SUCCESS) {
        // On success the temporary name no longer exists, hence the early return past the unlink
        // below.
        if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            syncDir(dir);
            return win::ERROR_SUCCESS;
        }
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // File systems without the no-replace rename still refuse to link over an existing name.
            e = ::link(tmpl.c_str(), path.c_str()) == 0 ? 0 : errno;
            if (e == 0)
                syncDir(dir);
        }
        // EEXIST means another creator was first. That is success here, because loadKey opens the
        // path again and reads whichever key won. After a successful link both names lead to one
        // file, so the unlink takes away only the temporary name.
        status = (e == 0 || e == EEXIST) ? win::ERROR_SUCCESS : fromErrno(e);
    }
    ::unlink(tmpl.c_str());
    return status;
}

// Reads the scope's key; with `create`, makes it first when there is none.
LSTATUS loadKey(ProtectScope scope, bool create, SecureBuffer& key)
{
    key.clear();
    std::error_code ec;
    // Only the creating path may make the directory; opening a blob just works out where the key
    // would be.
    const fs::path dir = create ? ensurePlace(placeOf(scope), ec) : placePath(placeOf(scope));
    if (ec)
        return fromErrno(ec.value());
    const fs::path path = dir / kKeyFileName;

    // O_NOFOLLOW turns a symbolic link in the key's place into ELOOP. O_NONBLOCK keeps the open
    // from hanging on a FIFO without a writer; the regular-file check below then refuses it.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.get() < 0 && errno == ENOENT) {
        // Unprotecting never makes a key: a blob for a key that is not here is foreign.
        if (!create)
            return win::NTE_BAD_KEY_STATE;
        if (const LSTATUS s = createKeyFile(dir, path); s != win::ERROR_SUCCESS)
            return s;
        // The key is taken from the file even right after making it, since the file may hold
        // another process's key rather than the one generated here.
        f.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
    if (f.get() < 0)
        return errno == ELOOP ? win::NTE_KEYSET_ENTRY_BAD : fromErrno(errno);

    struct stat st
    {};
    // Checks the open descriptor, not the path, so the file examined is the very file read below,
    // even if the name is pointed elsewhere in between.
    if (::fstat(f.get(), &st) != 0)
        return fromErrno(errno);
    // A key that others could have read or planted is no secret of this user's.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(kKeySize))
        return win::NTE_KEYSET_ENTRY_BAD;
    key.resize(kKeySize);
    if (!readAll(f.get(), key.data(), key.size())) {
        key.clear();
        return win::NTE_KEYSET_ENTRY_BAD;
    }
    return win::ERROR_SUCCESS;
}

// GCM over data of any length: OpenSSL takes int lengths, so long inputs go in slices.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t n, std::uint8_t* out)
{
    // 1 GiB fits an int with room to spare, and GCM gives the same result however the input is
    // cut: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    constexpr std::size_t kSlice = 1u << 30;
    while (n > 0) {
        const std::size_t take = n < kSlice ? n : kSlice;
        int outLen = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outLen, in, static_cast<int>(take))
                               : EVP_DecryptUpdate(ctx, out, &outLen, in, static_cast<int>(take));
        // GCM works as a stream, giving one byte out for each byte in. Any other count would put
        // the next slice at the wrong offset in `out`.
        if (ok != 1 || static_cast<std::size_t>(outLen) != take)
            return false;
        in += take;
        if (out != nullptr)
            out += take;
        n -= take;
    }
    return true;
}

// A null output buffer is what tells OpenSSL that the input is authenticated data. It may be
// called repeatedly, and the pieces count as one string, but all of them must come before the
// first cipherUpdate. Empty input makes no call and succeeds.
bool addAad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> aad)
{
    constexpr std::size_t kSlice = 1u << 30;
    std::size_t off = 0;
    while (off < aad.size()) {
        const std::size_t take = aad.size() - off < kSlice ? aad.size() - off : kSlice;
        int outLen = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outLen, aad.data() + off, static_cast<int>(take))
                               : EVP_DecryptUpdate(ctx, nullptr, &outLen, aad.data() + off, static_cast<int>(take));
        if (ok != 1)
            return false;
        off += take;
    }
    return true;
}

// Gives a context ready for addAad, or null if any step fails. The order matters: the cipher is
// chosen first, then the nonce length, and only then are key and nonce set, because the nonce is
// read with the length in force at that moment.
CipherCtx startGcm(bool encrypt, const SecureBuffer& key, const std::uint8_t* nonce)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return ctx;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        ctx.reset();
    return ctx;
}

} // namespace

fs::path protectKeyPath(ProtectScope scope)
{
    return placePath(placeOf(scope)) / kKeyFileName;
}

win::LSTATUS protectData(std::span<const std::uint8_t> data, ProtectScope scope, std::vector<std::uint8_t>& blob,
                         std::span<const std::uint8_t> entropy, std::u16string_view description)
{
    blob.clear();
    // The limit also protects the cast to 16 bits below: a longer description would have its
    // length cut.
    if (!validScope(static_cast<std::uint8_t>(scope)) || description.size() * 2 > kMaxDescriptionBytes)
        return win::ERROR_INVALID_PARAMETER;
    SecureBuffer key;
    if (const LSTATUS s = loadKey(scope, true, key); s != win::ERROR_SUCCESS)
        return s;

    const std::size_t descBytes = description.size() * 2;
    const std::size_t headerSize = kFixedHeader + descBytes;
    // With 24 data bytes and a 26-character description this is 28 + 52 + 24 + 16 = 120 bytes. The
    // work is done in `out`, so `blob` stays empty on every failure.
    std::vector<std::uint8_t> out(headerSize + data.size() + kTagSize);
    std::memcpy(out.data() + kOffMagic, kMagic, sizeof(kMagic));
    out[kOffVersion] = kVersion;
    out[kOffScope] = static_cast<std::uint8_t>(scope);
    storeLe16(out.data() + kOffDescLen, static_cast<std::uint16_t>(descBytes));
    const KeyId id = keyIdOf(key);
    std::memcpy(out.data() + kOffKeyId, id.data(), id.size());
    // The nonce has to be fresh for each blob: two blobs under the same key and nonce would reveal
    // how their contents differ and weaken the tag.
    if (RAND_bytes(out.data() + kOffNonce, static_cast<int>(kNonceSize)) != 1)
        return win::ERROR_NOT_ENOUGH_MEMORY;
    for (std::size_t i = 0; i < description.size(); ++i)
        storeLe16(out.data() + kFixedHeader + 2 * i, description[i]);

    // The header must be complete by now, since all of it is authenticated below. Changing a
    // header byte after that would make the blob impossible to open.
    CipherCtx ctx = startGcm(true, key, out.data() + kOffNonce);
    key.clear();
    int finalLen = 0;
    // Header and entropy run together as one authenticated string, yet bytes cannot move from one
    // to the other unnoticed: the description length inside the header fixes where it ends. GCM
    // adds no padding, so the final call needs no output buffer, and the tag exists only after it.
    if (!ctx || !addAad(ctx.get(), true, std::span(out.data(), headerSize)) || !addAad(ctx.get(), true, entropy) ||
        !cipherUpdate(ctx.get(), true, data.data(), data.size(), out.data() + headerSize) ||
        EVP_EncryptFinal_ex(ctx.get(), nullptr, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out.data() + headerSize + data.size()) != 1)
        return win::ERROR_NOT_ENOUGH_MEMORY;
    blob = std::move(out);
    return win::ERROR_SUCCESS;
}

win::LSTATUS unprotectData(std::span<const std::uint8_t> blob, SecureBuffer& data,
                           std::span<const std::uint8_t> entropy, std::u16string* description, ProtectScope* scope)
{
    data.clear();
    // Nothing shorter than 28 + 16 = 44 bytes can be a blob. The size test comes first so that the
    // fixed header fields can be read without running past the end.
    if (blob.size() < kFixedHeader + kTagSize || std::memcmp(blob.data() + kOffMagic, kMagic, sizeof(kMagic)) != 0)
        return win::ERROR_INVALID_DATA;
    if (blob[kOffVersion] != kVersion)
        return blob[kOffVersion] > kVersion ? win::ERROR_NOT_SUPPORTED : win::ERROR_INVALID_DATA;
    if (!validScope(blob[kOffScope]))
        return win::ERROR_INVALID_DATA;
    const std::size_t descBytes = loadLe16(blob.data() + kOffDescLen);
    // The length is still unauthenticated here. This bound keeps the subtraction for `cipherSize`
    // from wrapping around; with an empty payload it comes to exactly 0.
    if (descBytes % 2 != 0 || blob.size() < kFixedHeader + descBytes + kTagSize)
        return win::ERROR_INVALID_DATA;
    const std::size_t headerSize = kFixedHeader + descBytes;
    const std::size_t cipherSize = blob.size() - headerSize - kTagSize;
    const auto blobScope = static_cast<ProtectScope>(blob[kOffScope]);

    SecureBuffer key;
    if (const LSTATUS s = loadKey(blobScope, false, key); s != win::ERROR_SUCCESS)
        return s;
    const KeyId id = keyIdOf(key);
    // Comparing ids before decrypting tells a blob from another key apart from a damaged one; the
    // tag alone would fail the same way for both.
    if (std::memcmp(id.data(), blob.data() + kOffKeyId, id.size()) != 0)
        return win::NTE_BAD_KEY_STATE;

    CipherCtx ctx = startGcm(false, key, blob.data() + kOffNonce);
    key.clear();
    if (!ctx)
        return win::ERROR_NOT_ENOUGH_MEMORY;
    // Decryption fills `plain` before the tag has been checked, so these bytes must not leave the
    // function until EVP_DecryptFinal_ex succeeds.
    SecureBuffer plain(cipherSize);
    // Copied because the OpenSSL control call takes a non-const pointer while the blob is
    // read-only.
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), blob.data() + headerSize + cipherSize, kTagSize);
    int finalLen = 0;
    if (!addAad(ctx.get(), false, blob.first(headerSize)) || !addAad(ctx.get(), false, entropy) ||
        !cipherUpdate(ctx.get(), false, blob.data() + headerSize, cipherSize, plain.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), nullptr, &finalLen) != 1)
        return win::ERROR_INVALID_DATA; // `plain` is wiped on the way out

    // The optional outputs are written only after authentication; on failure they keep what the
    // caller had in them.
    if (description != nullptr) {
        description->resize(descBytes / 2);
        for (std::size_t i = 0; i < descBytes / 2; ++i)
            (*description)[i] = static_cast<char16_t>(loadLe16(blob.data() + kFixedHeader + 2 * i));
    }
    if (scope != nullptr)
        *scope = blobScope;
    data = std::move(plain);
    return win::ERROR_SUCCESS;
}

} // namespace zxp::platform

namespace zxp::win {
namespace {

BOOL fail(LSTATUS status)
{
    SetLastError(status);
    return 0;
}

std::span<const std::uint8_t> viewOf(const DATA_BLOB* b)
{
    if (b == nullptr || b->cbData == 0 || b->pbData == nullptr)
        return {};
    return {b->pbData, b->cbData};
}

// A zero count with a null pointer is a valid empty value; a count without data is not. viewOf
// turns both into an empty span, so this check has to run first or missing data would be sealed as
// empty.
bool badBlob(const DATA_BLOB* b)
{
    return b == nullptr || (b->cbData != 0 && b->pbData == nullptr);
}

} // namespace

BOOL CryptProtectData(const DATA_BLOB* pDataIn, const char16_t* szDataDescr, const DATA_BLOB* pOptionalEntropy,
                      void* /*pvReserved*/, void* /*pPromptStruct*/, DWORD dwFlags, DATA_BLOB* pDataOut)
{
    if (badBlob(pDataIn) || pDataOut == nullptr || (pOptionalEntropy != nullptr && badBlob(pOptionalEntropy)))
        return fail(ERROR_INVALID_PARAMETER);
    const auto scope =
        (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) != 0 ? platform::ProtectScope::Machine : platform::ProtectScope::User;
    std::u16string_view description = szDataDescr != nullptr ? std::u16string_view(szDataDescr) : u"";
    std::vector<std::uint8_t> blob;
    const LSTATUS s = platform::protectData(viewOf(pDataIn), scope, blob, viewOf(pOptionalEntropy), description);
    if (s != ERROR_SUCCESS)
        return fail(s);
    // The result is at least 44 bytes longer than the input, so an input near the 32-bit limit can
    // give a blob whose size no longer fits cbData.
    if (blob.size() > UINT32_MAX)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto* out = static_cast<BYTE*>(std::malloc(blob.size()));
    if (out == nullptr)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, blob.data(), blob.size());
    pDataOut->cbData = static_cast<DWORD>(blob.size());
    pDataOut->pbData = out;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

// The scope comes from the blob, so the flags play no part here. Both output buffers are obtained
// before either result is stored, which leaves the caller's variables untouched on every failure.
BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, char16_t** ppszDataDescr, const DATA_BLOB* pOptionalEntropy,
                        void* /*pvReserved*/, void* /*pPromptStruct*/, DWORD /*dwFlags*/, DATA_BLOB* pDataOut)
{
    if (badBlob(pDataIn) || pDataOut == nullptr || (pOptionalEntropy != nullptr && badBlob(pOptionalEntropy)))
        return fail(ERROR_INVALID_PARAMETER);
    SecureBuffer plain;
    std::u16string description;
    const LSTATUS s = platform::unprotectData(viewOf(pDataIn), plain, viewOf(pOptionalEntropy), &description);
    if (s != ERROR_SUCCESS)
        return fail(s);
    // malloc(0) may give null; one spare byte keeps an empty result a valid pointer.
    auto* out = static_cast<BYTE*>(std::malloc(plain.size() + 1));
    char16_t* desc = nullptr;
    if (ppszDataDescr != nullptr) {
        desc = static_cast<char16_t*>(std::malloc((description.size() + 1) * sizeof(char16_t)));
        if (desc != nullptr) {
            std::memcpy(desc, description.data(), description.size() * sizeof(char16_t));
            desc[description.size()] = u'\0';
        }
    }
    // Either allocation may have failed alone; free accepts null, so one path releases whichever
    // succeeded.
    if (out == nullptr || (ppszDataDescr != nullptr && desc == nullptr)) {
        std::free(out);
        std::free(desc);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!plain.empty())
        std::memcpy(out, plain.data(), plain.size());
    // The cast cannot cut anything: the plaintext is shorter than the input blob, whose own length
    // came in as a DWORD.
    pDataOut->cbData = static_cast<DWORD>(plain.size());
    pDataOut->pbData = out;
    if (ppszDataDescr != nullptr)
        *ppszDataDescr = desc;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

// The wipe covers cbData bytes, so the caller must leave the count as it was set. Clearing both
// fields makes a second call on the same structure do nothing.
void freeDataBlob(DATA_BLOB* blob)
{
    if (blob == nullptr)
        return;
    if (blob->pbData != nullptr)
        secureWipe(blob->pbData, blob->cbData);
    std::free(blob->pbData);
    blob->pbData = nullptr;
    blob->cbData = 0;
}

// Freed without a wipe: the same text stands in clear inside the blob.
void freeDataDescription(char16_t* description)
{
    std::free(description);
}

LSTATUS protectLastError()
{
    return GetLastError();
}

} // namespace zxp::win
