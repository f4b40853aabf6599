#pragma once
// zovo's start-up checks before the wizard, in order: the crypto-core channel, the burn backend,
// a usable recorder, who is logged in and whether policy lets them encrypt removable media. The
// token library, policy, the access filter and the wizard itself are seams, so tests run every
// refusal with the program's own boxes.
#include <cstdint>
#include <functional>
#include <string>

namespace zxp::optical {

class DiscMaster;

struct ZovoStartCalls
{
    std::function<std::uint32_t()> openCryptCore; // 0 when the channel opened
    DiscMaster* master = nullptr;
    // False when the token library could not answer (nobody counts as logged in then).
    std::function<bool(std::uint32_t& serial, bool& loggedIn)> loggedInToken;
    std::function<bool(std::uint32_t serial)> canEncryptRemovable;
    std::function<void(bool starting)> notifyAccessFilter;
    // Runs the wizard to its end; true when it ended with Cancel.
    std::function<bool(bool loggedIn, std::uint32_t serial)> runWizard;
};

// Why no recorder can be used, as the refusal box says it: "ERROR: " and whether the user lacks
// the rights to the recorders or none were found.
std::u16string NoRecorderText(DiscMaster& master);

// The checks, then the wizard between the access filter's "start" and "done". A failed check shows
// its box and gives 1 before the filter hears anything; otherwise 1 for a cancelled wizard, else 0.
int RunZovoChecksAndWizard(const ZovoStartCalls& calls);

} // namespace zxp::optical
