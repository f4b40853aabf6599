// The exports against the real token library and its agent: a logged-in key-file with an AES and a
// Blowfish key, the front end answered by a double that names that token.
#include "FakeFrontEnd.h"

#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/Clipboard.h"
#include "file-api/Codes.h"
#include "file-api/MessageViewer.h"
#include "file-api/Resources.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"
#include "testing/ReadRest.h"
#include "ui/ControlHost.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPlainTextEdit>

#include <fstream>

using namespace zxp::maf;
using namespace zxp::maf::testing;
namespace fs = std::filesystem;
namespace keyfile = zxp::zxpapi::keyfile;

namespace {

constexpr std::u16string_view kPassword = u"export test";

// The ids under which the token holds a key. They are known only after the key was added, so the
// suite reads them back from the key-file.
struct Key
{
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
};

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// The stream is a temporary, so it is flushed and closed by the time the function returns and the
// exports can open the file.
void writeAll(const fs::path& p, std::string_view bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The exports take a passphrase as this digest, not as text, so the tests must derive it the same
// way for both directions.
Digest digestOf(std::u16string_view password)
{
    Digest d{};
    zxp::zxpapi::passwordDigest(password, d);
    return d;
}

// The deterministic content of the golden files.
std::string goldenContent()
{
    // Whole lines are added until there are at least 70000 bytes, then the text is cut to exactly
    // that, possibly inside a line. Any change here breaks the comparison with the stored golden
    // file.
    std::string s;
    for (std::size_t i = 0; s.size() < 70000; ++i)
        s += "Line " + std::to_string(i) + " of the Zentrox+ golden file.\n";
    return s.substr(0, 70000);
}

// The agent, its logged-in token and the two keys are shared by the whole suite, while the
// directory, front end and scripted prompts are made anew for each test. Changes to frontEnd
// therefore last for one test only.
class ExportsTest : public ::testing::Test
{
public:
    // GoogleTest also runs this for the derived ClipboardTest suite, which gets an agent, a serial
    // and keys of its own. The matching tear-down deletes the old agent first, so the static
    // pointer is free again.
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(kPassword, [](keyfile::Body& body) {
            const std::pair<unsigned, zxp::zxpapi::Algorithm> keys[] = {{1, zxp::zxpapi::Algorithm::Aes},
                                                                        {2, zxp::zxpapi::Algorithm::Blowfish}};
            for (const auto& [n, algorithm] : keys) {
                // A failing ASSERT in here leaves only this lambda, not the set-up around it.
                ASSERT_TRUE(keyfile::addKey(body, n, algorithm, keyfile::toName(u"k"), 0));
                const auto* slot = body.slot(n);
                ASSERT_NE(slot, nullptr);
                // Key number 1 goes to s_keys[0], the AES key, and number 2 to s_keys[1], the
                // Blowfish key. The tests rely on this order when they compare algorithm names.
                s_keys[n - 1] = {slot->keyId, slot->keySubId};
            }
        });
        // The key-file token must be enabled before the login that names its serial, and the tests
        // need both to use its keys.
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }

protected:
    void SetUp() override
    {
        // The exports take the token from the front end, so it must name the one that was just
        // logged in.
        frontEnd.serial = s_serial;
        // Inside the agent's fake machine: another set of places would start another agent.
        m_dir = s_agent->env().root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path dir() const { return m_dir; }
    std::u16string w(const fs::path& p) const { return zxp::platform::toUtf16Lossy(p.string()); }

    static inline zxp::zxpapi::testing::TestAgent* s_agent = nullptr;
    static inline std::uint32_t s_serial = 0;
    static inline Key s_keys[2];

    fs::path m_dir;
    FakeFrontEnd frontEnd;
    // Declared after frontEnd, so it is built later and destroyed earlier; the installed front end
    // is thus alive as long as it is in use.
    ScopedFrontEnd useFrontEnd{frontEnd};
    zxp::ui::ScriptedPrompts prompts;
};

TEST_F(ExportsTest, EveryEncryptingFormRoundTrips)
{
    const Digest passphrase = digestOf(u"correct horse");
    // 70003 bytes: a long even run with a different end, so that a lost or misplaced tail shows
    // up.
    const std::string content = std::string(70000, 'z') + "end";
    const fs::path plain = dir() / "plain.bin";
    writeAll(plain, content);
    const std::string p8 = plain.string();
    const std::u16string p16 = w(plain);

    // One way of calling an encrypting export, with what the file information must say afterwards.
    // The closure receives the target in both encodings and uses the one its export takes.
    struct Case
    {
        const char* name;
        std::function<std::uint32_t(const char16_t*, const char*)> encrypt; // target (W or A)
        bool byPassphrase;
        std::u16string algorithm;
    };
    const Case cases[] = {
        {"KeyW",
         [&](const char16_t* t, const char*) {
             return ZXPMAF_EncryptFile_KeyW(nullptr, ZXPMAF_FILE_SILENT, p16.c_str(), t, s_keys[0].keyId,
                                            s_keys[0].keySubId);
         },
         false, u"AES"},
        {"KeyA",
         [&](const char16_t*, const char* t) {
             return ZXPMAF_EncryptFile_KeyA(nullptr, ZXPMAF_FILE_SILENT, p8.c_str(), t, s_keys[1].keyId,
                                            s_keys[1].keySubId);
         },
         false, u"Blowfish"},
        {"HashW",
         [&](const char16_t* t, const char*) {
             return ZXPMAF_EncryptFile_HashW(nullptr, ZXPMAF_FILE_SILENT, p16.c_str(), t, passphrase.data());
         },
         true, u"Password"},
        {"HashA",
         [&](const char16_t*, const char* t) {
             return ZXPMAF_EncryptFile_HashA(nullptr, ZXPMAF_FILE_SILENT, p8.c_str(), t, passphrase.data());
         },
         true, u"Password"},
        {"ParamsW with a key",
         [&](const char16_t* t, const char*) {
             // 38 is the size of the record, the serial is still 0, and 1 selects the key named by
             // the ids. The export fills in the serial, so the caller need not know the token.
             EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
             const std::uint32_t s = ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT, p16.c_str(), t, &params);
             EXPECT_EQ(params.tokenSerial, s_serial) << "the record gets the token";
             return s;
         },
         false, u"AES"},
        {"ParamsW, a working copy",
         [&](const char16_t* t, const char*) {
             EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
             return ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT | ZXPMAF_FILE_WORKING_COPY, p16.c_str(), t,
                                        &params);
         },
         false, u"AES"},
        {"ParamsA with a passphrase",
         [&](const char16_t*, const char* t) {
             // Key mode 0 with ids of 0: here the digest copied in on the next line counts.
             EncryptionParams params{38, 0, 0, 0, 0, {}};
             std::copy(passphrase.begin(), passphrase.end(), params.passphraseDigest);
             return ZXPMAF_EncryptFileA(nullptr, ZXPMAF_FILE_SILENT, p8.c_str(), t, &params);
         },
         true, u"Password"},
        {"PickerW choosing a key",
         [&](const char16_t* t, const char*) {
             // The front end is shared by all cases, so each picker case sets its answer right
             // before the call.
             frontEnd.pickKey = true;
             frontEnd.pickedKeyId = s_keys[1].keyId;
             frontEnd.pickedKeySubId = s_keys[1].keySubId;
             const std::uint32_t s =
                 ZXPMAF_EncryptFile_PickerW(nullptr, ZXPMAF_FILE_SILENT | ZXPMAF_FILE_KEY_FIRST, p16.c_str(), t);
             // The flag that puts the key first reaches the picker as 1; the case below without
             // the flag expects 0.
             EXPECT_EQ(frontEnd.pickerKeyChosenIn, 1);
             return s;
         },
         false, u"Blowfish"},
        {"PickerA choosing a password",
         [&](const char16_t*, const char* t) {
             frontEnd.pickKey = false;
             frontEnd.pickedDigest = passphrase;
             const std::uint32_t s = ZXPMAF_EncryptFile_PickerA(nullptr, ZXPMAF_FILE_SILENT, p8.c_str(), t);
             EXPECT_EQ(frontEnd.pickerKeyChosenIn, 0);
             return s;
         },
         true, u"Password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first six characters make the name, so the three Params cases share "Params.zxp" and
        // the two Picker cases "Picker.zxp". Later ones must replace an existing target without a
        // question, and the algorithm check would notice a file left over from before.
        const fs::path encrypted = dir() / (std::string(c.name).substr(0, 6) + ".zxp");
        const fs::path decrypted = dir() / "back.bin";
        ASSERT_EQ(c.encrypt(w(encrypted).c_str(), encrypted.c_str()), 0u);

        std::uint32_t keyId = 1;
        std::uint16_t keySubId = 1;
        char16_t name16[32] = {};
        char name8[32] = {};
        // 9 is neither of the valid answers, so an output that was not written fails the check
        // below.
        std::uint32_t byPassphrase = 9;
        std::uint32_t size = 0;
        std::uint8_t time[16] = {};
        ASSERT_EQ(ZXPMAF_GetFileInfoW(w(encrypted).c_str(), &keyId, &keySubId, name16, 32, &byPassphrase, time, &size),
                  0u);
        EXPECT_EQ(std::u16string(name16), c.algorithm);
        EXPECT_EQ(byPassphrase, c.byPassphrase ? 1u : 0u);
        EXPECT_EQ(size, content.size());
        zxp::win::SYSTEMTIME now{};
        zxp::win::GetSystemTime(&now);
        EXPECT_EQ(zxp::platform::systemTimeFromBytes(std::span<const std::uint8_t, 16>(time)).wYear, now.wYear);
        // The narrow form gets the whole name in UTF-8, not its first byte.
        ASSERT_EQ(ZXPMAF_GetFileInfoA(encrypted.c_str(), nullptr, nullptr, name8, 32, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(zxp::platform::toUtf16Lossy(name8), c.algorithm);

        // For a token key no digest is given; the key is found through the ids in the file's
        // header.
        const std::uint8_t* digest = c.byPassphrase ? passphrase.data() : nullptr;
        ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(encrypted).c_str(), w(decrypted).c_str(), digest),
                  0u);
        EXPECT_TRUE(readAll(decrypted) == content);
        // Removed so that the narrow form below has to create the file itself instead of passing
        // on the wide form's result.
        fs::remove(decrypted);
        ASSERT_EQ(ZXPMAF_DecryptFileA(nullptr, ZXPMAF_FILE_SILENT, encrypted.c_str(), decrypted.c_str(), digest), 0u);
        EXPECT_TRUE(readAll(decrypted) == content);
        fs::remove(decrypted);
    }
}

TEST_F(ExportsTest, ArgumentAndTokenFailures)
{
    const fs::path plain = dir() / "p";
    writeAll(plain, "p");
    EXPECT_EQ(ZXPMAF_EncryptFileW(nullptr, 2, w(plain).c_str(), nullptr, nullptr), code::MissingArgument);
    EXPECT_EQ(ZXPMAF_EncryptFile_HashW(nullptr, 2, w(plain).c_str(), nullptr, nullptr), code::MissingArgument);
    EXPECT_EQ(ZXPMAF_DecryptFileW(nullptr, 2, nullptr, nullptr, nullptr), code::MissingArgument);
    // These bytes are not valid UTF-8, so they name no file. The argument is present, which is why
    // the answer is SourceOpen and not MissingArgument.
    EXPECT_EQ(ZXPMAF_EncryptFile_KeyA(nullptr, 2, "\xFF\xFE", nullptr, 1, 1), code::SourceOpen);
    EXPECT_EQ(ZXPMAF_EncryptFile_KeyW(nullptr, 2, w(plain).c_str(), nullptr, 0x7777, 1), 0xC01C0002u)
        << "the token library's answer for a key it does not hold";
    // Whatever status the picker returns goes to the caller unchanged, here that of a cancelled
    // dialog.
    frontEnd.pickerStatus = 0x401C000A;
    EXPECT_EQ(ZXPMAF_EncryptFile_PickerW(nullptr, 2, w(plain).c_str(), nullptr), 0x401C000Au);
    // Comes last because it would stop the other calls too. The key ids are valid here, so only
    // the missing login can be the reason.
    frontEnd.loggedIn = false;
    EXPECT_EQ(ZXPMAF_EncryptFile_KeyW(nullptr, 2, w(plain).c_str(), nullptr, s_keys[0].keyId, s_keys[0].keySubId),
              code::NotLoggedIn);
    // None of the refused calls may leave an encrypted file beside the source.
    EXPECT_FALSE(fs::exists(dir() / "p.zxp"));
}

TEST_F(ExportsTest, GoldenFilesStillOpen)
{
    const fs::path data = ZXP_MAF_TEST_DATA;
    // The golden files are keyed by a passphrase, so they open without any key of the token that
    // is created afresh for each run.
    const Digest golden = digestOf(u"golden passphrase");
    ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(data / "golden.txt.zxp").c_str(),
                                  w(dir() / "golden.txt").c_str(), golden.data()),
              0u);
    EXPECT_TRUE(readAll(dir() / "golden.txt") == goldenContent());

    const std::string message = readAll(data / "golden-message.txt");
    std::vector<char> out(4096);
    // In and out: it carries the capacity into the call and the length of the text out of it.
    auto length = static_cast<std::uint32_t>(out.size());
    ASSERT_EQ(ZXPMAF_DecryptBufferAPIExA(nullptr, 0, message.data(), static_cast<std::uint32_t>(message.size()),
                                         out.data(), &length, golden.data()),
              0u);
    EXPECT_EQ(std::string(out.data(), length), "Zentrox+ golden message: \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC.\r\n");
}

