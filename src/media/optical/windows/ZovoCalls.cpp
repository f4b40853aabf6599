// The wizard's real seams: policy, the key-file, the password scores and the token relay of the
// front-end library, the burn's real seams with the program's texts.
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "media/optical/windows/ZovoSheet.h"
#include "media/optical/windows/ZovoTexts.h"

#include <QApplication>

namespace zxp::optical {

// Wraps the library calls as callables, which the pages reach through the sheet's calls(). The
// master pointer is stored and also captured by burnSeams, so it has to stay valid as long as
// these calls are used. RecorderPage accepts null and then offers no recorder.
ZovoCalls realZovoCalls(DiscMaster* master)
{
    ZovoCalls calls;
    calls.policySingleKey = [](std::uint32_t serial, std::uint32_t& keyId, std::uint16_t& keySubId) {
        return ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(serial, TRUE, nullptr, &keyId, &keySubId) != FALSE;
    };
    calls.keyPresent = [](std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId) {
        // A result of 0 means that the key was found.
        return Zxp_FindEncryptionKey(serial, keyId, keySubId, nullptr) == 0;
    };
    calls.targetScore = [](std::uint32_t serial, std::uint32_t& flags, std::uint32_t& strength) {
        return ZxpFEApi_GetTargetPassphraseScore(serial, &flags, &strength);
    };
    calls.score = [](const std::u16string& password, std::uint32_t flags, std::uint32_t strength, std::uint32_t& met) {
        return ZxpFEApi_CalculatePassphraseScore(password.c_str(), flags, strength, &met);
    };
    calls.scoreText = [](std::uint32_t flags, std::uint32_t strength) {
        char16_t text[256]{};
        // Passing 255 leaves the last of the 256 zeroed units as terminator, so the string built
        // below ends inside the buffer.
        ZxpFEApi_GetPassphraseScoreText(flags, strength, text, 255);
        return std::u16string(text);
    };
    calls.policyHint = [](std::uint32_t met, std::uint32_t flags, std::uint32_t strength) {
        char16_t text[400]{};
        ZxpFEApi_GetPassphrasePolicyHintText(met, flags, strength, text, 400);
        return std::u16string(text);
    };
    calls.relayTokenEvents = [](ui::ControlHost& page) { return feapi::keys::relayTokenEvents(page); };
    calls.master = master;
    // Run when a burn starts, not here; BurnPage calls it on the worker's thread.
    calls.burnSeams = [master] { return DefaultBurnSeams(master, zovoTextUtf8); };
    calls.beep = [] { QApplication::beep(); };
    return calls;
}

} // namespace zxp::optical
