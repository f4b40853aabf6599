/*
 * Gives the optical tests a working environment and the means to compare results with outside
 * programs. SetUp installs the key-file, serves the device, opens the channel and logs in, in that
 * order; the tests then build blocks from the serial and key ids it leaves in the members. A
 * derived fixture with its own SetUp must call this one before using them. The free functions pass
 * data to command-line tools as files and hex text.
 */
#pragma once
// A logged-in key-file with one AES key, the crypto-core device served in the test's process and
// the disc writer's channel open on it; and a shell for the real peers (openssl, python3, xorriso).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clients/zxpapi/tests/TestAgent.h"
#include "enterprise/client/helpers/CryptCoreSession.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/optical/OpticalCryptCore.h"
#include "testing/ReadRest.h"

namespace zxp::optical::testing {

using Bytes = std::vector<std::uint8_t>;

// Standard output of a shell command; exit status in status.
inline std::string shell(const std::string& command, int* status = nullptr)
{
    // Only standard output is collected. If the pipe cannot be opened, status is left untouched,
    // which is why callers start it at -1; a command ended by a signal gives -1 too.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        out.append(buffer.data(), n);
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Two lower-case digits a byte, high half first, so 0xA0 becomes "a0", the form openssl takes for
// -K and -iv.
inline std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline Bytes readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// Replaces an existing file; the parent folder must already exist.
inline void writeAll(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class OpticalFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes,
                                                zxpapi::keyfile::toName(u"Disc key sixteen"), 0));
            // The ids are read back from the slot because addKey has only just filled it.
            keyId = body.slots[0].keyId;
            subId = body.slots[0].keySubId;
        });
        crypt = rdd::testing::serveCryptCore();
        ASSERT_EQ(CryptCoreOpenChannel(), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        // Room for 16 characters and the terminator.
        char name[17]{};
        ASSERT_EQ(Zxp_GetTokenNameA(serial, name, sizeof name), 0u);
        tokenName = name;
    }
    void TearDown() override
    {
        (void)Zxp_Logout(serial);
        // The channel is closed while the device still runs, since crypt is destroyed only after
        // TearDown.
        enterprise::CryptCoreShutdown();
    }

    zxpapi::testing::TestAgent agent;
    const std::u16string password = u"key-file password";
    std::uint32_t serial = 0;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    std::string tokenName;
    std::unique_ptr<devicelink::DeviceServer> crypt;
};

} // namespace zxp::optical::testing
