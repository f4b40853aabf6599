/*
 * Carries the codec's crypto requests to the zxpapi library and hands its status codes back
 * unchanged, 0 meaning success. Spans may be longer than the 32-bit lengths passed to the library,
 * so long data is cut into pieces, each starting where the last ended. A digest runs from
 * startDigest through any number of add calls to one finish, and its library context lives as long
 * as the object that wraps it.
 */
#include "file-api/CoreCrypto.h"

#include "clients/zxpapi/zxpapi.h"
#include "file-api/Codes.h"

#include <algorithm>
#include <limits>

namespace zxp::maf {

namespace {

class ZxpapiDigest final : public DigestContext
{
public:
    explicit ZxpapiDigest(void* context) : m_context(context) {}
    ~ZxpapiDigest() override
    {
        // Ending the context here rather than in finish also covers a digest given up after a
        // failed add.
        if (m_context != nullptr)
            Zxp_HashBuffer_End(m_context);
    }
    // A copy would hold the same context, and both destructors would end it.
    ZxpapiDigest(const ZxpapiDigest&) = delete;
    ZxpapiDigest& operator=(const ZxpapiDigest&) = delete;

    std::uint32_t add(std::span<const std::uint8_t> data) override
    {
        for (std::size_t done = 0; done < data.size();) {
            // A 5 GiB span goes in as 4294967295 bytes, then 1073741825. An empty span makes no
            // call and returns Ok.
            const auto n = static_cast<std::uint32_t>(
                std::min<std::size_t>(data.size() - done, std::numeric_limits<std::uint32_t>::max()));
            if (std::uint32_t s = Zxp_HashBuffer_Hash(m_context, data.data() + done, n, nullptr); s != 0)
                return s;
            done += n;
        }
        return code::Ok;
    }
    std::uint32_t finish(std::span<std::uint8_t, kDigestSize> out) override
    {
        return Zxp_HashBuffer_Hash(m_context, nullptr, 0, out.data());
    }

private:
    void* m_context;
};

class ZxpapiCrypto final : public CoreCrypto
{
public:
    std::uint32_t keyInformation(std::uint32_t tokenSerial, std::uint32_t keyId, std::uint16_t keySubId,
                                 std::uint32_t& algorithm, std::uint32_t& keyLength) override
    {
        // Cleared first, so that a failed call that fills in nothing leaves zeros rather than the
        // caller's old values.
        algorithm = 0;
        keyLength = 0;
        return Zxp_GetEncryptionKeyInformationW(tokenSerial, keyId, keySubId, nullptr, nullptr, 0, nullptr, &algorithm,
                                                &keyLength, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    std::uint32_t generateIv(std::span<std::uint8_t, kIvSize> iv) override { return Zxp_GenerateIV(iv.data()); }
    std::uint32_t transform(const KeyChoice& key, std::span<const std::uint8_t, kIvSize> iv, std::uint64_t offset,
                            std::span<std::uint8_t> data) override
    {
        for (std::size_t done = 0; done < data.size();) {
            // Pieces are at most 1 GiB, and offset + done keeps the stream position in step: 1.5
            // GiB at offset 100 becomes 2^30 bytes at 100 and 2^29 at 100 + 2^30. When a later
            // piece fails, the earlier ones stay transformed in the caller's buffer.
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 1u << 30));
            std::uint8_t* p = data.data() + done;
            const std::uint32_t s =
                key.passphrase
                    ? Zxp_EncryptUsingPassphraseHash(key.tokenSerial, key.digest.data(), iv.data(), offset + done, p, n,
                                                     p, n)
                    : Zxp_Encrypt(key.tokenSerial, key.keyId, key.keySubId, iv.data(), offset + done, p, n, p, n);
            if (s != 0)
                return s;
            done += n;
        }
        return code::Ok;
    }
    std::uint32_t lastError() override { return Internal_Zxp_GetLastError(); }
    std::uint32_t digest(std::span<const std::uint8_t> data, std::span<std::uint8_t, kDigestSize> out) override
    {
        // The one-shot call takes a 32-bit length, so larger data goes through a context, whose
        // add does the splitting.
        if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
            std::uint32_t status = 0;
            auto d = startDigest(status);
            if (!d)
                return status;
            if (std::uint32_t s = d->add(data); s != 0)
                return s;
            return d->finish(out);
        }
        return Zxp_HashBuffer(out.data(), data.data(), static_cast<std::uint32_t>(data.size()));
    }
    std::unique_ptr<DigestContext> startDigest(std::uint32_t& status) override
    {
        void* context = nullptr;
        status = Zxp_HashBuffer_Start(&context);
        if (status != 0)
            return nullptr;
        return std::make_unique<ZxpapiDigest>(context);
    }
};

} // namespace

CoreCrypto& zxpapiCrypto()
{
    static ZxpapiCrypto crypto;
    return crypto;
}

} // namespace zxp::maf
