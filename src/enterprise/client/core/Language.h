#pragma once
// The client's user-interface language: the suite's language values under
// Software\Quenlow Systems Limited\Zentrox+\Language, else the session's locale (the platform's
// locale table).
#include <cstdint>
#include <string_view>

namespace zxp::enterprise {

// True with a non-zero id. `isVolatile` tells whether HKCU's UseVolatile value exists (even when
// it is 0 and a later source gives the language).
bool GetClientUILanguage(std::uint16_t& language, bool& isVolatile);

} // namespace zxp::enterprise
