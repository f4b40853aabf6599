// A second client process for the tests: it talks to the same agent through the library, as
// another program of the session would.
//
//   zxpapi_test_peer login SERIAL PASSWORD
//   zxpapi_test_peer wait-event SERIAL EVENT READY-FILE TIMEOUT-MS
//   zxpapi_test_peer encrypt SERIAL KEYID SUBID LENGTH EXPECTED-SHA1 ROUNDS
//   zxpapi_test_peer transform SERIAL KEYID SUBID IV-HEX OFFSET DATA-HEX   (prints the result in hex)
#include "Hex.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/text/Text.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zxp::zxpapi::testing::fromHex;
using zxp::zxpapi::testing::toHex;

std::uint32_t hex(const char* s)
{
    // Reads up to the first character that is not a hex digit, and gives 0 when there is none:
    // "00000BAD" becomes 0x0BAD.
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 16));
}

// Set before the callback is registered, so that onEvent does not compare an early event with the
// initial zeros.
std::atomic<std::uint32_t> g_wantedSerial{0}, g_wantedEvent{0};
std::atomic<bool> g_seen{false};

void onEvent(std::uint32_t serial, std::uint32_t event, void*)
{
    // Events of other tokens and other kinds pass by without effect; only the exact pair ends the
    // wait.
    if (serial == g_wantedSerial && event == g_wantedEvent)
        g_seen = true;
}

int login(char** argv)
{
    const auto password = zxp::platform::toUtf16(argv[3]);
    const ZXP_STATUS s =
        Zxp_LoginWithPasswordW(hex(argv[2]), password->c_str(), static_cast<std::uint32_t>(password->size()));
    // The full status goes to the output, because an exit status has room for only its low eight
    // bits.
    std::printf("%08X\n", s);
    return s == 0 ? 0 : 1;
}

int waitEvent(char** argv)
{
    g_wantedSerial = hex(argv[2]);
    g_wantedEvent = static_cast<std::uint32_t>(std::atoi(argv[3]));
    // 2 says that listening failed, which the test can tell from 1, the event that did not come in
    // time.
    if (Zxp_AddTokenEventCallback(onEvent, nullptr) != 0)
        return 2;
    // Written only after the registration has succeeded, because the test takes this file as its
    // signal to cause the event. The temporary stream closes the file at the end of the statement.
    std::ofstream(argv[4]) << "ready";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[5]));
    while (!g_seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Zxp_RemoveTokenEventCallback(onEvent, nullptr);
    // Looks at the flag again instead of the clock, so an event that arrives just as the time runs
    // out still counts.
    return g_seen ? 0 : 1;
}

// The pattern the test transforms as well: byte i is (i * 7 + 3) mod 256.
int encrypt(char** argv)
{
    const std::uint32_t serial = hex(argv[2]), keyId = hex(argv[3]);
    const auto subId = static_cast<std::uint16_t>(hex(argv[4]));
    const std::size_t length = std::strtoul(argv[5], nullptr, 10);
    const std::string expected = argv[6];
    const int rounds = std::atoi(argv[7]);
    const std::uint8_t iv[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::vector<std::uint8_t> plain(length), data(length);
    for (std::size_t i = 0; i < length; ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (int round = 0; round < rounds; ++round) {
        data = plain;
        // 200000 bytes go as three pieces of 65535 and one of 3395. `at` is passed as the stream
        // offset too, so the pieces continue one stream, although 65535 is not a multiple of 8 or
        // 16 and later pieces start inside a cipher block.
        for (std::size_t at = 0; at < length; at += 65535) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(65535, length - at));
            if (Zxp_Encrypt(serial, keyId, subId, iv, at, data.data() + at, n, data.data() + at, n) != 0)
                return 2;
        }
        std::uint8_t digest[20];
        Zxp_HashBuffer(digest, data.data(), static_cast<std::uint32_t>(length));
        // The digest is compared as text, so the caller must write it in the same form as toHex
        // does.
        if (toHex(digest, sizeof digest) != expected) {
            std::printf("round %d: %s\n", round, toHex(digest, sizeof digest).c_str());
            return 1;
        }
        // Applying the same key stream again from offset 0 must give the plain bytes back. This
        // time everything goes in one call, so it also shows that the pieces above and a single
        // run agree.
        if (Zxp_Encrypt(serial, keyId, subId, iv, 0, data.data(), static_cast<std::uint32_t>(length), data.data(),
                        static_cast<std::uint32_t>(length)) != 0 ||
            data != plain)
            return 1;
    }
    return 0;
}

// One transform as any program of the user's session does it.
int transform(char** argv)
{
    const std::uint32_t serial = hex(argv[2]), keyId = hex(argv[3]);
    const auto subId = static_cast<std::uint16_t>(hex(argv[4]));
    const std::vector<std::uint8_t> iv = fromHex(argv[5]);
    const std::uint64_t offset = std::strtoull(argv[6], nullptr, 10);
    std::vector<std::uint8_t> data = fromHex(argv[7]);
    // Zxp_Encrypt gets only a pointer to the IV, so a short one has to be caught here, before
    // bytes past its end are read.
    if (iv.size() != 20)
        return 2;
    const auto n = static_cast<std::uint32_t>(data.size());
    // Input and output are the same buffer; the transform works in place.
    if (Zxp_Encrypt(serial, keyId, subId, iv.data(), offset, data.data(), n, data.data(), n) != 0)
        return 1;
    std::printf("%s\n", toHex(data.data(), data.size()).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // 3 is kept for a library that could not be initialised, so a test can tell it from the
    // results 0 to 2 of the commands.
    if (Zxp_Initialise() != 0)
        return 3;
    const std::string command = argc > 1 ? argv[1] : "";
    // Stays 4 for an unknown command or a wrong number of arguments. argc counts the program and
    // the command too, so "login SERIAL PASSWORD" makes 4.
    int result = 4;
    if (command == "login" && argc == 4)
        result = login(argv);
    else if (command == "wait-event" && argc == 6)
        result = waitEvent(argv);
    else if (command == "encrypt" && argc == 8)
        result = encrypt(argv);
    else if (command == "transform" && argc == 8)
        result = transform(argv);
    Zxp_Uninitialise();
    return result;
}
