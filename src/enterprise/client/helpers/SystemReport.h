#pragma once
// GatherSystemInformation: the workstation's report from the system information library, copied
// into a buffer the caller owns (length + 1 bytes, NUL-terminated) and released with
// FreeSystemInformationText. The library's failure status is passed through; 0xC00B000D when the
// copy cannot be allocated (the library's record is released either way).
#include <cstdint>

namespace zxp::enterprise {

inline constexpr std::uint32_t kEsOutOfMemory = 0xC00B000D;

std::uint32_t GatherSystemInformation(std::uint32_t sectionFlags, std::uint32_t formatFlags, char** text,
                                      std::uint32_t* length);
void FreeSystemInformationText(char* text);

} // namespace zxp::enterprise
