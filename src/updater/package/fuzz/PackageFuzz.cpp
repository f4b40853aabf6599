// One input as a package file: read, checked against a root that is not there (the signature
// parse and chain attempt still run), its signer and manifest read.
#include "updater/package/UpdatePackage.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("zxpupdpkg-fuzz-" + std::to_string(::getpid()) + ".zup");
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    (void)zxp::updater::VerifyPackageTrust(file, "/nonexistent/maker-root.pem");
    (void)zxp::updater::VerifyPackageSigner(file);
    std::string value;
    (void)zxp::updater::GetPackageProperty(file, "ProductVersion", value);
    (void)zxp::updater::ParseVersion(value);
    std::remove(file.c_str());
    return 0;
}
