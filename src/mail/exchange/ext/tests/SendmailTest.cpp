// `zxpmail sendmail` at host version 11 with the extension library loaded as the host loads it: the
// message a mail program hands over leaves encrypted, with no plaintext part left. The key-file
// holds one key and policy streamlines the picker to it, so no window is needed.
#include "HostedExtension.h"
#include "PartWalk.h"

#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/ext/ExtensionSettings.h"

#include <QByteArray>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;

namespace {

class SendmailTest : public HostedExtensionTest
{
protected:
    int zxpmail(const std::string& args, const fs::path& input, std::string* errors)
    {
        const std::string command = std::string(ZXP_MAIL_PROGRAM) + " --maildir '" + (dir() / "Maildir").string() +
                                    "' --host-version 11.0.8217.0 " + args + " < '" + input.string() + "' 2>'" +
                                    (dir() / "err.txt").string() + "'";
        const int status = std::system(command.c_str());
        *errors = readAll(dir() / "err.txt");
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

} // namespace