// ---- text ----

TEST_F(ExportsTest, TextRoundTripsAndCapacities)
{
    const std::string plain = "Hello \xC3\xA4 world\r\nsecond line";
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};

    std::uint32_t estimate = 0;
    // With the size flag no output buffer is needed. The result is an upper estimate, not the
    // exact length.
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_SIZE_ONLY | ZXPMAF_MSG_USE_PARAMS, plain.data(),
                                         static_cast<std::uint32_t>(plain.size()), nullptr, &estimate, nullptr,
                                         &params),
              0u);
    std::vector<char> message(estimate);
    auto length = static_cast<std::uint32_t>(message.size());
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.data(),
                                         static_cast<std::uint32_t>(plain.size()), message.data(), &length, nullptr,
                                         &params),
              0u);
    // Strictly less, since the NUL after the text has to fit into a buffer of the estimated size
    // as well.
    EXPECT_LT(length, estimate);
    const std::string text(message.data(), length);
    EXPECT_EQ(message[length], '\0');

    // A capacity equal to the length leaves no room for the NUL: the length needed comes back.
    for (std::uint32_t capacity : {length, length + 1}) {
        std::vector<char> again(capacity);
        std::uint32_t n = capacity;
        const std::uint32_t s =
            ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.data(),
                                       static_cast<std::uint32_t>(plain.size()), again.data(), &n, nullptr, &params);
        EXPECT_EQ(s, capacity == length ? code::BufferTooSmall : 0u);
        EXPECT_EQ(n, length);
    }

    std::vector<char> back(plain.size() + 1);
    std::uint32_t backLength = static_cast<std::uint32_t>(back.size());
    ASSERT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, 0, text.data(), static_cast<std::uint32_t>(text.size()), back.data(),
                                       &backLength),
              0u);
    EXPECT_EQ(std::string(back.data(), backLength), plain);
    // One less than before, so the text itself fits but its NUL does not. The length that comes
    // back leaves out the NUL, so a caller must add one before trying again.
    backLength = static_cast<std::uint32_t>(plain.size());
    EXPECT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, 0, text.data(), static_cast<std::uint32_t>(text.size()), back.data(),
                                       &backLength),
              code::BufferTooSmall);
    EXPECT_EQ(backLength, plain.size());

    // The W forms: the same message, in UTF-16.
    const std::u16string text16 = zxp::platform::toUtf16Lossy(text);
    std::vector<char16_t> back16(64);
    std::uint32_t back16Length = 64;
    // A length of -1 means that the text runs up to its NUL, and the capacity counts UTF-16 units,
    // not bytes.
    ASSERT_EQ(ZXPMAF_DecryptBufferAPIW(nullptr, 0, text16.c_str(), -1, back16.data(), &back16Length), 0u);
    EXPECT_EQ(std::u16string(back16.data(), back16Length), zxp::platform::toUtf16Lossy(plain));
}

