/*
 * Fills buffers with random bytes, straight from getrandom for small requests and from an
 * AES-256-CTR keystream seeded by it for larger ones. Both ways pass through fillRandom, so a
 * living FailRandomForTesting makes both fail.
 */
#include "platform/sys/Random.h"

#include "platform/SecureBuffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <sys/random.h>

namespace zxp::platform {

namespace {
// A count, not a flag: with overlapping test objects the failure lasts until the last one goes.
std::atomic<int> g_failing{0};
}

FailRandomForTesting::FailRandomForTesting()
{
    ++g_failing;
}

FailRandomForTesting::~FailRandomForTesting()
{
    --g_failing;
}

bool fillRandom(std::span<std::uint8_t> out)
{
    if (g_failing.load() != 0)
        return false;
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool fillRandomBulk(std::span<std::uint8_t> out)
{
    // Below a few pages the key set-up costs more than the kernel's source.
    if (out.size() <= 4096)
        return fillRandom(out);
    // 32 bytes of key, then 16 for the first counter block.
    std::uint8_t seed[48];
    if (!fillRandom(seed))
        return false;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, seed, seed + 32) == 1;
    secureWipe(seed, sizeof seed);
    // CTR mode XORs its keystream into the input, so zeros come out as the bare keystream.
    std::memset(out.data(), 0, out.size());
    // EVP_EncryptUpdate takes its length as an int, which 1 GiB fits.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (std::size_t at = 0; ok && at < out.size(); at += kStep) {
        const int count = static_cast<int>(std::min(kStep, out.size() - at));
        int written = 0;
        ok = EVP_EncryptUpdate(ctx.get(), out.data() + at, &written, out.data() + at, count) == 1 && written == count;
    }
    return ok;
}

} // namespace zxp::platform
