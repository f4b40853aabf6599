// zxpldrsign --key <pem> [--allow-auto-start] -o <loader.dat>
// Issues the authorisation file the pre-boot manager checks before it starts type-2 users without
// a password. The key is the issuer's RSA-4096 private key; the manager must be built with its
// public half (-DZXP_LOADER_DAT_PUBLIC_KEY).
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "disk/preboot/ldrsign/LoaderDatIssuer.h"
#include "platform/Program.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpldrsign", "usage: zxpldrsign --key <pem> [--allow-auto-start] -o <loader.dat>\n"
                  "  Issues a loader.dat that authorises (or not) the automatic start of type-2 users.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    std::string key, output;
    bool allow = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--key" && i + 1 < argc)
            key = argv[++i];
        else if ((arg == "-o" || arg == "--output") && i + 1 < argc)
            output = argv[++i];
        else if (arg == "--allow-auto-start")
            allow = true;
        else
            return zxp::platform::usageError(kProgram);
    }
    if (key.empty() || output.empty())
        return zxp::platform::usageError(kProgram);
    std::vector<std::uint8_t> file;
    std::string error;
    if (!zxp::boot::ldrsign::IssueLoaderDat(key, allow, &file, &error)) {
        std::fprintf(stderr, "zxpldrsign: %s\n", error.c_str());
        return 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "zxpldrsign: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
