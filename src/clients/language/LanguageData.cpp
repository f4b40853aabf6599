#include "clients/language/LanguageData.h"
#include "platform/Maker.h"

#include "base/ByteOrder.h"
#include "clients/language/ZxpLang.h"
#include "platform/locale/Locale.h"

namespace zxp::language {
namespace {

constexpr std::size_t kBoxColumns = 72;

// The pre-boot screens' texts in screen order. Text 12 starts with '#' so that text 11 is shown in
// its place.
const LanguageTexts kEnglish{
    1033,
    {
        u"" ZXP_MAKER_NAME,
        u"     User:",
        u" Password:",
        u"Confirm Password",
        u"1. Start system",
        u"2. Lost details",
        u"3. Reboot",
        u"Workstation ID",
        u"Copyright (c) " ZXP_MAKER_NAME u". All rights reserved.",
        u"A recovery password is now required to start your workstation.  This is",
        u"available from your Service Desk or System Administrator.",
        u"In order to start your machine a recovery password is required.",
        u"########################################################################",
        u"ACCESS DENIED - PRESS ANY KEY",
        u"User not found",
        u"User is disabled",
        u"<< Press Any Key >>",
        u"User password uses remaining",
        u"A recovery password is being used to start this workstation.  You should",
        u"set a new password for your user now. You will not be able to start this",
        u"workstation until a new password has been set that meets the password",
        u"policy set out by your system administrator.",
        u"Workstation has been disabled",
        u"No recovery information",
        u"     Recovery uses remaining",
        u"Safe Start Mode",
        u"The system will now start and Full Disk Encryption will continue. If it",
        u"does not start, please reboot and the system will be restored to normal",
        u"",
    },
    {
        "Zentrox+ pre-boot authentication",
        "User name:",
        "Password:",
        "Wrong user name or password.",
        "This account is locked.",
        "Starting the operating system...",
        "Press Esc for the keyboard layout.",
    },
};

// German. The menu items stay within 29 characters and the box lines within its 72 columns; the
// BIOS loader's table is plain ASCII, as its screen shows no other characters.
const LanguageTexts kGerman{
    1031,
    {
        u"" ZXP_MAKER_NAME,
        u" Benutzer:",
        u" Kennwort:",
        u"Kennwort best\u00E4tigen",
        u"1. System starten",
        u"2. Zugangsdaten vergessen",
        u"3. Neu starten",
        u"Arbeitsplatz-ID",
        u"Copyright (c) " ZXP_MAKER_NAME u". Alle Rechte vorbehalten.",
        u"Zum Starten des Arbeitsplatzes ist jetzt ein Wiederherstellungskennwort",
        u"n\u00F6tig. Sie erhalten es vom Service Desk oder vom Systemadministrator.",
        u"Zum Starten dieses Computers ist ein Wiederherstellungskennwort n\u00F6tig.",
        u"########################################################################",
        u"ZUGRIFF VERWEIGERT - BELIEBIGE TASTE DR\u00DCCKEN",
        u"Benutzer nicht gefunden",
        u"Benutzer ist deaktiviert",
        u"<< Beliebige Taste dr\u00FCcken >>",
        u"Verbleibende Anmeldungen mit diesem Kennwort",
        u"Dieser Arbeitsplatz wird mit einem Wiederherstellungskennwort gestartet.",
        u"Legen Sie jetzt ein neues Kennwort fest. Der Arbeitsplatz startet erst,",
        u"wenn ein neues Kennwort gesetzt ist, das den Kennwortrichtlinien Ihres",
        u"Systemadministrators entspricht.",
        u"Der Arbeitsplatz wurde deaktiviert",
        u"Keine Wiederherstellungsdaten",
        u"     Verbleibende Wiederherstellungen",
        u"Sicherer Startmodus",
        u"Das System startet, die Festplattenverschl\u00FCsselung wird fortgesetzt.",
        u"Startet das System nicht, neu starten: es wird wiederhergestellt.",
        u"",
    },
    {
        "Zentrox+ Anmeldung vor dem Systemstart",
        "Benutzername:",
        "Kennwort:",
        "Falscher Benutzername oder falsches Kennwort.",
        "Dieses Konto ist gesperrt.",
        "Das Betriebssystem wird gestartet...",
        "Esc druecken fuer die Tastaturbelegung.",
    },
};

void putUtf16(std::vector<std::uint8_t>& out, char16_t c)
{
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
}

std::vector<std::uint8_t> efiLanguageFile(const LanguageTexts& texts)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < texts.efi.size(); ++i) {
        std::u16string_view text = texts.efi[i];
        if (i >= 4 && i <= 6 && text.size() > kMenuTextLimit)
            text = text.substr(0, kMenuTextLimit);
        // The screen's text box lines are filled to its 72 columns.
        const bool boxLine = (i >= 9 && i <= 11) || (i >= 18 && i <= 21);
        const std::size_t pad = boxLine && text.size() < kBoxColumns ? kBoxColumns - text.size() : 0;
        // Empty lines vanish when the file is read (a run of line ends is one separator), which
        // would move every later text up by one: an empty text is written as one blank.
        if (text.empty())
            text = u" ";
        for (const char16_t c : text)
            putUtf16(out, c);
        for (std::size_t p = 0; p < pad; ++p)
            putUtf16(out, u' ');
        putUtf16(out, u'\r');
        putUtf16(out, u'\n');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> loaderTable(const LanguageTexts& texts)
{
    std::vector<std::uint8_t> out(8, 0);
    out[0] = 'Z';
    out[1] = 'X';
    out[2] = 'S';
    out[3] = 'C';
    for (const std::string_view text : texts.loader) {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    if (out.size() > kLoaderTableLimit)
        return std::nullopt;
    storeLe16(out.data() + 4, static_cast<std::uint16_t>(out.size()));
    return out;
}

} // namespace

const LanguageTexts& textsFor(std::uint32_t langId)
{
    // German is the one other language with pre-boot texts so far, in all its territories.
    if ((langId & 0x3FF) == 0x07)
        return kGerman;
    return kEnglish;
}

std::optional<std::vector<std::uint8_t>> makeLanguageData(std::uint32_t kind, std::uint32_t langId)
{
    // 0 asks for the language of the user who runs the tool.
    if (langId == 0)
        langId = platform::userDefaultLangId();
    const LanguageTexts& texts = textsFor(langId == 0 ? kSuiteLanguage : langId);
    if (kind == kZxpLangEfiLanguageFile)
        return efiLanguageFile(texts);
    if (kind == kZxpLangLoaderTable)
        return loaderTable(texts);
    return std::nullopt;
}

} // namespace zxp::language
