// The virtual token device's two requests as the agent carries them out: a key-file the
// enterprise server issued becomes the user's key-file under the user's new password, and a body
// the server sent replaces the attached key-file's keys and policy.
#include "clients/keyfile-backup/KeyFileBackup.h"
#include "clients/zxpapi/TokenAgent.h"
#include "clients/zxpapi/TokenStore.h"
#include "platform/Environment.h"

#include <cryptopp/sha.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include <fstream>
#include <iterator>
#include <string>

namespace zxp::zxpapi {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLockTypeI = 0x200;
constexpr std::uint32_t kLockTypeII = 0x400;

// Type I key-files may be used on the workstation they were issued to only.
bool lockedToWorkstation(std::uint32_t lockFlags)
{
    return (lockFlags & kLockTypeI) != 0 && (lockFlags & kLockTypeII) == 0;
}

// A file that is missing or cannot be read gives an empty string, which is what makes
// machineBinding go on to its second source.
std::string firstLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

// Hashes a fixed label and then the machine id, and keeps the first four digest bytes. Installing
// stores the value in a key-file's header and checkMachineBinding computes it anew, so a change to
// the label, the order or the byte layout would turn away the key-files already bound.
std::uint32_t machineBinding()
{
    // The machine state folder's copy stands in for the system's identity where tests give one; it
    // is root's to write, as /etc/machine-id is.
    std::string id = firstLine(platform::placePath(platform::Place::MachineState) / "machine-id");
    if (id.empty())
        id = firstLine("/etc/machine-id");
    static constexpr char kLabel[] = "zxpapi machine binding";
    CryptoPP::SHA256 h;
    // The array's size counts the closing zero byte; the - 1 keeps it out of the hash.
    h.Update(reinterpret_cast<const CryptoPP::byte*>(kLabel), sizeof kLabel - 1);
    h.Update(reinterpret_cast<const CryptoPP::byte*>(id.data()), id.size());
    std::uint8_t digest[32];
    h.Final(digest);
    // Put together by shifts, so the byte order of the processor does not matter: digest bytes 01
    // 02 03 04 give 0x04030201. Each byte is widened first, because a shift by 24 could overflow a
    // signed int.
    const std::uint32_t value = std::uint32_t{digest[0]} | std::uint32_t{digest[1]} << 8 |
                                std::uint32_t{digest[2]} << 16 | std::uint32_t{digest[3]} << 24;
    return value != 0 ? value : 1; // 0 means "not bound"
}

// A header with binding 0 passes on any machine, and the machine id is then not even read.
Status checkMachineBinding(const keyfile::Header& header)
{
    if (header.machineBinding != 0 && header.machineBinding != machineBinding())
        return Status::fail(code::GeneralFailure, ext::NoKeyFile);
    return Status::ok();
}

// Opens the issued image with the first digest, seals its body again under the second, and only
// then touches the disk. A failure up to the seal therefore leaves the attached key-file as it
// was. Once detach() has run, the failure paths call enable(), so that the agent tries to attach
// whatever file is in place.
Status TokenAgent::installKeyFile(DigestView first, DigestView second, std::span<const std::uint8_t> data)
{
    if (second.size() != kDigestSize || std::all_of(second.begin(), second.end(), [](auto b) { return b == 0; }))
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    keyfile::Image image;
    if (const keyfile::Error e = keyfile::parse(data, image); e != keyfile::Error::None)
        return Status::fail(code::GeneralFailure,
                            e == keyfile::Error::NewerFormat ? ext::NotSupported : ext::KeyFileDamaged);
    if (!image.header.configured())
        return Status::fail(code::NotSetUp);

    // Held to the end, across key derivation, file work and enable(). m_mutex is taken inside it
    // and only for detach(), so other code that needs both must take m_slow first.
    std::lock_guard slow(m_slow);
    const auto issuedKey = keyfile::deriveSealKey(first, image.header);
    std::unique_ptr<keyfile::Body> body;
    if (const keyfile::Error e = keyfile::open(image, *issuedKey, body); e != keyfile::Error::None)
        return Status::fail(e == keyfile::Error::WrongPassword ? code::Refused : code::GeneralFailure,
                            e == keyfile::Error::WrongPassword ? ext::AccessDenied : ext::KeyFileDamaged);
    // Key derivation and sealing both take the header, so the new salt and the binding have to be
    // in this copy before either runs.
    keyfile::Header header = image.header;
    // The issued salt is known to the server: the user's own password gets a fresh one.
    if (!randomBytes(header.salt))
        return Status::fail(code::GeneralFailure, ext::WriteFault);
    // Writing 0 also clears a binding that the issued header may have carried.
    header.machineBinding = lockedToWorkstation(header.lockFlags) ? machineBinding() : 0;
    body->lastPasswordChange = fileTimeNow();
    const auto userKey = keyfile::deriveSealKey(second, header);
    const std::vector<std::uint8_t> bytes = keyfile::seal(header, *body, *userKey);

    const fs::path path = m_options.keyFilePath();
    {
        // The old token goes before its file is replaced. The inner block gives m_mutex back ahead
        // of the slow backup and write.
        std::lock_guard lock(m_mutex);
        detach();
    }
    std::error_code ec;
    // symlink_status does not follow a link, so even a link whose target is gone counts as
    // existing and goes through the backup.
    if (fs::exists(fs::symlink_status(path, ec))) {
        keyfilebackup::BackupRequest request;
        request.keyFile = path;
        request.folder = keyfilebackup::defaultBackupFolder();
        request.keep = keyfilebackup::keepCopies();
        request.createFolder = true;
        // The key-file it replaces is never lost: without its backup nothing is written.
        if (keyfilebackup::backupKeyFile(request).error != keyfilebackup::BackupError::None) {
            (void)enable();
            return Status::fail(code::GeneralFailure, ext::WriteFault);
        }
    } else {
        // Asked before the folder is made, so that only a new folder is set to owner-only; one
        // that was already there keeps its permissions.
        const bool newFolder = !fs::exists(path.parent_path(), ec);
        fs::create_directories(path.parent_path(), ec);
        if (newFolder)
            fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    // A true result means that the write failed.
    if (replaceFileAtomically(path, bytes)) {
        (void)enable();
        return Status::fail(code::GeneralFailure, ext::WriteFault);
    }
    return enable();
}

// Decodes into a separate body first, so malformed data is turned down before the lock is taken or
// the token touched. A user has to be logged in.
Status TokenAgent::replaceContents(std::span<const std::uint8_t> data)
{
    auto body = std::make_unique<keyfile::Body>();
    if (!keyfile::decodeBody(data, *body))
        return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
    std::lock_guard lock(m_mutex);
    if (!m_token)
        return Status::fail(code::NotFound);
    if (!m_token->loggedIn())
        return Status::fail(code::Refused, ext::AccessDenied);
    // The server's keys and policy; the password's history and the transfer pair stay the file's own.
    const keyfile::Body& current = *m_token->body;
    // These fields are carried over before commit(), which takes ownership of the new body;
    // `current` should not be used after that call.
    body->lastPasswordChange = current.lastPasswordChange;
    body->hasTransferKey = current.hasTransferKey;
    body->transferKey = current.transferKey;
    if (Status s = commit(std::move(body)); !s.isOk())
        return s;
    // Reached only after a successful commit; on a failed one the open streams and contexts are
    // not dropped here.
    m_token->streams.clear();
    m_token->contexts.clear();
    m_events.tokenEvent(m_token->image.header.serial, event::TokenChanged);
    return Status::ok();
}

// Decrypts the block in place with the body's private key. On success the plaintext stands at the
// front and zeros fill the rest, without its length being reported; on failure the block keeps its
// old content.
Status TokenAgent::unwrapBlock(std::uint32_t serial, std::span<std::uint8_t, 128> block)
{
    std::lock_guard lock(m_mutex);
    if (Status s = requireLogin(serial); !s.isOk())
        return s;
    const keyfile::Body& body = *m_token->body;
    // The stored size is checked against the buffer that holds the key, because the DER parser
    // below reads up to that many bytes.
    if (body.keyPairSize == 0 || body.keyPairSize > body.keyPair.size())
        return Status::fail(code::NotFound);
    // The parser moves this pointer forward, so it gets a copy and not the buffer's own address.
    const unsigned char* der = body.keyPair.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &der, body.keyPairSize);
    if (key == nullptr)
        return Status::fail(code::GeneralFailure, ext::KeyFileDamaged);
    std::array<std::uint8_t, 128> plain{};
    std::size_t length = plain.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The chain stops at the first step that fails. The size test admits only keys with a 128-byte
    // (1024-bit) modulus, which also ensures that `plain` can hold the result.
    const bool opened = ctx != nullptr && EVP_PKEY_get_size(key) == static_cast<int>(block.size()) &&
                        EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx, plain.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (opened) {
        // Zeros go in first, so that no ciphertext stays behind the plaintext: a 16-byte result
        // leaves bytes 16 to 127 zero.
        std::fill(block.begin(), block.end(), 0);
        std::copy_n(plain.begin(), length, block.begin());
    }
    // Runs on success and failure alike, and unlike a plain memset it is not optimised away.
    OPENSSL_cleanse(plain.data(), plain.size());
    return opened ? Status::ok() : Status::fail(code::GeneralFailure);
}

// Sends the event only while the token with this serial is attached; no login is needed.
Status TokenAgent::announceChange(std::uint32_t serial)
{
    std::lock_guard lock(m_mutex);
    if (!m_token || m_token->image.header.serial != serial)
        return Status::fail(code::NotFound);
    m_events.tokenEvent(serial, event::TokenChanged);
    return Status::ok();
}

} // namespace zxp::zxpapi
