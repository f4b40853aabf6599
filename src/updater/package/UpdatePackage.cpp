/*
 * Verifies an update package and unpacks it. The package is a plain tar of a manifest, a detached
 * CMS signature and a gzipped payload, and readPackage() turns it into Parts for the functions
 * that need its content. Trust runs in a chain: the signature covers the manifest alone, and the
 * manifest names the payload's SHA-256 and size, which are compared with what was really read.
 * CheckPackage() puts the steps in order, trust and signer before properties and versions.
 * ExtractPayload() then writes the inner archive to a file, and UnpackPayload() places its entries
 * under a folder.
 */
#include "updater/package/UpdatePackage.h"

#include "platform/Environment.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::updater {

namespace fs = std::filesystem;

namespace {

// The position counts as much as the name: readPackage() picks the size limit and the treatment of
// a member by its index here.
constexpr const char* kMemberNames[] = {"package.ini", "package.ini.p7s", "payload.tar.gz"};

// libarchive uses the same type for reading and writing but frees them with different calls, hence
// one deleter for each direction.
struct ArchiveFree
{
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree
{
    void operator()(archive* a) const { archive_write_free(a); }
};
struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree
{
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree
{
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
struct MdFree
{
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// What one pass over a package leaves behind. The payload is represented only by its digest and
// the number of bytes read, so it never has to fit in memory.
struct Parts
{
    std::string manifest;
    std::string signature;
    std::string payloadDigest; // lower-case hex
    std::uint64_t payloadSize = 0;
};

// High half of the byte first: 0xAF gives "af". The letters are lower-case because
// payloadMatches() lowers the manifest's digest before comparing.
std::string hex(const unsigned char* bytes, unsigned size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Reads the three members in their order and nothing else; the payload is digested as it streams
// and written to `payloadOut` when one is open.
bool readPackage(const fs::path& path, Parts& parts, int payloadOut = -1)
{
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    // Only the tar format is enabled and no decompression filter, so a package that is itself
    // compressed is refused. The payload's gzip layer is left as it is and digested in its packed
    // form.
    if (!a || archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return false;
    archive_entry* entry = nullptr;
    // A package with fewer than three members fails here, as the next header then reports the end
    // instead of ARCHIVE_OK. Warnings are refused as well.
    for (int index = 0; index < 3; ++index) {
        if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
            return false;
        const char* name = archive_entry_pathname(entry);
        const std::uint64_t cap = index == 0 ? kMaxManifest : index == 1 ? kMaxSignature : kMaxPayload;
        // The name must match exactly, so "./package.ini" does not pass. The type, hard link and
        // size tests all come before any content is read; in particular the size is held to its
        // limit before it decides how much memory the strings below take.
        if (name == nullptr || std::string_view(name) != kMemberNames[index] ||
            archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            !archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
            static_cast<std::uint64_t>(archive_entry_size(entry)) > cap)
            return false;
        if (index < 2) {
            std::string& into = index == 0 ? parts.manifest : parts.signature;
            into.resize(static_cast<std::size_t>(archive_entry_size(entry)));
            // A short read counts as failure, so a cut-off member never passes as a complete one.
            if (archive_read_data(a.get(), into.data(), into.size()) != static_cast<la_ssize_t>(into.size()))
                return false;
            continue;
        }
        std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
            return false;
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
            if (n < 0)
                return false;
            if (n == 0)
                break;
            EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
            // Counted from the bytes that arrive, not taken from the header, so the size compared
            // later is the real one.
            parts.payloadSize += static_cast<std::uint64_t>(n);
            // With payloadOut at -1 the loop is skipped and the payload is only digested. A short
            // write goes on from where it stopped: if 100000 of 262144 bytes were taken, the next
            // call starts at 100000 with 162144 left. An interrupted call is repeated without
            // moving on.
            for (la_ssize_t done = 0; payloadOut >= 0 && done < n;) {
                const ssize_t w = ::write(payloadOut, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                done += w;
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(md.get(), digest, &size);
        parts.payloadDigest = hex(digest, size);
    }
    // Nothing may follow the payload.
    return archive_read_next_header(a.get(), &entry) == ARCHIVE_EOF;
}

// Finds the value of a "name=value" line. Names are compared exactly, with case and without
// trimming, and the first match wins over later duplicates. Only the first '=' divides, so "A=b=c"
// gives "b=c" for A. Lines without '=' are passed over, and a missing name gives nullopt, which
// differs from an empty value.
std::optional<std::string> manifestValue(std::string_view manifest, std::string_view name)
{
    while (!manifest.empty()) {
        const std::size_t end = manifest.find('\n');
        std::string_view line = manifest.substr(0, end);
        // The last line may lack its newline; then everything is removed, which ends the loop.
        manifest.remove_prefix(end == std::string_view::npos ? manifest.size() : end + 1);
        // Accepts Windows line ends: without this the value would keep a '\r' and match nothing.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && line.substr(0, eq) == name)
            return std::string(line.substr(eq + 1));
    }
    return std::nullopt;
}

// Returns null when the bytes are not a DER-encoded CMS structure. The memory BIO reads from `der`
// without copying it, which is fine as it lives no longer than this call.
std::unique_ptr<CMS_ContentInfo, CmsFree> parseSignature(const std::string& der)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!bio)
        return nullptr;
    return std::unique_ptr<CMS_ContentInfo, CmsFree>(d2i_CMS_bio(bio.get(), nullptr));
}

// Both entries must be present. The digest may be written in either case, but the size is compared
// as decimal text, so "007" does not equal 7.
bool payloadMatches(const Parts& parts)
{
    const auto digest = manifestValue(parts.manifest, "PayloadSha256");
    const auto size = manifestValue(parts.manifest, "PayloadSize");
    std::string lower = digest.value_or("");
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest && size && lower == parts.payloadDigest && *size == std::to_string(parts.payloadSize);
}

// A name with a ".." component.
bool escapes(std::string_view name)
{
    // Compares whole path components: "a/../b" is caught, while a file called "a..b" is let
    // through.
    for (const auto& part : fs::path(name))
        if (part == "..")
            return true;
    return false;
}

void logLine(UpdaterLog* log, const char* text)
{
    // The text goes in as an argument to "%s", so a percent sign in it is not taken for a format.
    // Without a log nothing happens.
    if (log != nullptr)
        log->line("%s", text);
}

} // namespace

fs::path MakerRootPath()
{
    return platform::placePath(platform::Place::InstallDir) / "share" / "zxp" / "updater" / "maker-root.pem";
}

// Returns 0 only if the whole chain holds. UPD_E_SERVER means that the package or its signature
// could not be read at all; UPD_W_TRUST means that it could be read but not vouched for, which
// includes a root certificate that cannot be loaded.
std::uint32_t VerifyPackageTrust(const fs::path& package, const fs::path& root, UpdaterLog* log)
{
    Parts parts;
    if (!readPackage(package, parts)) {
        logLine(log, "VerifyPackageTrust() Failed. The package cannot be read. File not found?");
        return UPD_E_SERVER;
    }
    auto cms = parseSignature(parts.signature);
    if (!cms) {
        logLine(log, "VerifyPackageTrust() Failed. No signature. File not signed?");
        return UPD_E_SERVER;
    }
    // A new store is empty, so the system's certificate authorities do not count: the signer has
    // to chain to the one root added below.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509, X509Free> rootCert;
    if (FILE* f = std::fopen(root.c_str(), "rb")) {
        rootCert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        std::fclose(f);
    }
    // The store takes its own reference to the certificate, so both owners may free theirs.
    if (!store || !rootCert || X509_STORE_add_cert(store.get(), rootCert.get()) != 1) {
        logLine(log, "VerifyPackageTrust() Failed. The maker's root certificate cannot be read. Missing Root "
                     "Certificate?");
        return UPD_W_TRUST;
    }
    // The maker's certificates are code-signing ones, not mail ones.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    std::unique_ptr<BIO, BioFree> content(
        BIO_new_mem_buf(parts.manifest.data(), static_cast<int>(parts.manifest.size())));
    // The signature is detached, so the manifest is handed in as the content. CMS_BINARY keeps
    // OpenSSL from translating line ends; with it the manifest's bytes are verified exactly as
    // they were read.
    if (!content ||
        CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY | CMS_DETACHED) != 1) {
        logLine(log, "VerifyPackageTrust() Failed. The signature does not verify against the maker's root. Missing "
                     "Root Certificate?");
        return UPD_W_TRUST;
    }
    // Comes after the signature check, because only then does the digest in the manifest carry the
    // signer's word for the payload.
    if (!payloadMatches(parts)) {
        logLine(log, "VerifyPackageTrust() Failed. The payload differs from its signed manifest. File corrupt?");
        return UPD_W_TRUST;
    }
    return 0;
}

// Compares the signer's common name with kMakerName. It does not verify the signature itself,
// which is why CheckPackage() calls VerifyPackageTrust() first.
std::uint32_t VerifyPackageSigner(const fs::path& package, UpdaterLog* log)
{
    Parts parts;
    if (!readPackage(package, parts))
        return UPD_E_SERVER;
    auto cms = parseSignature(parts.signature);
    if (!cms)
        return UPD_E_SERVER;
    // The signer list is borrowed from `cms`, but the certificate list is the caller's with a
    // reference to each entry. That is why the latter is freed at the end and the loop leaves by
    // break, not by return.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    // Stays in force when there is no signer, no certificate belonging to it or no common name;
    // only a name that was found changes it.
    std::uint32_t status = UPD_E_SERVER;
    if (signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0 && certs != nullptr) {
        // Only the first signer is looked at. The message may carry further certificates, such as
        // intermediates, so the loop searches for the one that belongs to this signer.
        CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            if (CMS_SignerInfo_cert_cmp(first, cert) != 0)
                continue;
            const X509_NAME* subject = X509_get_subject_name(cert);
            const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
            const X509_NAME_ENTRY* entry = at < 0 ? nullptr : X509_NAME_get_entry(subject, at);
            const ASN1_STRING* value = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
            if (value != nullptr) {
                // An ASN.1 string carries its own length and need not end in a zero byte, so the
                // view is built from both, and the log prints it with "%.*s".
                const std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                            static_cast<std::size_t>(ASN1_STRING_length(value)));
                status = name == kMakerName ? 0 : UPD_E_SIGNER;
                if (status != 0 && log != nullptr)
                    log->line("VerifyPackageSigner() Signed by \"%.*s\", not the maker", static_cast<int>(name.size()),
                              name.data());
            }
            break;
        }
    }
    sk_X509_pop_free(certs, X509_free);
    return status;
}

// Leaves `value` untouched when it returns false. The manifest is not checked against its
// signature here, so a caller that relies on the property has to verify the package beforehand, as
// CheckPackage() does.
bool GetPackageProperty(const fs::path& package, const std::string& name, std::string& value)
{
    Parts parts;
    if (!readPackage(package, parts))
        return false;
    const auto found = manifestValue(parts.manifest, name);
    if (found)
        value = *found;
    return found.has_value();
}

// Returns 0 for a package that may be installed, 1 for failed trust or signer, 2 for the wrong
// type, 3 for another product, 4 for a version that is missing or not newer, 5 for one above the
// maximum and 6 for one other than offered. `version` is filled only with 0 and is empty
// otherwise.
int CheckPackage(const fs::path& package, const ValidationPolicy& policy, UpdaterVersion& version, UpdaterLog* log)
{
    version = {};
    std::uint32_t status = VerifyPackageTrust(package, policy.root, log);
    if (status == 0)
        status = VerifyPackageSigner(package, log);
    if (status != 0)
        return 1;
    std::string value;
    if (!GetPackageProperty(package, "PackageType", value) || value != "x64")
        return 2;
    if (!GetPackageProperty(package, "ProductName", value) || value != "Zentrox+")
        return 3;
    if (!GetPackageProperty(package, "ProductVersion", value))
        return 4;
    version = ParseVersion(value);
    int result = policy.offered != nullptr && policy.offered->present() && !(*policy.offered == version) ? 6 : 0;
    // A package without a version is never newer than what is installed.
    if (!version.present() || IsVersionNotNewer(version, policy.installed))
        result = 4;
    else if (result == 0 && policy.maximum.present() && !(version == policy.maximum) &&
             !IsVersionNotNewer(version, policy.maximum))
        result = 5;
    if (result != 0)
        version = {};
    return result;
}

// The file exists after a failed read or a mismatch as well, so only a result of 0 says that its
// content is the payload named in the manifest.
std::uint32_t ExtractPayload(const fs::path& package, const fs::path& payloadFile)
{
    // O_EXCL makes an existing file an error instead of overwriting it, and a symbolic link in its
    // place is not followed. Mode 0600 keeps the content to the owner.
    const int fd = ::open(payloadFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return UPD_E_SERVER;
    Parts parts;
    const bool read = readPackage(package, parts, fd);
    // Runs even after a failed read, so that the descriptor is closed on one path. A sync error
    // counts as failure, since write() alone does not show that the data reached the disk.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!read || !synced)
        return UPD_E_SERVER;
    return payloadMatches(parts) ? 0 : UPD_W_TRUST;
}

// Stops at the first entry it refuses or cannot write and returns false; entries placed before it
// stay in the folder.
bool UnpackPayload(const fs::path& payloadFile, const fs::path& folder)
{
    std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out)
        return false;
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_gzip(in.get());
    // Names are checked here and then placed under the folder (an absolute path the library's own
    // absolute-name check would refuse); ".." and links met on the way stay refused by the library.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), payloadFile.c_str(), 64 * 1024) != ARCHIVE_OK)
        return false;
    archive_entry* entry = nullptr;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return false;
        const auto type = archive_entry_filetype(entry);
        // Devices, pipes and sockets are refused. Hard links need their own test because an entry
        // can be one whatever its file type says.
        if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(entry) != nullptr)
            return false;
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || name[0] == '/' || name[0] == '\0' || escapes(name))
            return false;
        // The entry is renamed to its full path under the folder, because the disk writer would
        // otherwise resolve it against the working directory.
        const std::string target = (folder / name).string();
        archive_entry_set_pathname(entry, target.c_str());
        // Ownership is the service's, whatever the archive says; no set-id bits.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // A link target must be relative and without "..": "x.so.1" passes, while "../x" and
        // "/etc/x" end the unpacking.
        if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (link == nullptr || link[0] == '/' || escapes(link))
                return false;
        }
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return false;
        for (;;) {
            const la_ssize_t n = archive_read_data(in.get(), buffer.data(), buffer.size());
            if (n < 0)
                return false;
            if (n == 0)
                break;
            // Anything but the full count is a failure, be it an error or a short write.
            if (archive_write_data(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n)
                return false;
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return false;
    }
    // Closing explicitly brings out errors in work the disk writer puts off to the end, such as
    // the final permissions of folders; the deleter would discard that result.
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

} // namespace zxp::updater
