#pragma once
// The front-end library as the tool's tests want it: a login state, policy flags, and the error
// reports it was asked to show.
#include "desktop/text-encryption/TxtEncCalls.h"

#include <string>
#include <vector>

namespace zxp::txtenc::fakes {

struct FakeTxtEncCalls : TxtEncCalls
{
    struct Report
    {
        WindowHandle owner;
        std::uint32_t status;
        std::u16string text;
        bool context;
    };
    std::uint32_t loginStatus = 0;
    bool loggedIn = true;
    std::uint32_t policyStatus = 0;
    std::uint32_t policyFlags = 0;
    std::vector<Report> reports;

    std::uint32_t getLoggedInToken(std::uint32_t* serial, bool* in) override
    {
        *serial = 0x80000001;
        *in = loggedIn;
        return loginStatus;
    }
    std::uint32_t policyFlagsAbsolute(std::uint32_t, std::uint32_t* flags) override
    {
        *flags = policyFlags;
        return policyStatus;
    }
    void displayError(WindowHandle owner, std::uint32_t status, const std::u16string& text) override
    {
        reports.push_back({owner, status, text, false});
    }
    void displayErrorContext(WindowHandle owner, std::uint32_t status, const std::u16string& context) override
    {
        reports.push_back({owner, status, context, true});
    }
};

} // namespace zxp::txtenc::fakes
