/*
 * Hands out pre-boot language data as a malloc block that the caller owns and gives back through
 * ZXPLANG_FreeMemory.
 */
#include <cstdlib>
#include <cstring>

#include "clients/language/LanguageData.h"
#include "clients/language/ZxpLang.h"

namespace {

constexpr std::uint32_t kInvalidArgument = 0x80070057;
constexpr std::uint32_t kOutOfMemory = 0x8007000E;

} // namespace

std::uint32_t ZXPLANG_MakeLanguageData(std::uint32_t kind, std::uint32_t langId, std::uint32_t reserved, void** data,
                                       std::uint32_t* size)
{
    if (data == nullptr || size == nullptr || reserved != 0)
        return kInvalidArgument;
    const auto block = zxp::language::makeLanguageData(kind, langId);
    // Empty for an unknown kind, or for a loader table over its size limit.
    if (!block)
        return kInvalidArgument;
    void* copy = std::malloc(block->size());
    if (copy == nullptr)
        return kOutOfMemory;
    // The outputs are set only after this point, so a failed call leaves both untouched.
    std::memcpy(copy, block->data(), block->size());
    *data = copy;
    *size = static_cast<std::uint32_t>(block->size());
    return 0;
}

void ZXPLANG_FreeMemory(void* data)
{
    std::free(data);
}
