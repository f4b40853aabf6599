/*
 * Hands the buffer to the token agent under the key's two contexts and returns the agent's result
 * code unchanged as the transform's own.
 */
#include "archive/engine/TokenCipher.h"

#include "clients/service/ZxpComm.h"

namespace zxp::archive {

std::uint32_t TokenCipher::transform(const ZpkKeyContext& key, std::uint8_t* data, std::uint32_t length,
                                     std::uint64_t offset)
{
    return ZXPCOMM_TOKEN_EncryptBufferWithContext(contextValue(key.tokenContext), contextValue(key.keyContext), length,
                                                  data, offset, key.iv);
}

} // namespace zxp::archive
