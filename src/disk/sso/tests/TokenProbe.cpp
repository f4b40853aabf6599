// A test stand-in for the password module that follows pam_zxpfdesso: it checks nothing, but
// records in the PAM environment which of its stack lines the jumps led to (`mark=<name>`) and the
// token it found there, so a test can read both after pam_authenticate. With `settoken=<text>` it
// sets a token itself and ignores, standing in for a module before pam_zxpfdesso that prompted. In a
// password stack it stands in for the module that changed the password: `setold=` and `settoken=`
// become the old and the new token, and it succeeds.
#include <string>
#include <string_view>

#include <security/pam_modules.h>

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv)
{
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("settoken=")) {
            const std::string token(arg.substr(9));
            return pam_set_item(pamh, PAM_AUTHTOK, token.c_str()) == PAM_SUCCESS ? PAM_IGNORE : PAM_SYSTEM_ERR;
        }
        if (arg.starts_with("mark="))
            pam_putenv(pamh, ("ZXPSSO_MARK=" + std::string(arg.substr(5))).c_str());
    }
    const void* token = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &token) == PAM_SUCCESS && token != nullptr)
        pam_putenv(pamh, ("ZXPSSO_TOKEN=" + std::string(static_cast<const char*>(token))).c_str());
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**)
{
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int, int argc, const char** argv)
{
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const int item = arg.starts_with("settoken=") ? PAM_AUTHTOK : arg.starts_with("setold=") ? PAM_OLDAUTHTOK : 0;
        if (item == 0)
            continue;
        const std::string token(arg.substr(arg.find('=') + 1));
        if (pam_set_item(pamh, item, token.c_str()) != PAM_SUCCESS)
            return PAM_SYSTEM_ERR;
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t*, int, int, const char**)
{
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**)
{
    return PAM_SUCCESS;
}

} // extern "C"