TEST_F(ExportsTest, WideTextRoundTripsThroughThePicker)
{
    // Holds letters outside ASCII and a character that takes two UTF-16 units, so a conversion
    // that handles single units would damage it.
    const std::u16string plain = u"Gr\u00FC\u00DFe \U0001F600 und Tsch\u00FC\u00DF";
    frontEnd.pickKey = false;
    frontEnd.pickedDigest = digestOf(u"picked");
    int attachments = 1;
    EncryptionParams choice{};
    // Without the flag for using the record, it is an output: the caller states its size and gets
    // back what was chosen in the picker, with the size field set to 0.
    choice.recordSize = ZXPMAF_ENCRYPTION_PARAMS_SIZE;
    std::uint32_t length = 0;
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_SIZE_ONLY, plain.c_str(), -1, nullptr, &length,
                                         &attachments, &choice),
              0u);
    EXPECT_EQ(frontEnd.pickerCalls, 0) << "a size query asks nobody";
    std::vector<char16_t> message(length);
    // Length goes in as the estimate from the size query and comes back as the real length, which
    // the narrow copy below relies on.
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, 0, plain.c_str(), -1, message.data(), &length, &attachments, &choice),
              0u);
    EXPECT_TRUE(frontEnd.pickerOfferedAttachments);
    EXPECT_EQ(choice.recordSize, 0u);
    EXPECT_EQ(choice.tokenSerial, s_serial);
    EXPECT_EQ(choice.keyMode, 0u);
    EXPECT_TRUE(std::equal(frontEnd.pickedDigest.begin(), frontEnd.pickedDigest.end(), choice.passphraseDigest));

    std::vector<char16_t> back(64);
    std::uint32_t backLength = 64;
    const Digest picked = digestOf(u"picked");
    // Prompting is switched off, so the digest passed in has to be enough.
    ASSERT_EQ(ZXPMAF_DecryptBufferAPIExW(nullptr, ZXPMAF_MSG_NEVER_PROMPT, message.data(), -1, back.data(), &backLength,
                                         picked.data()),
              0u);
    EXPECT_EQ(std::u16string(back.data(), backLength), plain);

    // Starts at 5 so that the 0 expected for a passphrase message must really have been written.
    std::uint32_t keyId = 5;
    std::uint32_t byPassphrase = 0;
    char16_t name16[16] = {};
    char name8[16] = {};
    ASSERT_EQ(ZXPMAF_GetMsgInfoW(message.data(), -1, &keyId, nullptr, name16, 16, &byPassphrase), 0u);
    EXPECT_EQ(std::u16string(name16), u"Password");
    EXPECT_EQ(keyId, 0u);
    EXPECT_EQ(byPassphrase, 1u);
    const std::string narrow = zxp::platform::toUtf8Lossy(std::u16string_view(message.data(), length));
    ASSERT_EQ(ZXPMAF_GetMsgInfoA(narrow.data(), static_cast<std::uint32_t>(narrow.size()), nullptr, nullptr, name8, 16,
                                 nullptr),
              0u);
    EXPECT_STREQ(name8, "Password");
}

