/*
 * Runs the extension's codecs and the ZXPMAF library in one process, so that what one side writes
 * can be read by the other. The suite set-up starts the agent, installs the key-file, logs in and
 * keeps the serial number and key ids in static members. Each test then gets its own directory,
 * front end and scripted services, which take their serial from those members. The lib* helpers
 * drive the library's side, while keyUse, passwordUse and writeWithKey prepare or run the
 * extension's side. All of them depend on the suite set-up having run first.
 */
#pragma once
// A fake machine with the real token agent, a logged-in key-file holding an AES key (slot 1) and a
// Blowfish key (slot 2), the message-and-file library's front end answered by its test double and
// the extension's services scripted, both naming that token.
#include "ScriptedServices.h"

#include "base/ByteOrder.h"
#include "base/codes/ExchangeCodes.h"
#include "base/codes/MessageFileCodes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/ZXPMAFApi.h"
#include "file-api/tests/FakeFrontEnd.h"
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zxp::exch::testing {

namespace fs = std::filesystem;
namespace code = codes::exchange;

// Both sides are given this digest and never the password text, so a test hands the same value to
// the library and to the scripted password prompt.
inline Digest digestOf(std::u16string_view password)
{
    Digest d{};
    zxp::zxpapi::passwordDigest(password, d);
    return d;
}

// Binary mode here and in writeAll keeps CR LF and other bytes unchanged on every platform; the
// round trips compare contents byte for byte.
inline std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

inline void writeAll(const fs::path& p, std::string_view bytes)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read as soon as the function returns.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ from one position to the next, so that a shifted or repeated piece shows.
inline std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    // The start value is fixed, so the same size always gives the same bytes and a failure can be
    // repeated. It must not be zero: shifts and XORs of zero stay zero and every byte would be
    // alike.
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline std::string text(const SecureBuffer& b)
{
    // Built from pointer and size, so a NUL inside the plaintext does not cut the comparison
    // short.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

struct TestKey
{
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
};

// The agent and its logged-in key-file are shared by the tests of a suite because they live in
// static members; everything else is new for each test. A derived class that overrides SetUp must
// call this one first, since it creates the directory and sets the serials.
class InteropTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(kPassword, [](zxp::zxpapi::keyfile::Body& body) {
            // Slot numbers count from 1 but s_keys counts from 0: the AES key of slot 1 lands in
            // s_keys[0] and the Blowfish key of slot 2 in s_keys[1].
            const std::pair<unsigned, zxp::zxpapi::Algorithm> keys[] = {{1, zxp::zxpapi::Algorithm::Aes},
                                                                        {2, zxp::zxpapi::Algorithm::Blowfish}};
            for (const auto& [n, algorithm] : keys) {
                // A failing ASSERT returns from the enclosing function, which here is only the
                // lambda; the lambda must therefore return nothing.
                ASSERT_TRUE(zxp::zxpapi::keyfile::addKey(body, n, algorithm, zxp::zxpapi::keyfile::toName(u"k"), 0));
                const auto* slot = body.slot(n);
                ASSERT_NE(slot, nullptr);
                s_keys[n - 1] = {slot->keyId, slot->keySubId};
            }
        });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }

protected:
    static constexpr std::u16string_view kPassword = u"interop test";

    void SetUp() override
    {
        frontEnd.serial = s_serial;
        scripted.serial = s_serial;
        // The directory carries the running test's name and TearDown removes it, so fixed file
        // names can be used without meeting another test's files. It lies under the agent's root,
        // so the agent has to outlive the test.
        m_dir = s_agent->env().root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path dir() const { return m_dir; }
    static std::u16string w(const fs::path& p) { return zxp::platform::toUtf16Lossy(p.string()); }

    // The index is that of s_keys, not a slot number: 0 is the AES key and 1 the Blowfish key.
    static KeyUseRecord keyUse(int i)
    {
        KeyUseRecord use;
        use.setTokenSerial(s_serial);
        use.setKeyId(s_keys[i].keyId);
        use.setKeySubId(s_keys[i].keySubId);
        return use;
    }
    // The record holds the digest and sets the password flag, which decides between password and
    // key. The key ids keep their defaults.
    static KeyUseRecord passwordUse(const Digest& password)
    {
        KeyUseRecord use;
        use.setTokenSerial(s_serial);
        use.setUsesPassword(true);
        std::copy(password.begin(), password.end(), use.passwordHash().begin());
        return use;
    }

    // The library's armoured message of a UTF-8 text, by the AES key or a password.
    std::string libEncrypt(const std::string& plain, const Digest* password, std::uint32_t flags)
    {
        // The third member is 1 for a key and 0 for a password. The key ids are filled in both
        // cases, so that member selects which part applies.
        EncryptionParams params{38, 0, password == nullptr ? 1u : 0u, s_keys[0].keyId, s_keys[0].keySubId, {}};
        if (password != nullptr)
            std::copy(password->begin(), password->end(), params.passphraseDigest);
        const std::u16string wide = zxp::platform::toUtf16Lossy(plain);
        std::uint32_t length = 0;
        // The first call only asks for the size. The caller's flags go into both calls, so that
        // the size belongs to the message that is really written.
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_SIZE_ONLY | ZXPMAF_MSG_USE_PARAMS | flags,
                                             wide.c_str(), static_cast<std::int32_t>(wide.size()), nullptr, &length,
                                             nullptr, &params),
                  0u);
        std::u16string out(length + 1, u'\0');
        // The length works in both directions: it goes in as the capacity, one unit more than
        // reported, and comes back as the number written, to which the buffer is then cut.
        length = static_cast<std::uint32_t>(out.size());
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_USE_PARAMS | flags, wide.c_str(),
                                             static_cast<std::int32_t>(wide.size()), out.data(), &length, nullptr,
                                             &params),
                  0u);
        out.resize(length);
        return zxp::platform::toUtf8(out).value_or(std::string());
    }
    // Returns the status instead of checking it, for tests that expect a refusal. Prompts are
    // switched off, so a password must be passed in. The plaintext is handed over only on status 0
    // and is otherwise left as it was.
    std::uint32_t libDecryptStatus(const std::string& armoured, const Digest* password, std::uint32_t flags,
                                   std::string* plain = nullptr)
    {
        const std::u16string wide = zxp::platform::toUtf16Lossy(armoured);
        std::u16string out(wide.size() + 16, u'\0');
        auto length = static_cast<std::uint32_t>(out.size());
        const std::uint32_t s = ZXPMAF_DecryptBufferAPIExW(nullptr, ZXPMAF_MSG_NEVER_PROMPT | flags, wide.c_str(),
                                                           static_cast<std::int32_t>(wide.size()), out.data(), &length,
                                                           password != nullptr ? password->data() : nullptr);
        if (s == 0 && plain != nullptr)
            *plain = zxp::platform::toUtf8(std::u16string_view(out.data(), length)).value_or(std::string());
        return s;
    }
    std::string libDecrypt(const std::string& armoured, const Digest* password)
    {
        std::string plain;
        EXPECT_EQ(libDecryptStatus(armoured, password, 0, &plain), 0u);
        return plain;
    }

    // The extension's writer with a key of the token, named by its key reference.
    static std::uint32_t writeWithKey(const fs::path& source, const fs::path& target, int i)
    {
        // The index selects everything together: 0 means algorithm 9 in slot 1, 1 means algorithm
        // 3 in slot 2. The serial fills bytes 2 to 5 of the token id, the same place as in
        // KeyChoice.
        std::array<std::uint8_t, 6> tokenId{};
        zxp::storeLe32(tokenId.data() + 2, s_serial);
        MessageKeyRef ref;
        ref.setAlgorithm(i == 0 ? 9 : 3); // AES, Blowfish
        ref.setKeyId(s_keys[i].keyId);
        ref.setKeySubId(s_keys[i].keySubId);
        const Digest none{};
        return WriteEncryptedFile(source, target, tokenId, ref, static_cast<std::uint16_t>(i + 1), none, 0, nullptr);
    }

    static inline zxp::zxpapi::testing::TestAgent* s_agent = nullptr;
    static inline std::uint32_t s_serial = 0;
    static inline TestKey s_keys[2];

    fs::path m_dir;
    // Each scoped binding is declared after the object it binds. Members are destroyed in reverse
    // order, so a binding ends before its object does.
    zxp::maf::testing::FakeFrontEnd frontEnd;
    zxp::maf::ScopedFrontEnd useFrontEnd{frontEnd};
    ScriptedServices scripted;
    ScopedServices useServices{scripted};
};

} // namespace zxp::exch::testing
