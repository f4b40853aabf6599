/*
 * Builds the mail host's settings from defaults that usable registry values then replace one by
 * one. loadMailHostSettings works out the Maildir path first, and returns those defaults unchanged
 * when the key can't be opened. Text values pass through readText, which writes only on success,
 * so a missing, unconvertible or empty value leaves the caller's string as it was.
 */
#include "mail/host/MailHostSettings.h"

#include "mail/host/MaildirName.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <cstdlib>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;

std::filesystem::path defaultMaildir()
{
    if (const char* env = std::getenv("MAILDIR"); env != nullptr && env[0] == '/')
        return env;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        std::error_code ec;
        const fs::path candidate = fs::path(home) / "Maildir";
        // The error_code overload makes a failed check count as "not a directory" instead of
        // throwing, so the fallback below is used.
        if (fs::is_directory(candidate, ec))
            return candidate;
    }
    return platform::placePath(platform::Place::UserState) / "mail" / "Maildir";
}

void readText(const platform::RegistryKey& key, std::u16string_view name, std::string& out)
{
    if (const auto value = key.readString(name)) {
        if (auto utf8 = platform::toUtf8(*value); utf8 && !utf8->empty())
            out = std::move(*utf8);
    }
}

} // namespace

int MailHostSettings::majorVersion() const
{
    return std::atoi(version.c_str());
}

MailHostSettings loadMailHostSettings()
{
    MailHostSettings s;
    s.maildir = defaultMaildir();
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kMailHostKey) != win::ERROR_SUCCESS)
        return s;
    std::string text;
    readText(key, u"MailDir", text);
    if (!text.empty() && text.front() == '/')
        s.maildir = text;
    for (auto [name, field] : {std::pair{u"DraftsFolder", &s.draftsFolder}, std::pair{u"SentFolder", &s.sentFolder},
                               std::pair{u"TrashFolder", &s.trashFolder}}) {
        std::string folder;
        readText(key, name, folder);
        if (isValidFolderName(folder))
            *field = folder;
    }
    // Needed because readText leaves its target alone on failure: without the clear, a missing
    // Sendmail value would let the MailDir path become the program path.
    text.clear();
    readText(key, u"Sendmail", text);
    if (!text.empty() && text.front() == '/')
        s.sendmail = text;
    readText(key, u"Identity", s.identity);
    readText(key, u"Version", s.version);
    if (const auto mapi = key.readDword(u"MAPI"))
        s.mapi = *mapi;
    if (const auto contacts = key.readMultiString(u"Contacts")) {
        for (const std::u16string& c : *contacts) {
            if (auto utf8 = platform::toUtf8(c); utf8 && !utf8->empty())
                s.contacts.push_back(std::move(*utf8));
        }
    }
    return s;
}

} // namespace zxp::mail
