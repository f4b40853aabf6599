// The info tip: its lines for key and password files, the key serial, and sizes past 4 GiB.
#include "FakeShellCalls.h"

#include "desktop/shell/InfoTip.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

using namespace zxp::shell;
using namespace zxp::shell::testing;

namespace {

// A fresh "tips" folder is made for each test. `use` takes `calls` in its initialiser, so `calls`
// must stay declared before it: members are built in declaration order and torn down in reverse.
class InfoTipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ZENTROX_USER_DIR must be set before the tests run, since a path cannot be built from a
        // null pointer.
        m_dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / "tips";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    fs::path dir() const { return m_dir; }

    FakeShellCalls calls;
    ScopedShellCalls use{calls};
    fs::path m_dir;
};

TEST_F(InfoTipTest, KeyFileTipHasSixLinesEachEndingInABreak)
{
    writeAll(dir() / "k.zxp", fakeEncrypted(std::string(1000, 'k'), false));
    InfoTip tip;
    ASSERT_EQ(tip.Load(dir() / "k.zxp"), kS_OK);
    std::u16string text;
    ASSERT_EQ(tip.GetInfoTip(text), kS_OK);
    // The payload is 1000 bytes and the file 1011, so the fake format adds 11. The original size
    // does not follow the payload: it reads 1.30 KB for a one-byte payload too.
    EXPECT_EQ(text, u"Type: Zentrox+ Encrypted File\n"
                    u"Encrypted Size: 1011 bytes\n"
                    u"Original Size: 1.30 KB\n"
                    u"Method: Encryption Key\n"
                    u"Algorithm: AES\n"
                    u"Key Serial: 00001A2B0003\n"
                    u"Encrypted On: Tue, Mar 05 2024 14:07:09\n");
    // Load and GetInfoTip together make one initialise call, and it is paired with one
    // uninitialise call.
    EXPECT_EQ(calls.initialiseCalls, 1);
    EXPECT_EQ(calls.uninitialiseCalls, 1);
}

TEST_F(InfoTipTest, PasswordFileTipHasFourLines)
{
    writeAll(dir() / "p.zxp", fakeEncrypted("x", true));
    InfoTip tip;
    ASSERT_EQ(tip.Load(dir() / "p.zxp"), kS_OK);
    std::u16string text;
    ASSERT_EQ(tip.GetInfoTip(text), kS_OK);
    EXPECT_EQ(text, u"Type: Zentrox+ Encrypted File\n"
                    u"Encrypted Size: 12 bytes\n"
                    u"Original Size: 1.30 KB\n"
                    u"Method: Password\n"
                    u"Encrypted On: Tue, Mar 05 2024 14:07:09\n");
}

TEST_F(InfoTipTest, FilesWithoutSignatureOrWithRefusedHeadersGetNoTip)
{
    writeAll(dir() / "plain.zxp", "hello there, world");
    InfoTip tip;
    EXPECT_EQ(tip.Load(dir() / "plain.zxp"), kE_FAIL);
    EXPECT_EQ(tip.Load(dir() / "missing.zxp"), kE_FAIL);
    // The signature alone, with a header the library refuses.
    writeAll(dir() / "sig.zxp", std::string(reinterpret_cast<const char*>(kEncryptedSignature), 10));
    // Load accepts the bare signature, so the refusal shows up in GetInfoTip, which must then
    // leave the caller's text as it was.
    ASSERT_EQ(tip.Load(dir() / "sig.zxp"), kS_OK);
    std::u16string text = u"unchanged";
    EXPECT_EQ(tip.GetInfoTip(text), kE_FAIL);
    EXPECT_EQ(text, u"unchanged");
}

TEST_F(InfoTipTest, EncryptedFilesOfFourGibibytesAndMoreShowTheirWholeSize)
{
    const fs::path big = dir() / "big.zxp";
    writeAll(big, fakeEncrypted("x", false));
    // A sparse file: the size is what counts, no blocks are written.
    ASSERT_EQ(::truncate(big.c_str(), (5LL << 30) + (512LL << 20)), 0);
    InfoTip tip;
    ASSERT_EQ(tip.Load(big), kS_OK);
    std::u16string text;
    ASSERT_EQ(tip.GetInfoTip(text), kS_OK);
    // 5 GiB plus 512 MiB is exactly 5.5 GiB. A size cut to 32 bits would lose 4 GiB and show 1.50
    // GB instead.
    EXPECT_NE(text.find(u"Encrypted Size: 5.50 GB\n"), std::u16string::npos) << zxp::platform::toUtf8Lossy(text);
}

TEST(FormatByteSize, ThreeSignificantDigitsCutNotRounded)
{
    struct Case
    {
        std::uint64_t bytes;
        std::u16string text;
    };
    // 11240 bytes are 10.97 KB and show as 10.9, where rounding would give 11.0. The largest
    // 64-bit value is just under 16 EB and shows as 15.9.
    const Case cases[] = {
        {0, u"0 bytes"},       {1023, u"1023 bytes"},          {1024, u"1.00 KB"},
        {1340, u"1.30 KB"},    {10 * 1024 + 1000, u"10.9 KB"}, {1023 * 1024, u"1023 KB"},
        {2400016, u"2.28 MB"}, {(4ULL << 30) + 1, u"4.00 GB"}, {0xFFFFFFFFFFFFFFFFULL, u"15.9 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

} // namespace
