// The shared library carries the dialogs' exports under the names the programs bind to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <dlfcn.h>

namespace {

// Loads the library that lies beside the test program and looks up each export by its plain C
// name, so a name that is misspelled, mangled or hidden fails here.
TEST(DialogExports, EveryNameIsExportedAsSpelled)
{
    // The link leads to the running test itself, so the working directory does not matter.
    const std::string path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libZxpFEApi.so").string();
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const char* const names[] = {
        "ZxpFEApi_IsSessionInactive",
        "ZxpFEApi_IsScreenSaverActive",
        "ZxpFEApi_ShowInactivityWarning",
        "ZxpFEApi_ShowExitTimedWarning",
        "ZxpFEApi_EnterPassword",
        "ZxpFEApi_PWQuality_Attach",
        "ZxpFEApi_PWQuality_Detach",
        "ZxpFEApi_PWQuality_SetQuality",
        "ZxpFEApi_PWQuality_GetQuality",
        "ZxpFEApi_PWQuality_SetRange",
        "ZxpFEApi_ShowHelpDeskInfo",
        "ZxpFEApi_AskSuspendRMEPolicy",
        "ZxpFEApi_AboutBox",
        "ZxpFEApi_ShowSplashScreen",
        "ZxpFEApi_KeyGenerateWizard",
        "ZxpFEApi_FDEPassSet",
    };
    for (const char* name : names)
        EXPECT_NE(::dlsym(library, name), nullptr) << name;
    ::dlclose(library);
}

} // namespace
