// The shared library as programs load it: only its exports, with the front-end library it links
// loaded beside it.
#include "file-api/ZXPMAFApi.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

namespace {

TEST(ZXPMAFApiLibrary, ExportsExactlyItsFunctions)
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this tests the
    // copy the program was started with. The handle still counts as a reference, which dlclose
    // gives back.
    void* lib = ::dlopen("libZXPMAFApi.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // These are looked up as plain C names, so an export that is renamed, dropped or given C++
    // linkage fails with its name in the message.
    const char* const exports[] = {
        "ZXPMAF_EncryptFileW",          "ZXPMAF_EncryptFileA",          "ZXPMAF_EncryptFile_PickerW",
        "ZXPMAF_EncryptFile_PickerA",   "ZXPMAF_EncryptFile_KeyW",      "ZXPMAF_EncryptFile_KeyA",
        "ZXPMAF_EncryptFile_HashW",     "ZXPMAF_EncryptFile_HashA",     "ZXPMAF_DecryptFileW",
        "ZXPMAF_DecryptFileA",          "ZXPMAF_GetFileInfoW",          "ZXPMAF_GetFileInfoA",
        "ZXPMAF_EncryptBufferAPIA",     "ZXPMAF_EncryptBufferAPIW",     "ZXPMAF_EncryptBufferAPIExA",
        "ZXPMAF_EncryptBufferAPIExW",   "ZXPMAF_DecryptBufferAPIA",     "ZXPMAF_DecryptBufferAPIW",
        "ZXPMAF_DecryptBufferAPIExA",   "ZXPMAF_DecryptBufferAPIExW",   "ZXPMAF_GetMsgInfoA",
        "ZXPMAF_GetMsgInfoW",           "ZXPMAF_ShowWorkingDialogW",    "ZXPMAF_ShowWorkingDialogA",
        "ZXPMAF_GetWorkingDialog",      "ZXPMAF_KillWorkingDialog",     "ZXPMAF_SetWorkingMessageW",
        "ZXPMAF_SetWorkingMessageA",    "ZXPMAF_Clipboard_Clear",       "ZXPMAF_Clipboard_IsEmpty",
        "ZXPMAF_Clipboard_Encrypt",     "ZXPMAF_Clipboard_Decrypt",     "ZxpFldr_RegisterWithFilter",
        "ZxpFldr_UnRegisterWithFilter", "ZxpFldr_InformFolderRemove",   "ZxpFldr_InformFolderRename",
        "ZxpFldr_IsFolderProtected",    "ZxpFldr_HasProtectedParent",   "ZxpFldr_GetProtectedRoot",
        "ZxpFldr_HasProtectedChild",    "ZxpFldr_PathIsFolder",         "ZxpFldr_IsSlowPath",
        "ZxpFldr_IsFilterPassive",      "ZxpFldr_IsFileInUse",          "ZxpFldr_GetDriveAccessState",
        "ZxpFldr_ConvertApiAlgoType",   "ZxpFldr_ConvertAlgoTypeToApi", "ZxpFldr_GetFolderInfo",
        "ZxpFldr_SetFolderHideOption",  "ZxpFldr_IsFolderDeleteable",   "ZxpFldr_DeleteEncryptedFolder",
        "ZxpFldr_IsFolderEncryptable",
    };
    for (const char* name : exports)
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    // The library's inside stays inside.
    EXPECT_EQ(::dlsym(lib, "_ZN3zxp3maf8frontEndEv"), nullptr);
    // dlsym on a handle also searches the library's dependencies, so a null here covers the
    // front-end library too.
    EXPECT_EQ(::dlsym(lib, "_ZN3zxp5shred8ShredPathERKNSt10filesystem7__cxx114pathE"), nullptr);
    ::dlclose(lib);
}

TEST(ZXPMAFApiLibrary, TheFrontEndLibraryComesWithItAndItsFailuresPassThrough)
{
    // The programs load only this library; the front-end library comes as its dependency.
    void* fe = ::dlopen("libZxpFEApi.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fe, nullptr) << ::dlerror();
    // Each library keeps its own copy of the secure-delete engine inside.
    EXPECT_EQ(::dlsym(fe, "_ZN3zxp5shred8ShredPathERKNSt10filesystem7__cxx114pathE"), nullptr);
    using GetLoggedInToken = std::uint32_t (*)(std::uint32_t*, int*);
    // Fetched by name at run time, so the type written above must match the real function; the
    // compiler cannot check it.
    const auto getLoggedInToken = reinterpret_cast<GetLoggedInToken>(::dlsym(fe, "ZxpFEApi_GetLoggedInToken"));
    ASSERT_NE(getLoggedInToken, nullptr);

    // Must exist before the first token call, so that the search runs against the empty
    // environment.
    zxp::testing::ScopedTestEnvironment env;
    // No token library agent in this fresh machine: the front end's token search fails.
    std::uint32_t serial = 0;
    int loggedIn = 0;
    // The front end's own answer becomes the expected value, so the calls below are held to
    // passing it on unchanged, whatever the code is.
    const std::uint32_t noToken = getLoggedInToken(&serial, &loggedIn);
    // A zero would mean success and make the comparisons below prove nothing.
    ASSERT_NE(noToken, 0u);

    const std::string file = (env.root() / "plain.bin").string();
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is used.
    std::ofstream(file) << "not encrypted";
    const std::u16string path(file.begin(), file.end());
    // The file is not encrypted, yet the token failure is what comes back, so the token search is
    // answered before the content is judged.
    EXPECT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, path.c_str(), nullptr, nullptr), noToken);
    EXPECT_EQ(ZXPMAF_EncryptFile_KeyW(nullptr, ZXPMAF_FILE_SILENT, path.c_str(), nullptr, 1, 1), noToken);
    // A null path gets its own fixed code, although a token search would fail here as well.
    EXPECT_EQ(ZXPMAF_DecryptFileW(nullptr, 0, nullptr, nullptr, nullptr), 0xC01E0004u);
    std::uint32_t n = 0;
    // The buffer calls pass the same failure on, even with no output buffer and a length of zero.
    EXPECT_EQ(ZXPMAF_EncryptBufferAPIA(nullptr, 0, "x", 1, nullptr, &n), noToken);
    ::dlclose(fe);
}

} // namespace
