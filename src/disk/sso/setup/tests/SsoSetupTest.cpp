// The enablement tool offscreen over a stand-in of the machine: the start-up refusals in their
// order, the dialog's validation and OK rules, and what reaches the service.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include <cstring>

#include "base/ByteOrder.h"
#include "disk/sso/setup/SsoSetup.h"
#include "formats/disk/Hash.h"
#include "frontend-api/keydialogs/testing/QuietLayouts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sso {
namespace {

using feapi::keys::testing::QuietLayouts;

std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Works out the expected digest apart from the dialog, over the bytes of the text without a
// terminator.
std::array<std::uint8_t, 20> sha1(std::string_view s)
{
    std::array<std::uint8_t, 20> d{};
    disk::Sha1Hash h;
    h.CalculateDigest(d.data(), reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return d;
}

// A machine whose answers are public fields. The defaults describe one where everything passes:
// bob is logged in, has index 2 in the user list and is not yet tied, so a test changes just the
// field it is about. What the dialog sends or reports is kept in the sent fields and in errors.
class FakeMachine final : public SsoSetupCalls
{
public:
    DomainMembership membership() override { return {joined, u"CORP.EXAMPLE"}; }
    std::u16string accountName() override { return account; }
    bool loggedIn() override { return keyFile; }
    bool serviceRunning() override { return service; }
    bool bindService() override { return bound; }
    bool hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        // Only the two bytes the start-up looks at are set: the login flags at 0 and the index of
        // the pre-boot user at 16.
        record[0] = hookFlags;
        record[16] = hookIndex;
        return hook;
    }
    std::optional<std::uint32_t> userLimit() override { return 4; }
    bool userList(std::vector<std::uint8_t>& buffer) override
    {
        // Writes into the buffer as the caller sized it, which must be at least 182 bytes: the
        // third entry starts at 12 + 2 * 58 = 128 and its index byte lies at 128 + 53 = 181.
        storeLe32(buffer.data(), 0x4645554C);
        storeLe32(buffer.data() + 8, 4);
        const char* names[] = {"admin", "ann", "bob"};
        for (std::uint8_t i = 0; i < 3; ++i) {
            std::uint8_t* e = buffer.data() + 12 + i * 58u;
            storeLe32(e, 1);
            // The terminator is not copied, so the name ends where it should only in a buffer that
            // the caller has zeroed.
            std::memcpy(e + 4, names[i], std::strlen(names[i]));
            // Type 4 marks a user who is tied already; tests set it through bobType to get the
            // question asked first.
            storeLe32(e + 32, i == 2 ? bobType : 0);
            e[53] = i;
        }
        // The entries are filled in even when the answer is false, so a caller that ignored the
        // result would find bob and fail the case for an unreadable list.
        return list;
    }
    feapi::PasswordVerdict checkPassword(const SecureBuffer& password) override
    {
        checked.push_back(text(password));
        if (text(password) == domainPassword)
            return {};
        // The number and the text both turn up in the message for a wrong password, which shows
        // that they are passed on unaltered.
        return {9, "Authentication service cannot retrieve authentication info"};
    }
    std::uint32_t setUserAuthParams(const std::string& user, std::span<const std::uint8_t> proof,
                                    std::span<const std::uint8_t> windows, const AuthParams& record) override
    {
        sentUser = user;
        // The spans refer to the caller's memory, so their bytes are copied for the checks made
        // after the dialog has ended.
        sentProof.assign(proof.begin(), proof.end());
        sentWindows.assign(windows.begin(), windows.end());
        sentRecord = record;
        ++sends;
        return setResult;
    }
    void showError(QWidget*, std::uint32_t result, const QString& t) override
    {
        // Eight hexadecimal digits with leading zeros: 7 becomes "00000007" and 0xC0010007 becomes
        // "c0010007".
        errors.push_back(t + QStringLiteral(" %1").arg(result, 8, 16, QChar('0')));
    }

    bool joined = true, keyFile = true, service = true, bound = true, hook = true, list = true;
    std::uint8_t hookFlags = 0, hookIndex = 2;
    std::uint32_t bobType = 0;
    std::u16string account = u"bob";
    std::string domainPassword = "domain-pw";
    std::vector<std::string> checked;
    int sends = 0;
    std::uint32_t setResult = 0;
    std::string sentUser;
    std::vector<std::uint8_t> sentProof, sentWindows;
    AuthParams sentRecord{};
    QStringList errors;
};

void type(QWidget* root, int id, const QString& value)
{
    auto* edit = dynamic_cast<QLineEdit*>(ui::findControl(root, id));
    // A failed assertion leaves this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(value);
}

bool enabled(QWidget* root, int id)
{
    // The result of findControl is used unchecked, so the id must belong to a control of the
    // dialog.
    return ui::findControl(root, id)->isEnabled();
}

// Start-up, in its order: each refusal is one message and the end, with nothing asked of the
// service after it.
TEST(SsoSetup, StartUpRefusesInItsOrder)
{
    QuietLayouts layouts;
    const struct
    {
        const char* why;
        std::function<void(FakeMachine&)> set;
        int message; // 0: ends silently
    } cases[] = {
        {"a machine outside a domain, before anything else",
         [](FakeMachine& m) {
             // Two faults at once show the order: the missing login alone gives 131, so getting
             // 146 means that the domain is looked at first.
             m.joined = false;
             m.keyFile = false;
         },
         146},
        {"not logged in to the key-file", [](FakeMachine& m) { m.keyFile = false; }, 131},
        {"no service", [](FakeMachine& m) { m.service = false; }, 0},
        {"the hook cannot be read", [](FakeMachine& m) { m.hook = false; }, 130},
        {"the administrator by flag", [](FakeMachine& m) { m.hookFlags = 0x02; }, 133},
        {"the administrator by index", [](FakeMachine& m) { m.hookIndex = 0; }, 133},
        {"a recovery login", [](FakeMachine& m) { m.hookFlags = 0x01; }, 134},
        {"a recovery login with the administrator's index",
         [](FakeMachine& m) {
             // Index 0 alone gives 133, but with the recovery bit 0x01 the answer is 134, so that
             // bit is tested before the index. Flags of 0x03 give 133 again, so the administrator
             // bit 0x02 comes before both.
             m.hookFlags = 0x01;
             m.hookIndex = 0;
         },
         134},
        {"the administrator's recovery login", [](FakeMachine& m) { m.hookFlags = 0x03; }, 133},
        {"no such user in the list", [](FakeMachine& m) { m.hookIndex = 3; }, 135},
        {"the list cannot be read", [](FakeMachine& m) { m.list = false; }, 135},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        c.set(machine);
        // Made anew for each case, so shown() holds the messages of this case alone.
        ui::ScriptedPrompts prompts;
        // A refusal is not an error to the caller: the result is 0 in every case, and the message
        // is the only sign of it.
        EXPECT_EQ(runSsoSetup(machine), 0) << c.why;
        if (c.message == 0) {
            EXPECT_TRUE(prompts.shown().empty()) << c.why;
        } else {
            // Must stop the test on failure, as the next line reads the first message.
            ASSERT_EQ(prompts.shown().size(), 1u) << c.why;
            EXPECT_EQ(prompts.shown()[0].text, ssoText(c.message)) << c.why;
        }
        EXPECT_EQ(machine.sends, 0) << c.why;
    }

    // A user tied already is asked first, and No ends the program.
    FakeMachine tied;
    tied.bobType = 4;
    ui::ScriptedPrompts prompts;
    // Answers are queued before the run, because the question is put and answered inside
    // runSsoSetup.
    prompts.answer(ui::IDNO);
    EXPECT_EQ(runSsoSetup(tied), 0);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, ssoText(149));
}

