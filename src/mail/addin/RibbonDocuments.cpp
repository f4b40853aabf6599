/*
 * Builds the ribbon XML for a given ribbon id by joining strings. The main window gets an options
 * group, the compose and read windows get encryption, decryption, key transfer and options groups,
 * and any other id gets an empty ribbon. Small helpers build the text from the inside out: label,
 * control, group, document. The callback names in the attributes are what the host calls back by
 * name, so renaming one here means renaming its handler too.
 */
#include "mail/addin/RibbonDocuments.h"

#include "mail/addin/AddinTexts.h"
#include "mail/host/om/Ribbon.h"

#include <algorithm>
#include <initializer_list>

namespace zxp::mail::addin {

namespace {

// Folds only the letters A to Z, by adding 32: 65 for A becomes 97 for a. Sizes are compared first
// because std::equal reads as many characters from b as a has.
bool sameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// Makes text fit for an attribute in double quotes. Working character by character keeps the
// ampersand of a new entity from being escaped again. Apostrophes can stay, since no attribute
// here is quoted with them.
std::u16string escaped(std::u16string_view text)
{
    std::u16string out;
    for (const char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Texts from the string table go through here, so an ampersand in a label cannot break the XML.
std::u16string label(std::uint32_t id)
{
    return escaped(loadText(id));
}

// Only the label is escaped; kind, id, image and rest are copied as they stand and must already be
// valid XML. The image name is what the host hands to the LoadImage callback.
struct Control
{
    const char16_t* kind;
    const char16_t* id;
    const char16_t* image;
    std::uint32_t labelId;
    std::u16string rest; // further attributes, each with a leading blank
};

std::u16string control(const Control& c)
{
    return u"<" + std::u16string(c.kind) + u" id=\"" + c.id + u"\" size=\"large\" image=\"" + c.image + u"\" label=\"" +
           label(c.labelId) + u"\"" + c.rest + u"/>";
}

// The extra text goes inside the opening tag and so needs its own leading blank; it is empty when
// the group has no more attributes.
std::u16string group(const char16_t* id, std::uint32_t labelId, std::u16string_view extra,
                     std::initializer_list<Control> controls)
{
    std::u16string out =
        u"<group id=\"" + std::u16string(id) + u"\" label=\"" + label(labelId) + u"\"" + std::u16string(extra) + u">";
    for (const Control& c : controls)
        out += control(c);
    return out + u"</group>";
}

// Begins with a blank so that it can be joined before or after other attributes.
std::u16string screentip(std::uint32_t id)
{
    return u" screentip=\"" + label(id) + u"\"";
}

std::u16string document(const std::u16string& groups)
{
    std::u16string out = u"<customUI xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\" "
                         u"onLoad=\"OnLoad\" loadImage=\"LoadImage\">";
    // Still a complete document, only without a tab, so the host always gets XML it can parse.
    if (groups.empty())
        return out + u"<ribbon></ribbon></customUI>";
    return out + u"<ribbon><tabs><tab id=\"ZXPTab\" label=\"" + label(str::ProductName) + u"\">" + groups +
           u"</tab></tabs></ribbon></customUI>";
}

std::u16string optionsGroup(std::uint32_t groupLabel, std::uint32_t buttonLabel)
{
    return group(
        u"Options", groupLabel, u"",
        {{u"button", u"OptionsButton", u"MessageOptions", buttonLabel, u" onAction=\"OptionsButtonClicked\""}});
}

// Shared by the compose and read ribbons, so both use the same id and callbacks. It returns
// finished XML while group takes Control entries, which is why the groups holding it are written
// out by hand.
std::u16string decryptNow()
{
    return control({u"button", u"DecryptNow", u"DecryptNow", str::DecryptNow,
                    u" getEnabled=\"DecryptNowButtonEnabled\" onAction=\"DecryptNowButtonClicked\""});
}

} // namespace

std::u16string ribbonDocument(const std::u16string& ribbonId)
{
    if (sameIgnoringCase(ribbonId, om::kExplorerRibbon))
        return document(optionsGroup(str::OptionsGroupMain, str::OptionsLabel));
    if (sameIgnoringCase(ribbonId, om::kComposeRibbon)) {
        std::u16string groups =
            group(u"ZXPEncrypt", str::GroupEncryption, u"",
                  {{u"button", u"EncryptNowButton", u"EncryptNow", str::EncryptNow,
                    screentip(str::EncryptNowTip) + u" onAction=\"EncryptNowButtonClicked\""},
                   {u"toggleButton", u"EncryptOnSendButton", u"EncryptOnSend", str::EncryptOnSend,
                    u" getPressed=\"EncryptOnSendButtonPressed\" onAction=\"EncryptOnSendButtonClicked\"" +
                        screentip(str::EncryptOnSendTip)},
                   {u"button", u"EncryptAndSendButton", u"EncryptAndSend", str::EncryptAndSend,
                    screentip(str::EncryptAndSendTip) + u" onAction=\"EncryptAndSendButtonClicked\""},
                   {u"toggleButton", u"ForceViewerButton", u"ForceViewer", str::ForceViewer,
                    u" getPressed=\"ForceViewerButtonPressed\"" + screentip(str::ForceViewerTip) +
                        u" onAction=\"ForceViewerButtonClicked\""}});
        groups +=
            u"<group id=\"ZXPDecrypt\" label=\"" + label(str::GroupDecryption) + u"\">" + decryptNow() + u"</group>";
        // The group and its button each have their own visibility callback. The read ribbon reuses
        // the group id KeyTransfer with a different callback; ids need to be unique only within
        // one document.
        groups += group(u"KeyTransfer", str::GroupKeyTransfer, u" getVisible=\"KeyTransferVisibleCompose\"",
                        {{u"button", u"KeyRequest", u"KeyRequest", str::RequestKey,
                          u" getVisible=\"RequestKeyVisible\" getEnabled=\"RequestKeyEnabled\" "
                          u"onAction=\"KeyRequestButtonClicked\""}});
        return document(groups + optionsGroup(str::OptionsGroup, str::OptionsLabelInspector));
    }
    // Decryption comes first here and encryption second, the reverse of the compose ribbon; groups
    // appear in the order they are joined.
    if (sameIgnoringCase(ribbonId, om::kReadRibbon)) {
        std::u16string groups =
            u"<group id=\"ZXPDecrypt\" label=\"" + label(str::GroupDecryption) + u"\">" + decryptNow() +
            control({u"button", u"DetatchAttachments", u"DetatchAttachments", str::DetachAttachments,
                     u" getEnabled=\"DetachFilesEnabled\" "
                     u"onAction=\"DetachAttachmentsButtonClicked\""}) +
            control({u"button", u"MessageInfoButton", u"MessageInfo", str::MessageInfo,
                     u" getEnabled=\"DecryptNowButtonEnabled\" "
                     u"onAction=\"MessageInfoButtonClicked\""}) +
            u"</group>";
        groups += group(u"ZXPEncrypt", str::GroupEncryption, u"",
                        {{u"button", u"EncryptNowButton", u"EncryptNow", str::EncryptNow,
                          u" onAction=\"EncryptNowButtonClicked\""}});
        groups += group(u"KeyTransfer", str::GroupKeyTransfer, u" getVisible=\"KeyTransferVisibleRead\"",
                        {{u"button", u"KeyIssue", u"KeyIssue", str::ProcessKeyRequest,
                          u" getVisible=\"IssueKeyVisible\" onAction=\"KeyIssueButtonClicked\""},
                         {u"button", u"KeyUpdate", u"KeyUpdate", str::ProcessKeyUpdate,
                          u" getVisible=\"UpdateKeyVisible\" onAction=\"KeyUpdateButtonClicked\""}});
        return document(groups + optionsGroup(str::OptionsGroup, str::OptionsLabelInspector));
    }
    // The empty argument becomes an empty string, which selects the ribbon without a tab.
    return document({});
}

} // namespace zxp::mail::addin
