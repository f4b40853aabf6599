/*
 * Decides whether loader.dat authorises auto-login. The file is opened, checked for type and size
 * and read whole; CheckLoaderDatImage then finds the body and signature through the header, and
 * VerifyLoaderSignature checks them with OpenSSL. Each step has its own return code and the first
 * failure ends the check, so the code tells how far a file got.
 */
#include "enterprise/client/helpers/LoaderAuthorization.h"

#include "disk/preboot/keys/LoaderDatIssuerKey.h"
#include "platform/Environment.h"

#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::enterprise {

namespace {

// A real file is 576 bytes; anything past this cannot be one and is not read.
constexpr off_t kMaxLoaderDat = 64 * 1024;
// An RSA signature is as long as its modulus: 4096 bits / 8 = 512 bytes.
constexpr std::size_t kSignatureBytes = 512;

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Builds an OpenSSL key from the modulus and exponent, both most significant byte first. If a step
// fails, the chain stops and pkey stays null, which the caller must test. The free functions
// accept null, so one clean-up serves success and failure alike.
std::unique_ptr<EVP_PKEY, PkeyFree> publicKey(const boot::RsaPublicKey& key)
{
    BIGNUM* n = BN_bin2bn(key.modulus, sizeof key.modulus, nullptr);
    BIGNUM* e = BN_bin2bn(key.exponent, sizeof key.exponent, nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (n != nullptr && e != nullptr && build != nullptr && ctx != nullptr &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return std::unique_ptr<EVP_PKEY, PkeyFree>(pkey);
}

std::uint32_t le32(const std::uint8_t* p)
{
    // The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24
    // would not fit an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

std::filesystem::path LoaderDatPath()
{
    return platform::placePath(platform::Place::MachineState) / "zxpcore" / "loader.dat";
}

bool VerifyLoaderSignature(const boot::RsaPublicKey& key, std::span<const std::uint8_t> body,
                           std::span<const std::uint8_t> signature)
{
    if (signature.size() != kSignatureBytes)
        return false;
    auto pkey = publicKey(key);
    // Ties the key to the signature length checked above: any size but 4096 bits is refused.
    if (!pkey || EVP_PKEY_get_bits(pkey.get()) != 4096)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 1 for a match and 0 or a negative value otherwise, so only a
    // comparison with 1 is right here.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), body.data(), body.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::uint32_t CheckAutoLoginAuthorization()
{
    return CheckAutoLoginAuthorization(LoaderDatPath(), boot::kLoaderDatIssuerKey);
}

std::uint32_t CheckAutoLoginAuthorization(const std::filesystem::path& file, const boot::RsaPublicKey* key)
{
    // O_NONBLOCK keeps a FIFO at this path from blocking the open; the type check below then turns
    // it away, as it does a folder.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 2;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 2;
    }
    if (st.st_size == 0) {
        ::close(fd);
        return 3;
    }
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (st.st_size > kMaxLoaderDat) {
        ::close(fd);
        return 4;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may return less than asked for, so it repeats until the buffer is full, retrying after
    // a signal. An early end of file leaves the loop and gives 6 below, as when the file shrank
    // after fstat.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return 5;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != data.size())
        return 6;
    return CheckLoaderDatImage(data, key);
}

std::uint32_t CheckLoaderDatImage(std::span<const std::uint8_t> data, const boot::RsaPublicKey* key)
{
    if (data.size() < 4 || le32(data.data()) != 0x4653585A) // "ZXSF"
        return 7;
    // Four bytes of magic alone pass the step above and fail here, since the offset and length
    // fields end at byte 16.
    if (data.size() < 16 || key == nullptr)
        return 8;
    // 64-bit sums cannot wrap. Offset 0xFFFFFFF0 with length 32 and the 512 signature bytes would
    // come to 528 in 32 bits and pass for a 576-byte file. A regular file gives 32 + 32 + 512 =
    // 576, exactly its size, and is accepted.
    const std::uint64_t offset = le32(data.data() + 8);
    const std::uint64_t length = le32(data.data() + 12);
    if (offset + length + kSignatureBytes > data.size())
        return 8;
    return VerifyLoaderSignature(*key, data.subspan(offset, length), data.subspan(offset + length, kSignatureBytes))
               ? 0
               : 8;
}

} // namespace zxp::enterprise
