// The shared library as programs load it: only the ZXPMAF_* exports, and without the front-end
// library in the process every call that needs it fails cleanly.
#include "file-api/ZXPMAFApi.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

namespace {

TEST(ZXPMAFApiLibrary, ExportsExactlyItsFunctions)
{
    void* lib = ::dlopen("libZXPMAFApi.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    const char* const exports[] = {
        "ZXPMAF_EncryptFileW",        "ZXPMAF_EncryptFileA",        "ZXPMAF_EncryptFile_PickerW",
        "ZXPMAF_EncryptFile_PickerA", "ZXPMAF_EncryptFile_KeyW",    "ZXPMAF_EncryptFile_KeyA",
        "ZXPMAF_EncryptFile_HashW",   "ZXPMAF_EncryptFile_HashA",   "ZXPMAF_DecryptFileW",
        "ZXPMAF_DecryptFileA",        "ZXPMAF_GetFileInfoW",        "ZXPMAF_GetFileInfoA",
        "ZXPMAF_EncryptBufferAPIA",   "ZXPMAF_EncryptBufferAPIW",   "ZXPMAF_EncryptBufferAPIExA",
        "ZXPMAF_EncryptBufferAPIExW", "ZXPMAF_DecryptBufferAPIA",   "ZXPMAF_DecryptBufferAPIW",
        "ZXPMAF_DecryptBufferAPIExA", "ZXPMAF_DecryptBufferAPIExW", "ZXPMAF_GetMsgInfoA",
        "ZXPMAF_GetMsgInfoW",
    };
    for (const char* name : exports)
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    // The library's inside stays inside.
    EXPECT_EQ(::dlsym(lib, "_ZN3zxp3maf8frontEndEv"), nullptr);
    EXPECT_EQ(::dlsym(lib, "_ZN3zxp5shred8ShredPathERKNSt10filesystem7__cxx114pathE"), nullptr);
    ::dlclose(lib);
}

TEST(ZXPMAFApiLibrary, WithoutTheFrontEndLibraryCallsFailCleanly)
{
    zxp::testing::ScopedTestEnvironment env;
    const std::string file = (env.root() / "plain.bin").string();
    std::ofstream(file) << "not encrypted";
    const std::u16string path(file.begin(), file.end());
    // The front-end library's general failure: there is no front end to name the token.
    EXPECT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, path.c_str(), nullptr, nullptr), 0xC01C0001u);
    EXPECT_EQ(ZXPMAF_EncryptFile_KeyW(nullptr, ZXPMAF_FILE_SILENT, path.c_str(), nullptr, 1, 1), 0xC01C0001u);
    EXPECT_EQ(ZXPMAF_DecryptFileW(nullptr, 0, nullptr, nullptr, nullptr), 0xC01E0004u);
    std::uint32_t n = 0;
    EXPECT_EQ(ZXPMAF_EncryptBufferAPIA(nullptr, 0, "x", 1, nullptr, &n), 0xC01C0001u);
}

} // namespace
