/*
 * Answers the tool's login, policy and error-report questions by passing each on to the front-end
 * library's C functions. The adapter keeps no state; statuses come back unchanged, and the two
 * report calls drop the library's own result.
 */
#include "desktop/text-encryption/TxtEncCalls.h"

#include "frontend-api/ZxpFEApi.h"

namespace zxp::txtenc {

namespace {

class LibraryCalls final : public TxtEncCalls
{
public:
    std::uint32_t getLoggedInToken(std::uint32_t* serial, bool* loggedIn) override
    {
        // The library wants a BOOL, which is wider than the caller's bool, so a local takes the
        // answer first.
        BOOL in = FALSE;
        const std::uint32_t status = ZxpFEApi_GetLoggedInToken(serial, &in);
        *loggedIn = in != FALSE;
        return status;
    }
    std::uint32_t policyFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags) override
    {
        return ZxpFEApi_Policy_GetFlagsAbsolute(serial, flags);
    }
    void displayError(WindowHandle owner, std::uint32_t status, const std::u16string& text) override
    {
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(owner, status, text.c_str());
    }
    void displayErrorContext(WindowHandle owner, std::uint32_t status, const std::u16string& context) override
    {
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(owner, status, context.c_str());
    }
};

} // namespace

TxtEncCalls& libraryTxtEncCalls()
{
    // Built at the first call and kept until the process ends, so callers may store its address.
    static LibraryCalls calls;
    return calls;
}

} // namespace zxp::txtenc