// Takes one dialog through its whole life: a wrong password, the right one, OK switched off and on
// again, and the sending. The steps build on one another, so their order matters.
TEST(SsoSetup, TheDomainPasswordIsValidatedBeforeOkAndTheRecordGoesToTheService)
{
    QuietLayouts layouts;
    FakeMachine machine;
    ui::ScriptedPrompts prompts;
    // The name has no '@', so its domain is the one the machine has joined.
    SsoSetupDialog dlg(machine, "bob", domainAccountOf(u"bob", machine.membership()));
    ASSERT_TRUE(dlg.Create());
    EXPECT_FALSE(dlg.control<QLabel>(SsoSetupDialog::kPicture)->pixmap().isNull()) << "the side picture";
    EXPECT_EQ(dlg.itemText(SsoSetupDialog::kUser), "bob");
    EXPECT_EQ(dlg.itemText(SsoSetupDialog::kDomain), "CORP.EXAMPLE");
    EXPECT_FALSE(enabled(&dlg, SsoSetupDialog::kValidate));

    type(&dlg, SsoSetupDialog::kPreBootPassword, "pre-boot");
    type(&dlg, SsoSetupDialog::kDomainPassword, "wrong");
    EXPECT_TRUE(enabled(&dlg, SsoSetupDialog::kValidate));
    // The message opens during the click, so its answer has to be waiting beforehand.
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, SsoSetupDialog::kValidate));
    EXPECT_EQ(prompts.shown().back().caption, ssoText(145)) << "a wrong password is reported";
    EXPECT_EQ(prompts.shown().back().text,
              ssoText(144).arg("9", "Authentication service cannot retrieve authentication info"))
        << "with the login system's own number and text";
    // Both fields hold text here; what keeps OK off is the missing validation.
    EXPECT_FALSE(enabled(&dlg, ui::IDOK));

    type(&dlg, SsoSetupDialog::kDomainPassword, "domain-pw");
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, SsoSetupDialog::kValidate));
    EXPECT_EQ(prompts.shown().back().text, ssoText(148));
    EXPECT_TRUE(dlg.validated());
    // The field is locked after a successful check, so the password sent at OK is the one that was
    // validated.
    EXPECT_FALSE(enabled(&dlg, SsoSetupDialog::kDomainPassword));
    EXPECT_FALSE(enabled(&dlg, SsoSetupDialog::kValidate));
    EXPECT_EQ(dlg.itemText(SsoSetupDialog::kValidate), ssoText(147));
    EXPECT_TRUE(enabled(&dlg, ui::IDOK));

    // Emptying the pre-boot password turns OK off again; typing it turns it back on.
    type(&dlg, SsoSetupDialog::kPreBootPassword, "");
    EXPECT_FALSE(enabled(&dlg, ui::IDOK));
    // The validation outlives the emptied pre-boot field: OK returns without another click on
    // Validate.
    type(&dlg, SsoSetupDialog::kPreBootPassword, "pre-boot");
    EXPECT_TRUE(enabled(&dlg, ui::IDOK));

    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    EXPECT_EQ(dlg.endCode(), ui::IDOK);
    ASSERT_EQ(machine.sends, 1);
    EXPECT_EQ(machine.sentUser, "bob");
    // The expected values are SHA-1 over the typed characters as single bytes, with no salt or
    // terminator: the pre-boot password for the proof, the domain password for the other digest.
    const auto proof = sha1("pre-boot");
    const auto windows = sha1("domain-pw");
    EXPECT_TRUE(std::equal(proof.begin(), proof.end(), machine.sentProof.begin()));
    EXPECT_TRUE(std::equal(windows.begin(), windows.end(), machine.sentWindows.begin()));
    AuthParams expected{};
    ASSERT_TRUE(buildAuthParams(u"bob", u"CORP.EXAMPLE", expected));
    // The whole record is compared, so any byte that buildAuthParams would not have written fails
    // the test.
    EXPECT_EQ(machine.sentRecord, expected);
    EXPECT_EQ(prompts.shown().back().text, ssoText(138).arg("bob"));
    EXPECT_TRUE(dlg.itemText(SsoSetupDialog::kPreBootPassword).isEmpty()) << "the passwords are wiped";
}

