#pragma once
// What the text encryption tool asks of the front-end library (login, policy and its error
// reports), as one seam: bound to the library in the program, answered by tests with any state.
// The clipboard and token calls are the hot keys' own (hotkeys::HotKeyCalls).
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string>

namespace zxp::txtenc {

class TxtEncCalls
{
public:
    virtual ~TxtEncCalls() = default;
    virtual std::uint32_t getLoggedInToken(std::uint32_t* serial, bool* loggedIn) = 0;
    virtual std::uint32_t policyFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags) = 0;
    // An error report with a leading text.
    virtual void displayError(WindowHandle owner, std::uint32_t status, const std::u16string& text) = 0;
    // An error report with a context ("... while attempting to ...").
    virtual void displayErrorContext(WindowHandle owner, std::uint32_t status, const std::u16string& context) = 0;
};

TxtEncCalls& libraryTxtEncCalls();

// The policy bit that forbids the tool.
inline constexpr std::uint32_t kPolicyNoTextTools = 0x10;

} // namespace zxp::txtenc
