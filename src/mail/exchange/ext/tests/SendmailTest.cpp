// `zxpmail sendmail` at host version 11 with the extension library loaded as the host loads it: the
// message a mail program hands over leaves encrypted, with no plaintext part left. The key-file
// holds one key and policy streamlines the picker to it, so no window is needed.
#include "HostedExtension.h"
#include "PartWalk.h"

#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/host/MaildirName.h"
#include "testing/XServerRun.h"

#include <QByteArray>

#include <chrono>
#include <thread>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;

namespace {

class SendmailTest : public HostedExtensionTest
{
protected:
    int zxpmail(const std::string& args, const fs::path& input, std::string* errors, std::string* output = nullptr)
    {
        const std::string command = std::string(ZXP_MAIL_PROGRAM) + " --maildir '" + (dir() / "Maildir").string() +
                                    "' --host-version 11.0.8217.0 " + args + " < '" + input.string() + "' 2>'" +
                                    (dir() / "err.txt").string() + "'" +
                                    (output != nullptr ? " >'" + (dir() / "out.txt").string() + "'" : "");
        const int status = std::system(command.c_str());
        *errors = readAll(dir() / "err.txt");
        if (output != nullptr)
            *output = readAll(dir() / "out.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(SendmailTest, TheWrapperSendsEncryptedThroughTheExtension)
{
    writeAll(dir() / "in.eml", fullMessage());
    std::string errors;
    ASSERT_EQ(zxpmail("sendmail --encrypt -- bob@example.org", dir() / "in.eml", &errors), 0) << errors;
    const std::vector<Part> parts = walkParts(dir() / "out.eml");
    ASSERT_EQ(parts.size(), 4u);
    for (const Part& p : parts)
        EXPECT_FALSE(holdsPlaintext(p)) << p.type << " " << p.name;
    EXPECT_EQ(crlfToLf(libDecrypt(parts[0].content, nullptr)),
              "Meet at the harbour at midnight \u2014 bring the map, Gr\u00fc\u00dfe.");
    writeAll(dir() / "a.zxp", parts[1].content);
    ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(dir() / "a.zxp").c_str(), w(dir() / "a.out").c_str(),
                                  nullptr),
              0u);
    EXPECT_EQ(readAll(dir() / "a.out"), "CONFIDENTIAL REPORT");
    EXPECT_EQ(crlfToLf(libDecrypt(parts[3].content, nullptr)), "The vault code is 4711");

    // Without the mark the message goes as it is; logged out, a marked one does not go at all.
    fs::remove(dir() / "out.eml");
    ASSERT_EQ(zxpmail("sendmail -- bob@example.org", dir() / "in.eml", &errors), 0) << errors;
    EXPECT_NE(readAll(dir() / "out.eml").find("harbour"), std::string::npos);
    fs::remove(dir() / "out.eml");
    ASSERT_EQ(Zxp_Logout(s_serial), 0u);
    EXPECT_EQ(zxpmail("sendmail --encrypt -- bob@example.org", dir() / "in.eml", &errors), 75);
    EXPECT_FALSE(fs::exists(dir() / "out.eml"));
    ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
}

// With no option set anywhere, both integrations encrypt the attachments with the message; only an
// administrator's lock (or the user's own choice) sends them as they are.
TEST_F(SendmailTest, AttachmentsLeaveEncryptedUnlessAnOptionSaysOtherwise)
{
    std::string why;
    ASSERT_EQ(mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why),
              mail::S_OK)
        << why;
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::u16string, std::uint32_t>> machine, user;
        bool attachmentsEncrypted;
    };
    const Case cases[] = {
        {"no value anywhere", {}, {}, true},
        {"the user turned it off", {}, {{u"EncryptAttachments", 0}}, false},
        {"a machine lock off over the user's on",
         {{u"EncryptAttachments", 0}, {u"EncryptAttachmentsDisabled", 1}},
         {{u"EncryptAttachments", 1}},
         false},
        {"a machine lock on over the user's off",
         {{u"EncryptAttachments", 1}, {u"EncryptAttachmentsDisabled", 1}},
         {{u"EncryptAttachments", 0}},
         true},
    };
    writeAll(dir() / "in.eml", fullMessage());
    for (const char* version : {"16.0.0.0", "11.0.8217.0"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(version) + ": " + c.what);
            for (auto root : {zxp::win::HKEY_LOCAL_MACHINE, zxp::win::HKEY_CURRENT_USER}) {
                zxp::platform::RegistryKey client;
                ASSERT_EQ(client.create(root, u"Software\\Zentrox\\Client"), zxp::win::ERROR_SUCCESS);
                (void)client.deleteTree(u"Outlook");
            }
            for (const auto& [root, values] :
                 {std::pair{zxp::win::HKEY_LOCAL_MACHINE, c.machine}, std::pair{zxp::win::HKEY_CURRENT_USER, c.user}}) {
                if (values.empty())
                    continue;
                zxp::platform::RegistryKey key;
                ASSERT_EQ(key.create(root, kOutlookSettingsKey), zxp::win::ERROR_SUCCESS);
                for (const auto& [name, value] : values)
                    ASSERT_EQ(key.writeDword(name, value), zxp::win::ERROR_SUCCESS);
            }
            fs::remove(dir() / "out.eml");
            const std::string command = std::string(ZXP_MAIL_PROGRAM) + " --maildir '" + (dir() / "Maildir").string() +
                                        "' --host-version " + version + " sendmail --encrypt -- bob@example.org < '" +
                                        (dir() / "in.eml").string() + "' 2>'" + (dir() / "err.txt").string() + "'";
            const int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(dir() / "err.txt");
            const std::vector<Part> parts = walkParts(dir() / "out.eml");
            ASSERT_FALSE(parts.empty());
            EXPECT_FALSE(holdsPlaintext(parts[0])) << "the body is always encrypted";
            bool reportInClear = false, reportEncrypted = false;
            for (const Part& p : parts) {
                reportInClear = reportInClear || p.content.find("CONFIDENTIAL REPORT") != std::string::npos;
                reportEncrypted = reportEncrypted || p.name == "report.doc.zxp";
            }
            EXPECT_EQ(reportEncrypted, c.attachmentsEncrypted);
            EXPECT_EQ(reportInClear, !c.attachmentsEncrypted);
        }
    }
    (void)mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", false, why);
}