TEST_F(ExportsTest, TextArgumentRules)
{
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
    // Differs from the valid record only in its size, 37 in place of 38, so nothing else can cause
    // the refusal.
    EncryptionParams badSize = params;
    badSize.recordSize = 37;
    char out[4096];
    struct Case
    {
        const char* name;
        std::uint32_t flags;
        const char* text;
        std::uint32_t length;
        EncryptionParams* record;
        bool outLength;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"record of another size", ZXPMAF_MSG_USE_PARAMS, "x", 1, &badSize, true, code::MissingArgument},
        {"flag 0x02 without a record", ZXPMAF_MSG_USE_PARAMS, "x", 1, nullptr, true, code::MissingArgument},
        {"no text", ZXPMAF_MSG_USE_PARAMS, nullptr, 1, &params, true, code::MissingArgument},
        {"empty text", ZXPMAF_MSG_USE_PARAMS, "x", 0, &params, true, code::MissingArgument},
        {"no length", ZXPMAF_MSG_USE_PARAMS, "x", 1, &params, false, code::MissingArgument},
    };
    for (const Case& c : cases) {
        // Set anew for each case, because a call may change it.
        std::uint32_t n = sizeof out;
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, c.flags, c.text, c.length, out, c.outLength ? &n : nullptr,
                                             nullptr, c.record),
                  c.expected)
            << c.name;
    }
    // Set only after the table, as from here on even a valid record is refused. The last mask the
    // front end was asked about must be 0x30.
    frontEnd.policyFlags = 0x30;
    std::uint32_t n = sizeof out;
    EXPECT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_USE_PARAMS, "x", 1, out, &n, nullptr, &params),
              code::PolicyForbids);
    EXPECT_EQ(frontEnd.policyMasks.back(), 0x30u);

    // A capacity of 0 is treated as a missing argument, not as a buffer that is too small, so
    // decryption cannot be used this way to ask for the size.
    n = 0;
    EXPECT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, 0, "text", 4, out, &n), code::MissingArgument) << "capacity 0";
    n = sizeof out;
    EXPECT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, 0, "no message", 10, out, &n), code::NotValid);
}

