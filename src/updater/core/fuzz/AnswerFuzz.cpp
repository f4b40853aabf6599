// One input as a check answer (version text), a command-line word and a language-file format.
#include "updater/core/CommandLine.h"
#include "updater/core/Strings.h"
#include "updater/core/Version.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const zxp::updater::UpdaterVersion v = zxp::updater::ParseVersion(text);
    const std::string formatted = zxp::updater::FormatVersion(&v, true);
    // A formatted version reads back as itself.
    if (!(zxp::updater::ParseVersion(formatted) == v))
        __builtin_trap();
    zxp::updater::CUpdaterCmdLine line;
    line.ParseParam(text);
    (void)zxp::updater::FormatText(text, {"a", "1"});
    return 0;
}