TEST(SsoSetup, AChangedDomainPasswordMustBeValidatedAgain)
{
    QuietLayouts layouts;
    FakeMachine machine;
    ui::ScriptedPrompts prompts;
    SsoSetupDialog dlg(machine, "bob", domainAccountOf(u"bob", machine.membership()));
    ASSERT_TRUE(dlg.Create());
    type(&dlg, SsoSetupDialog::kPreBootPassword, "pre-boot");
    type(&dlg, SsoSetupDialog::kDomainPassword, "domain-pw");
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, SsoSetupDialog::kValidate));
    ASSERT_TRUE(enabled(&dlg, ui::IDOK));
    // Setting the text from code works on a disabled field too, so this reaches the dialog's
    // handling of a change although the field is locked after validation.
    type(&dlg, SsoSetupDialog::kDomainPassword, "domain-pw2");
    EXPECT_FALSE(dlg.validated());
    EXPECT_FALSE(enabled(&dlg, ui::IDOK));
    EXPECT_TRUE(enabled(&dlg, SsoSetupDialog::kValidate));
    dlg.DestroyWindow();
}

TEST(SsoSetup, NamesTooLongForTheRecordAreRefusedWithoutAskingTheService)
{
    QuietLayouts layouts;
    FakeMachine machine;
    machine.domainPassword = "pw";
    ui::ScriptedPrompts prompts;
    // Together 122 UTF-16 units, or 244 bytes, which is more than the record takes.
    const DomainAccount longNames{std::u16string(100, u'u'), std::u16string(22, u'd')};
    SsoSetupDialog dlg(machine, "bob", longNames);
    ASSERT_TRUE(dlg.Create());
    type(&dlg, SsoSetupDialog::kPreBootPassword, "pre-boot");
    type(&dlg, SsoSetupDialog::kDomainPassword, "pw");
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, SsoSetupDialog::kValidate));
    // The second answer is for the refusal that follows OK; the first went to the message about
    // the successful validation.
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    EXPECT_EQ(prompts.shown().back().text, ssoText(140));
    EXPECT_EQ(machine.sends, 0);
    // The refusal does not keep the dialog open for another try: it ends with IDOK just as after a
    // success.
    EXPECT_EQ(dlg.endCode(), ui::IDOK);
}

TEST(SsoSetup, AServiceRefusalIsReportedWithItsCode)
{
    QuietLayouts layouts;
    FakeMachine machine;
    // Any result but zero counts as a refusal; this one has its top bit set, so it also shows that
    // the code is printed as unsigned.
    machine.setResult = 0xC0010007;
    ui::ScriptedPrompts prompts;
    SsoSetupDialog dlg(machine, "bob", domainAccountOf(u"bob", machine.membership()));
    ASSERT_TRUE(dlg.Create());
    type(&dlg, SsoSetupDialog::kPreBootPassword, "pre-boot");
    type(&dlg, SsoSetupDialog::kDomainPassword, "domain-pw");
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, SsoSetupDialog::kValidate));
    // No answer is queued for this click, because the error goes to showError of the machine and
    // not to a prompt.
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    ASSERT_EQ(machine.errors.size(), 1);
    EXPECT_EQ(machine.errors[0], ssoText(139) + " c0010007");
}

} // namespace
} // namespace zxp::sso