TEST_F(ExportsTest, DecryptedTextLongerThanItsInputIsNeverCut)
{
    // Quoting puts the prefix back on every line, so the plain text outgrows the message.
    const std::string plain(2000, '\n');
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
    char message[8192];
    std::uint32_t length = sizeof message;
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.data(), 2000, message, &length, nullptr,
                                         &params),
              0u);
    // The first line gets its prefix here and the others after each line break, as a mail program
    // quotes a message.
    std::string quoted = ">> ";
    for (std::size_t i = 0; i < length; ++i) {
        quoted.push_back(message[i]);
        if (message[i] == '\n')
            quoted += ">> ";
    }
    std::vector<char> out(quoted.size() + 1);
    auto capacity = static_cast<std::uint32_t>(out.size());
    // The buffer is one larger than the whole input and still does not suffice: each empty line of
    // the plain text comes back as five characters, the prefix and CR LF.
    EXPECT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, 0, quoted.data(), static_cast<std::uint32_t>(quoted.size()), out.data(),
                                       &capacity),
              code::BufferTooSmall);
    const std::uint32_t needed = capacity;
    EXPECT_GT(needed, quoted.size());
    // Exactly the reported length plus the NUL must be enough; the filler makes unwritten bytes
    // visible.
    out.assign(needed + 1, 'x');
    capacity = needed + 1;
    ASSERT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, 0, quoted.data(), static_cast<std::uint32_t>(quoted.size()), out.data(),
                                       &capacity),
              0u);
    EXPECT_EQ(capacity, needed);
    EXPECT_EQ(std::string(out.data(), 5), ">> \r\n");
}