// A plain message with one attachment, so that no question about formatted text comes first.
std::string plainMessageWithAttachment()
{
    return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Plans\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nMeet at the harbour at midnight\r\n"
           "--outer\r\nContent-Type: application/msword\r\nContent-Disposition: attachment; filename=\"report.doc\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nQ09ORklERU5USUFMIFJFUE9SVA==\r\n--outer--\r\n";
}

void dropSingleKeyPolicy()
{
    zxp::platform::RegistryKey policy;
    ASSERT_EQ(policy.create(zxp::win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"),
              zxp::win::ERROR_SUCCESS);
    ASSERT_EQ(policy.writeDword(u"PolicyConfig1", 0), zxp::win::ERROR_SUCCESS);
}

// Without a desktop and without the policy that names the one key, nobody can choose a key: the
// wrapper says so, naming that policy, and nothing leaves, in clear or otherwise.
TEST_F(SendmailTest, WithoutADesktopOrASingleKeyPolicyNothingIsSent)
{
    std::string why;
    ASSERT_EQ(mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why),
              mail::S_OK)
        << why;
    dropSingleKeyPolicy();
    writeAll(dir() / "in.eml", plainMessageWithAttachment());
    for (const char* version : {"16.0.0.0", "11.0.8217.0"}) {
        SCOPED_TRACE(version);
        fs::remove(dir() / "out.eml");
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(ZXP_MAIL_PROGRAM) +
                                    " --maildir '" + (dir() / "Maildir").string() + "' --host-version " + version +
                                    " sendmail --encrypt -- bob@example.org < '" + (dir() / "in.eml").string() +
                                    "' 2>'" + (dir() / "err.txt").string() + "'";
        const int status = std::system(command.c_str());
        const std::string errors = readAll(dir() / "err.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << errors;
        EXPECT_NE(errors.find("no desktop to show the key picker on"), std::string::npos) << errors;
        EXPECT_NE(errors.find("PolicyConfig1"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(dir() / "out.eml"));
    }
    (void)mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", false, why);
}

// In a desktop session the wrapper asks through the key picker, as the mail window does: the one
// key chosen and OK sends the message encrypted, Cancel sends nothing. Runs on a real X server.
TEST_F(SendmailTest, OnADesktopTheKeyPickerChoosesTheKey)
{
    if (!zxp::testing::underXServer()) {
        zxp::testing::XServerRunOptions options;
        options.tools = {"xdotool"};
        options.seconds = 240;
        zxp::testing::runCaseUnderXServer("SendmailTest.OnADesktopTheKeyPickerChoosesTheKey", options);
        return;
    }
    zxp::testing::sayXServerUp();
    std::string why;
    ASSERT_EQ(mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why),
              mail::S_OK)
        << why;
    dropSingleKeyPolicy();
    writeAll(dir() / "in.eml", plainMessageWithAttachment());
    for (const char* version : {"16.0.0.0", "11.0.8217.0"}) {
        for (const char* key : {"Cancel", "OK"}) {
            SCOPED_TRACE(std::string(version) + " " + key);
            fs::remove(dir() / "out.eml");
            fs::remove(dir() / "rc.txt");
            const std::string command = "(QT_QPA_PLATFORM=xcb " + std::string(ZXP_MAIL_PROGRAM) + " --maildir '" +
                                        (dir() / "Maildir").string() + "' --host-version " + version +
                                        " sendmail --encrypt -- bob@example.org < '" + (dir() / "in.eml").string() +
                                        "' 2>'" + (dir() / "err.txt").string() + "'; echo $? >'" +
                                        (dir() / "rc.txt").string() + "') &";
            ASSERT_EQ(std::system(command.c_str()), 0);
            // The picker is a window of its own on the display; a person clicks the key's row and
            // OK, or Cancel (the positions are the dialog's layout at its 1.75 scale).
            const bool choose = std::string(key) != "Cancel";
            auto at = [](int x, int y) {
                return " && xdotool mousemove --window $w " + std::to_string(x) + " " + std::to_string(y) +
                       " && sleep 0.5 && xdotool click 1 && sleep 0.5";
            };
            const std::string press = "w=$(timeout 60 xdotool search --sync --onlyvisible --name "
                                      "'Zentrox\\+ Encryption Key Chooser' | head -n 1) && [ -n \"$w\" ] && "
                                      "xdotool windowfocus --sync $w && sleep 1" +
                                      (choose ? at(120, 160) + at(372, 327) : at(469, 327)) + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(press.c_str()), 0) << "no key picker was shown";
            for (int i = 0; i < 600 && !fs::exists(dir() / "rc.txt"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string rc = readAll(dir() / "rc.txt");
            while (!rc.empty() && rc.back() == '\n')
                rc.pop_back();
            const std::string errors = readAll(dir() / "err.txt");
            if (choose) {
                ASSERT_EQ(rc, "0") << errors;
                const std::vector<Part> parts = walkParts(dir() / "out.eml");
                ASSERT_FALSE(parts.empty());
                for (const Part& p : parts)
                    EXPECT_FALSE(holdsPlaintext(p)) << p.type << " " << p.name;
            } else {
                EXPECT_EQ(rc, "75") << errors;
                EXPECT_FALSE(fs::exists(dir() / "out.eml"));
            }
        }
    }
    (void)mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", false, why);
}

// The add-in (host at 16.0) sends, the extension reads; the extension sends, the add-in reads (below).
// Both run through the same wrapper and the same key.
TEST_F(SendmailTest, WhatTheAddinSendsTheExtensionReads)
{
    std::string why;
    ASSERT_EQ(mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why),
              mail::S_OK)
        << why;
    // Both integrations follow the one set of options: attachments are encrypted.
    SaveExtensionSettings(ExtensionSettings{});
    writeAll(dir() / "in.eml", fullMessage());
    const std::string command = std::string(ZXP_MAIL_PROGRAM) + " --maildir '" + (dir() / "Maildir").string() +
                                "' --host-version 16.0.0.0 sendmail --encrypt -- bob@example.org < '" +
                                (dir() / "in.eml").string() + "' 2>'" + (dir() / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(dir() / "err.txt");
    (void)mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", false, why);

    const std::vector<Part> parts = walkParts(dir() / "out.eml");
    ASSERT_FALSE(parts.empty());
    for (const Part& p : parts)
        EXPECT_FALSE(holdsPlaintext(p)) << p.type << " " << p.name;
    // The extension's own reader: the body block and every encrypted attachment.
    zxp::SecureBuffer plain;
    ASSERT_EQ(DecodeText(nullptr, parts[0].content, false, nullptr, false, plain), 0u);
    EXPECT_NE(text(plain).find("Meet at the harbour at midnight"), std::string::npos);
    int files = 0;
    for (const Part& p : parts) {
        if (!HasExtension(p.name, ".zxp"))
            continue;
        writeAll(dir() / "a.zxp", p.content);
        fs::remove(dir() / "a.out");
        EXPECT_EQ(ReadEncryptedFile(dir() / "a.zxp", dir() / "a.out"), 0u) << p.name;
        ++files;
    }
    EXPECT_GE(files, 2);
}

// What the extension sends, the add-in's Decrypt Now! opens: `zxpmail decrypt` at host version 16
// with the add-in loaded prints the body the extension encrypted.
TEST_F(SendmailTest, WhatTheExtensionSendsTheAddinReads)
{
    writeAll(dir() / "in.eml", fullMessage());
    std::string errors;
    ASSERT_EQ(zxpmail("sendmail --encrypt -- bob@example.org", dir() / "in.eml", &errors), 0) << errors;
    ASSERT_EQ(readAll(dir() / "out.eml").find("harbour"), std::string::npos) << "sent encrypted";

    std::string why;
    ASSERT_EQ(mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why),
              mail::S_OK)
        << why;
    const std::string command = std::string(ZXP_MAIL_PROGRAM) + " --maildir '" + (dir() / "Maildir").string() +
                                "' --host-version 16.0.0.0 decrypt '" + (dir() / "out.eml").string() + "' >'" +
                                (dir() / "plain.txt").string() + "' 2>'" + (dir() / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    (void)mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", false, why);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(dir() / "err.txt");
    EXPECT_NE(readAll(dir() / "plain.txt").find("Meet at the harbour at midnight"), std::string::npos)
        << readAll(dir() / "plain.txt");
}

// At host version 11 the verbs run the extension's read-window commands: "encrypt" is Encrypt
// Message (the file rewritten in place, no plaintext left), "decrypt" is Decrypt Now (the text
// printed, the file untouched).
TEST_F(SendmailTest, TheVerbsEncryptAndDecryptThroughTheExtension)
{
    const fs::path file = dir() / "note.eml";
    writeAll(file, "From: a@example.org\r\nTo: b@example.org\r\nSubject: plans\r\n\r\nThe vault code is 4711\r\n");
    std::string errors;
    ASSERT_EQ(zxpmail("encrypt '" + file.string() + "'", sendmail, &errors), 0) << errors;
    const std::string stored = readAll(file);
    EXPECT_EQ(stored.find("4711"), std::string::npos) << stored;
    EXPECT_TRUE(ContainsArmouredBlock(stored));
    EXPECT_TRUE(fs::is_empty(dir() / "Maildir") || !fs::exists(dir() / "Maildir" / "Drafts"));

    const std::string command = std::string(ZXP_MAIL_PROGRAM) + " --maildir '" + (dir() / "Maildir").string() +
                                "' --host-version 11.0.8217.0 decrypt '" + file.string() + "' >'" +
                                (dir() / "plain.txt").string() + "' 2>'" + (dir() / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(dir() / "err.txt");
    EXPECT_NE(readAll(dir() / "plain.txt").find("The vault code is 4711"), std::string::npos);
    EXPECT_EQ(readAll(file), stored);
}

// `zxpmail --host-version 11 detach` is the extension's Detach Files: only the encrypted attachment
// is decrypted into the named folder, under its name without ".zxp"; the message stays as it is.
TEST_F(SendmailTest, DetachThroughTheExtensionDecryptsTheEncryptedAttachmentsIntoTheNamedFolder)
{
    writeAll(dir() / "report.txt", "quarterly figures");
    EncryptionParams params{38, 0, 1, s_keys[0].keyId, s_keys[0].keySubId, {}};
    ASSERT_EQ(ZXPMAF_EncryptFileW(nullptr, ZXPMAF_FILE_SILENT, w(dir() / "report.txt").c_str(),
                                  w(dir() / "report.txt.zxp").c_str(), &params),
              0u);
    const std::string encrypted = readAll(dir() / "report.txt.zxp");
    const fs::path file = dir() / "figures.eml";
    writeAll(file,
             "From: a@example.org\r\nTo: b@example.org\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\n"
             "See attached.\r\n--XX\r\nContent-Type: application/octet-stream\r\n"
             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"report.txt.zxp\"\r\n"
             "\r\n" +
                 QByteArray::fromStdString(encrypted).toBase64().toStdString() +
                 "\r\n--XX\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
                 "filename=\"notes.txt\"\r\n\r\nplain notes\r\n--XX--\r\n");
    const std::string before = readAll(file);
    const fs::path out = dir() / "detached";
    fs::create_directories(out);
    std::string errors;
    ASSERT_EQ(zxpmail("detach '" + file.string() + "' --to '" + out.string() + "'", sendmail, &errors), 0) << errors;
    EXPECT_EQ(readAll(out / "report.txt"), "quarterly figures");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    EXPECT_EQ(readAll(file), before);
    // A message without encrypted attachments has nothing to detach, and says so in its exit code.
    const fs::path plain = dir() / "plain.eml";
    writeAll(plain, "From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\nnothing attached\r\n");
    EXPECT_EQ(zxpmail("detach '" + plain.string() + "' --to '" + out.string() + "'", sendmail, &errors), 1);
}

// `zxpmail --host-version 11 message-info` is the extension's Message Properties on the message
// selected in the main window, a message file or a stored one: the page's fields are written out. A
// plain message is said to be unencrypted; a class that only starts with IPM.Note gets nothing.
TEST_F(SendmailTest, MessagePropertiesOfTheSelectedMessageThroughTheVerb)
{
    const std::string keyed = libEncrypt("The vault code is 4711", nullptr, 0);
    const Digest digest = digestOf(u"pw");
    const std::string password = libEncrypt("The vault code is 4711", &digest, 0);
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X%04X", s_keys[0].keyId, static_cast<unsigned>(s_keys[0].keySubId));
    auto classHeader = [](const std::string& name) {
        return "X-Zentrox-Property: tag=0x001A001F; value=\"" + name + "\"\r\n";
    };
    struct Case
    {
        const char* what;
        std::string headers, body;
        int rc;
        std::vector<std::string> shown; // lines on standard output
        std::string said;               // on standard error
    };
    const std::vector<Case> cases = {
        {"key",
         "",
         keyed,
         0,
         {"Zentrox+ : plans\n", std::string("Serial Number: ") + serial + "\n", "Key Name: k\n", "Key Slot: 01\n"},
         ""},
        {"class in other case", classHeader("ipm.NOTE"), keyed, 0, {"Key Name: k\n"}, ""},
        {"password", "", password, 0, {"Serial Number: N/A\n", "Algorithm: N/A\n", "Key Name: Uses Password\n"}, ""},
        {"plain", "", "The vault code is 4711\r\n", 0, {}, "This message is not encrypted with Zentrox+"},
        {"longer class", classHeader("IPM.Note.Something"), keyed, 1, {}, "IPM.Note.Something"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir() / "message.eml";
        writeAll(file, "From: a@example.org\r\nTo: b@example.org\r\nSubject: plans\r\n" + c.headers + "\r\n" + c.body);
        std::string errors, shown;
        EXPECT_EQ(zxpmail("message-info '" + file.string() + "'", sendmail, &errors, &shown), c.rc) << errors;
        for (const std::string& line : c.shown)
            EXPECT_NE(shown.find(line), std::string::npos) << shown;
        if (c.shown.empty()) {
            EXPECT_EQ(shown, "");
        }
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        EXPECT_EQ(shown.find("4711"), std::string::npos);
    }

    // A stored message, by its entry id.
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(dir() / "Maildir" / sub);
    writeAll(dir() / "Maildir" / "cur" / "1700000000.M1P1.host:2,S",
             "From: a@example.org\r\nTo: b@example.org\r\nSubject: stored\r\n\r\n" + keyed);
    std::string errors, shown;
    ASSERT_EQ(zxpmail("message-info " + mail::entryIdHex("Inbox", "1700000000.M1P1.host"), sendmail, &errors, &shown),
              0)
        << errors;
    EXPECT_NE(shown.find("Zentrox+ : stored\nSerial Number: " + std::string(serial)), std::string::npos) << shown;

    // Logged out, the key is not looked up: the page says so in place of a name and slot.
    ASSERT_EQ(Zxp_Logout(s_serial), 0u);
    const int loggedOut =
        zxpmail("message-info " + mail::entryIdHex("Inbox", "1700000000.M1P1.host"), sendmail, &errors, &shown);
    ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    EXPECT_EQ(loggedOut, 0) << errors;
    EXPECT_NE(shown.find("Key Name: Zentrox+ Not Active\nKey Slot: \n"), std::string::npos) << shown;
}

} // namespace
