#pragma once
// The mail host's settings: HKCU Software\Zentrox\Client\MailHost, each with its default.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::mail {

inline constexpr std::u16string_view kMailHostKey = u"Software\\Zentrox\\Client\\MailHost";

struct MailHostSettings
{
    // MailDir: default $MAILDIR, else ~/Maildir when it exists, else <user state>/mail/Maildir.
    std::filesystem::path maildir;
    std::string draftsFolder = "Drafts";
    std::string sentFolder = "Sent";
    std::string trashFolder = "Trash";
    std::filesystem::path sendmail = "/usr/sbin/sendmail";
    std::string identity; // "Name <address>" for From of new items; empty: the sendmail program decides
    std::string version = "16.0.0.0";
    std::uint32_t mapi = 1;            // the profile's MAPI entry
    std::vector<std::string> contacts; // "Name <address>" for ResolveName

    // The host version's major number (16 loads add-ins, 11 the extension).
    int majorVersion() const;
};

MailHostSettings loadMailHostSettings();

} // namespace zxp::mail