// ---- the clipboard (offscreen: the process's own clipboard) ----

QClipboard& clipboard()
{
    return *QGuiApplication::clipboard();
}

// Adds a front end that picks the AES key by default and puts the clipboard back in order after
// each test.
class ClipboardTest : public ExportsTest
{
protected:
    void SetUp() override
    {
        // The base must run first, since it sets up the directory and the serial.
        ExportsTest::SetUp();
        frontEnd.pickKey = true;
        frontEnd.pickedKeyId = s_keys[0].keyId;
        frontEnd.pickedKeySubId = s_keys[0].keySubId;
    }
    void TearDown() override
    {
        // The placer is set outside the fixture and would otherwise stay in force for later tests
        // when one ends early.
        setClipboardPlacerForTesting(nullptr);
        clipboard().clear();
        ExportsTest::TearDown();
    }
};

TEST_F(ClipboardTest, TextIsEncryptedAndDecryptedInPlace)
{
    const QString plain = QStringLiteral("Clipboard \u00E4 text\r\nline two \U0001F600");
    clipboard().setText(plain);
    // Starts at -1, so that both 0 and 1 show the call has written its answer.
    int empty = -1;
    ASSERT_EQ(ZXPMAF_Clipboard_IsEmpty(&empty), 0u);
    EXPECT_EQ(empty, 0);

    ASSERT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0u);
    EXPECT_EQ(frontEnd.pickerCalls, 1) << "the key is chosen in the picker";
    const QString message = clipboard().text();
    EXPECT_FALSE(message.contains(QStringLiteral("Clipboard")));
    std::uint32_t keyId = 0;
    const std::u16string message16(zxp::ui::u16(message));
    // Outputs that are not wanted may be null, here with a capacity of 0 for the name.
    ASSERT_EQ(ZXPMAF_GetMsgInfoW(message16.c_str(), -1, &keyId, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(keyId, s_keys[0].keyId);

    ASSERT_EQ(ZXPMAF_Clipboard_Decrypt(nullptr, 0), 0u);
    EXPECT_EQ(clipboard().text(), plain);
}

TEST_F(ClipboardTest, OnlyDecryptedTextIsMarkedForClipboardManagersToForget)
{
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    clipboard().setText(QStringLiteral("a secret"));
    ASSERT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0u);
    EXPECT_FALSE(clipboard().mimeData()->hasFormat(hint)) << "a message may be kept";

    ASSERT_EQ(ZXPMAF_Clipboard_Decrypt(nullptr, 0), 0u);
    EXPECT_EQ(clipboard().text(), QStringLiteral("a secret"));
    // The value is what clipboard managers that know this format look for, so the mark needs both
    // the format and the exact content.
    EXPECT_EQ(clipboard().mimeData()->data(hint), QByteArrayLiteral("secret"));
}

