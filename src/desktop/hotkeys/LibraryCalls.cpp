// The hot keys' calls bound to the token, message-and-file and front-end libraries.
#include "clients/zxpapi/zxpapi.h"
#include "desktop/hotkeys/HotKeys.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"

namespace zxp::hotkeys {

namespace {

// Holds no state of its own: each call goes straight to a library, so one instance can serve every
// caller.
class LibraryHotKeyCalls final : public HotKeyCalls
{
public:
    std::uint32_t initialise() override { return static_cast<std::uint32_t>(Zxp_Initialise()); }
    void uninitialise() override { Zxp_Uninitialise(); }
    std::uint32_t lastError() override { return Internal_Zxp_GetLastError(); }
    std::uint32_t clipboardEncrypt(WindowHandle owner) override { return ZXPMAF_Clipboard_Encrypt(owner); }
    std::uint32_t clipboardDecrypt(WindowHandle owner, std::uint32_t flags) override
    {
        return ZXPMAF_Clipboard_Decrypt(owner, flags);
    }
    std::uint32_t clipboardClear() override { return ZXPMAF_Clipboard_Clear(); }
    void report(WindowHandle owner, std::uint32_t status, std::uint32_t extended, const std::u16string& text) override
    {
        // The pointer is good only while the caller's string lives and stays unchanged, which
        // covers the duration of this call.
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(owner, status, extended, text.c_str());
    }
};

} // namespace

HotKeyCalls& libraryHotKeyCalls()
{
    // Built on the first call and kept until the program exits, since ClipboardHotKeys stores only
    // a reference to it.
    static LibraryHotKeyCalls calls;
    return calls;
}

} // namespace zxp::hotkeys
