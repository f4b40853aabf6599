// A registry value read as the server certificate: it is refused or gives a key whose stated size
// is the modulus's own, and an accepted key encrypts a block of the largest allowed size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "enterprise/client/protocol/PayloadCrypto.h"

using namespace zxp::enterprise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ServerCertificate certificate;
    if (ParseServerCertificate(std::span(data, size), certificate) != 0)
        return 0;
    if (certificate.bits == 0 || certificate.bits > 1024 || certificate.bytes() < 12)
        std::abort();
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> block(certificate.bytes() - 11, 0x41);
    if (RsaEncryptWithCertificate(certificate, block, out) == 0 && out.size() != certificate.bytes())
        std::abort();
    return 0;
}