TEST_F(ClipboardTest, PlainTextLongerThanTheMessageIsTakenWhole)
{
    const std::string plain(500, '\n');
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
    char message[8192];
    std::uint32_t length = sizeof message;
    ASSERT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.data(), 500, message, &length, nullptr,
                                         &params),
              0u);
    std::string quoted = "> ";
    for (std::size_t i = 0; i < length; ++i) {
        quoted.push_back(message[i]);
        if (message[i] == '\n')
            quoted += "> ";
    }
    // What the text function gives with room enough is what the clipboard must end up holding.
    const std::u16string quoted16 = zxp::platform::toUtf16Lossy(quoted);
    // Twice the size of the input is room enough here; the call would fail if it were not.
    std::vector<char16_t> whole(quoted16.size() * 2);
    auto wholeLength = static_cast<std::uint32_t>(whole.size());
    ASSERT_EQ(ZXPMAF_DecryptBufferAPIW(nullptr, 0, quoted16.c_str(), -1, whole.data(), &wholeLength), 0u);
    // Makes sure the case is the intended one: a buffer sized after the message would be too small
    // for the text.
    ASSERT_GT(wholeLength, quoted16.size());

    clipboard().setText(zxp::ui::qs(quoted16));
    ASSERT_EQ(ZXPMAF_Clipboard_Decrypt(nullptr, 0), 0u);
    EXPECT_EQ(clipboard().text(), zxp::ui::qs(std::u16string_view(whole.data(), wholeLength)));
}

TEST_F(ClipboardTest, FailuresLeaveTheUsersTextOnTheClipboard)
{
    const QString plain = QStringLiteral("keep me");
    clipboard().setText(plain);

    // The picker cancelled: nothing was made, nothing replaced.
    frontEnd.pickerStatus = 0x401C000A;
    EXPECT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0x401C000Au);
    EXPECT_EQ(clipboard().text(), plain);
    frontEnd.pickerStatus = 0;

    // Placing the new text fails after the clipboard was emptied: the user's text comes back.
    setClipboardPlacerForTesting([](std::u16string_view) {
        clipboard().clear();
        return false;
    });
    EXPECT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0xC01E0025u);
    EXPECT_EQ(clipboard().text(), plain);
    setClipboardPlacerForTesting(nullptr);

    // Text that holds no message is not plain text to be put back: the call fails, nothing changes.
    EXPECT_NE(ZXPMAF_Clipboard_Decrypt(nullptr, 0), 0u);
    EXPECT_EQ(clipboard().text(), plain);
}

TEST_F(ClipboardTest, WhatTheClipboardHolds)
{
    // An image is content without text. That is an error of its own for all three calls, not an
    // empty clipboard.
    clipboard().setImage(QImage(4, 4, QImage::Format_RGB32));
    int empty = -1;
    EXPECT_EQ(ZXPMAF_Clipboard_IsEmpty(&empty), 0xC01E0021u);
    EXPECT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0xC01E0021u);
    EXPECT_EQ(ZXPMAF_Clipboard_Decrypt(nullptr, 0), 0xC01E0021u);

    // The clipboard takes ownership of the object, so it is not deleted here.
    auto* emptyText = new QMimeData;
    emptyText->setText(QString());
    clipboard().setMimeData(emptyText);
    ASSERT_EQ(ZXPMAF_Clipboard_IsEmpty(&empty), 0u);
    EXPECT_EQ(empty, 1);
    // Empty text has a different code from no text at all, and it is refused before the picker is
    // asked.
    EXPECT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0xC01E0022u);
    EXPECT_EQ(frontEnd.pickerCalls, 0);

    clipboard().setText(QStringLiteral("x"));
    EXPECT_EQ(ZXPMAF_Clipboard_Clear(), 0u);
    // After clearing there is no text format left, so the query fails as it does for the image and
    // does not report empty text.
    EXPECT_EQ(ZXPMAF_Clipboard_IsEmpty(&empty), 0xC01E0021u);
}

TEST_F(ExportsTest, ViewerMessages)
{
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
    // Returns a message made with the AES key, with the given flags added; 9 is the length of
    // "eyes only".
    const auto make = [&](std::uint32_t flags) {
        char message[4096];
        std::uint32_t length = sizeof message;
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExA(nullptr, ZXPMAF_MSG_USE_PARAMS | flags, "eyes only", 9, message, &length,
                                             nullptr, &params),
                  0u);
        return std::string(message, length);
    };
    const std::string forced = make(ZXPMAF_MSG_FORCE_VIEWER);
    const std::string plain = make(0);
    char out[256];

    std::uint32_t n = sizeof out;
    // The message insists on the viewer and the caller rules it out. The call gives way to
    // neither: it hands out no text, sets the length to 0 and shows nothing.
    EXPECT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, ZXPMAF_MSG_NEVER_VIEWER, forced.data(),
                                       static_cast<std::uint32_t>(forced.size()), out, &n),
              code::ViewerRequested);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(prompts.shown().empty());

    struct Case
    {
        const std::string* text;
        std::uint32_t flags;
        bool notice;
    };
    // The viewer opens either because the message demands it or because the caller does. Only in
    // the first case does the user get a notice beforehand.
    const Case cases[] = {{&forced, 0, true}, {&plain, ZXPMAF_MSG_ALWAYS_VIEWER, false}};
    for (const Case& c : cases) {
        prompts.clear();
        // The answer must be queued before the call, which shows the notice while it runs.
        if (c.notice)
            prompts.answer(zxp::ui::IDOK);
        QString shown;
        // Starts as true, so the check below also fails if the text control was not found.
        bool selectable = true;
        // Has to be arranged before the call, because that blocks while the viewer is open. The
        // click on OK at the end is what lets it return.
        zxp::ui::testing::whenModal([&](QWidget* viewer) {
            auto* view = qobject_cast<QPlainTextEdit*>(zxp::ui::findControl(viewer, kViewerTextId));
            if (view != nullptr) {
                shown = view->toPlainText();
                // The text counts as selectable if either way is open: selecting it in the control
                // or using the context menu.
                selectable = view->textInteractionFlags() != Qt::NoTextInteraction ||
                             view->contextMenuPolicy() != Qt::NoContextMenu;
            }
            EXPECT_EQ(viewer->windowTitle(), "Zentrox+ Message Viewer");
            zxp::ui::testing::clickControl(viewer, zxp::ui::IDOK);
        });
        n = sizeof out;
        EXPECT_EQ(ZXPMAF_DecryptBufferAPIA(nullptr, c.flags, c.text->data(), static_cast<std::uint32_t>(c.text->size()),
                                           out, &n),
                  code::ShownInViewer);
        EXPECT_EQ(n, 0u) << "nothing is handed out";
        EXPECT_EQ(shown, "eyes only");
        EXPECT_FALSE(selectable);
        EXPECT_EQ(prompts.shown().size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(prompts.shown()[0].style, zxp::ui::MB_OK | zxp::ui::MB_ICONINFORMATION);
        }
    }
}

TEST_F(ExportsTest, ViewerFontComesFromTheUserSettings)
{
    using namespace zxp::win;
    // With nothing stored, the defaults apply: Courier New at 14 pixels with a fixed pitch.
    QFont f = viewerFont();
    EXPECT_EQ(f.pixelSize(), 14);
    EXPECT_EQ(f.family(), "Courier New");
    EXPECT_TRUE(f.fixedPitch());

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Outlook", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD size = 20;
    // A stored pitch of 2 makes the font a proportional one, against the fixed default.
    const DWORD pitch = 2;
    const std::u16string face = u"DejaVu Sans";
    RegSetValueExW(key, u"fSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), 4);
    RegSetValueExW(key, u"fPitch", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pitch), 4);
    // The size is in bytes and includes the NUL: 11 characters make 24 bytes, which is within the
    // limit on names.
    RegSetValueExW(key, u"fName", 0, REG_SZ, reinterpret_cast<const BYTE*>(face.c_str()),
                   static_cast<DWORD>((face.size() + 1) * 2));
    f = viewerFont();
    EXPECT_EQ(f.pixelSize(), 20);
    EXPECT_EQ(f.family(), "DejaVu Sans");
    EXPECT_FALSE(f.fixedPitch());

    // 40 characters and the NUL take 82 bytes. A name over the limit is not cut to fit; the
    // default family is used instead.
    const std::u16string tooLong = u"A face name that is longer than 32 bytes";
    RegSetValueExW(key, u"fName", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                   static_cast<DWORD>((tooLong.size() + 1) * 2));
    EXPECT_EQ(viewerFont().family(), "Courier New");
    RegCloseKey(key);
}

} // namespace
