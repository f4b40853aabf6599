#include "mail/addin/EncryptOnSend.h"

#include "file-api/ZXPMAFApi.h"
#include "mail/addin/AddinIds.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinSettings.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/Connection.h"
#include "mail/addin/MailItemWrapper.h"
#include "mail/addin/TempFolders.h"
#include "mail/host/AttachmentFiles.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace zxp::mail::addin {

namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kBegin = u"------ZXP BEGIN MSG------";
constexpr std::u16string_view kEnd = u"-------ZXP END MSG-------";
constexpr std::uint32_t kPathTooLong = 0xC01E0004;

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The body is one armoured message and nothing else: encrypting it again would only wrap the
// ciphertext, unless a subject is to be hidden with it. A body with the user's own text around a
// quoted block is encrypted as usual.
bool onlyArmour(const std::u16string& body)
{
    std::size_t from = 0, to = body.size();
    while (from < to && isBlank(body[from]))
        ++from;
    while (to > from && isBlank(body[to - 1]))
        --to;
    const std::u16string_view text(body.data() + from, to - from);
    if (!text.starts_with(kBegin) || !text.ends_with(kEnd) || text.find(kBegin, 1) != std::u16string_view::npos)
        return false;
    std::uint32_t keyId = 0, passphrase = 0;
    std::uint16_t keySubId = 0;
    char16_t algorithm[64] = {};
    return ZXPMAF_GetMsgInfoW(body.c_str(), -1, &keyId, &keySubId, algorithm, 64, &passphrase) == 0;
}

// "Obscure subject" can hide a subject only inside encrypted text: one the user typed goes in with
// the body. None, or the encrypted message's own, tells a reader nothing.
bool subjectToHide(const AddinSettings& settings, om::_MailItem* item)
{
    if (!settings.on(Option::ChangeSubject))
        return false;
    const std::u16string subject = item->Subject();
    return !subject.empty() && subject != loadText(str::EncryptedSubject);
}

// A stored item is saved as the steps go, as a compose window's draft is; an item that came from the
// command line is never filed as a draft on the way out.
void saveIfStored(om::_MailItem* item)
{
    if (!item->EntryID().empty())
        (void)item->Save();
}

std::uint32_t encryptAttachments(WindowHandle owner, om::_MailItem* item, std::int32_t count, EncryptionParams& params,
                                 bool plainDelete)
{
    const bool desktop = hasDesktop();
    if (desktop)
        (void)ZXPMAF_ShowWorkingDialogW(owner, loadText(str::EncryptingAttachments).c_str());
    std::uint32_t result = 0;
    auto fail = [&](std::uint32_t status) {
        if (result == 0)
            result = status;
    };
    std::int32_t p = 1;
    for (std::int32_t pass = 0; pass < count; ++pass) {
        om::AttachmentDetails details;
        if (item->GetAttachment(p, details) != S_OK) {
            ++p;
            continue;
        }
        const auto folder = CreateUniqueTempFolder();
        if (!folder) {
            fail(kAttachmentNotSaved);
            ++p;
            continue;
        }
        const std::string name =
            safeAttachmentName(platform::toUtf8Lossy(details.fileName), static_cast<std::size_t>(p));
        const fs::path plain = *folder / name;
        const std::string encryptedName = name + ".zxp";
        const fs::path encrypted = *folder / encryptedName;
        std::uint32_t status = 0;
        // Paths are never cut to fit: one too long for the system is an error of its own.
        if (encrypted.native().size() >= PATH_MAX || encryptedName.size() > NAME_MAX)
            status = kPathTooLong;
        else if (item->SaveAttachmentAsWorkingCopy(p, plain) != S_OK)
            status = kAttachmentNotSaved;
        std::error_code ec;
        if (status == 0 && fs::file_size(plain, ec) == 0 && !ec) {
            ++p; // an empty attachment has nothing to hide and stays as it is
            removeTemporary(*folder, plainDelete);
            continue;
        }
        if (status == 0)
            status = ZXPMAF_EncryptFileW(owner, ZXPMAF_FILE_SILENT | ZXPMAF_FILE_WORKING_COPY,
                                         platform::toUtf16Lossy(plain.string()).c_str(),
                                         platform::toUtf16Lossy(encrypted.string()).c_str(), &params);
        if (status == 0) {
            // The encrypted copy goes in before the plain one comes out: a failed add keeps the
            // plain attachment and stops the send, so nothing leaves without its attachment.
            if (item->AddAttachment(encrypted, platform::toUtf16Lossy(encryptedName)) == S_OK) {
                (void)item->RemoveAttachment(p);
                saveIfStored(item);
            } else {
                if (desktop)
                    ZXPMAF_KillWorkingDialog();
                services().messageBox(owner, loadText(str::AddAttachmentFailed), loadText(str::ErrorCaption),
                                      ui::MB_ICONERROR);
                if (desktop)
                    (void)ZXPMAF_ShowWorkingDialogW(owner, loadText(str::EncryptingAttachments).c_str());
                fail(kAttachmentNotSaved);
                ++p;
            }
        } else {
            ++p;
            fail(status);
            if (desktop)
                ZXPMAF_KillWorkingDialog();
            services().errorReport(owner, status, loadText(str::AttachmentNotEncrypted));
            if (desktop)
                (void)ZXPMAF_ShowWorkingDialogW(owner, loadText(str::EncryptingAttachments).c_str());
        }
        // The encrypted copy holds nothing the mail itself does not carry: it is deleted, and only
        // what held the plain attachment is shredded as the policy says.
        fs::remove(encrypted, ec);
        removeTemporary(*folder, plainDelete);
    }
    if (desktop)
        ZXPMAF_KillWorkingDialog();
    return result;
}

// A key for the attachments of a message whose text needs none: the picker a send shows, run over
// a throwaway text whose armour is dropped; the attachment choice comes back in `params` as it does
// when the text is encrypted. Attachments the administrator keeps plain need no key.
std::uint32_t chooseAttachmentKey(WindowHandle owner, const AddinSettings& settings, int& attachmentChoice,
                                  EncryptionParams& params)
{
    attachmentChoice = settings.on(Option::EncryptAttachments) ? 1 : 0;
    int* choice = nullptr;
    if (!settings[Option::EncryptAttachments].locked())
        choice = &attachmentChoice;
    else if (attachmentChoice == 0)
        return 0;
    static constexpr char16_t kThrowaway[] = u" ";
    std::uint32_t size = 0;
    std::uint32_t result = ZXPMAF_EncryptBufferAPIW(owner, ZXPMAF_MSG_SIZE_ONLY, kThrowaway, 1, nullptr, &size);
    if (result != 0)
        return result;
    std::u16string armour(size + 1, u'\0');
    std::uint32_t length = size + 1;
    return ZXPMAF_EncryptBufferAPIExW(owner, 0, kThrowaway, 1, armour.data(), &length, choice, &params);
}

} // namespace

std::uint32_t EncryptMailItem(CCOMConnect& connection, om::_MailItem* item)
{
    const WindowHandle owner = connection.ownerWindow();
    const std::uint32_t policy = services().policyFlags();
    if ((policy & kPolicyNoMessageEncryption) != 0) {
        services().messageBox(owner, loadText(str::PolicyForbids), loadText(str::ErrorCaption), ui::MB_ICONERROR);
        return kEncryptPolicyForbids;
    }
    EncryptionParams params{};
    params.recordSize = ZXPMAF_ENCRYPTION_PARAMS_SIZE;
    int attachmentChoice = 1;
    connection.settings() = LoadAddinSettings();
    const AddinSettings settings = connection.settings();
    if (item == nullptr)
        return kEncryptNoItem;
    const std::int32_t count = item->AttachmentCount();
    const om::OlBodyFormat format = item->BodyFormat();
    if (format == om::olFormatHTML || format == om::olFormatRichText) {
        WarningSettings warnings = ReadWarningSettings();
        if (warnings.formatWarning == 1) {
            const int answer = services().formattedTextQuestion(owner, warnings);
            (void)WriteWarningSettings(warnings);
            if (answer == ui::IDNO)
                return kEncryptFormatRefused;
        }
        if (item->put_BodyFormat(om::olFormatPlain) == S_OK)
            saveIfStored(item);
    }
    if (GetMessageEditorFormat(item) != 1)
        SetMessageEditorFormatPlain(item);

    WipedString<char16_t> body;
    body.text = item->Body();
    std::uint32_t result = 0;
    if (onlyArmour(body.text) && !subjectToHide(settings, item)) {
        // The text stays as it is, but the attachments still leave encrypted: their key is chosen
        // as for any send.
        if (count > 0)
            result = chooseAttachmentKey(owner, settings, attachmentChoice, params);
        if (result >= 0xC0000000u)
            services().errorReport(owner, result, loadText(str::AttachmentNotEncrypted));
        else if (result == kPickerCancelled && !hasDesktop())
            services().messageBox(owner, std::u16string(kNoKeyWithoutDesktop), loadText(str::ErrorCaption),
                                  ui::MB_ICONERROR);
    } else if (body.text.empty()) {
        services().messageBox(owner, loadText(str::NoMessageText), loadText(str::EncryptionError), ui::MB_ICONERROR);
        result = kEmptyBody;
    } else {
        WipedString<char16_t> text;
        if (settings.on(Option::ChangeSubject)) {
            const std::u16string subject = item->Subject();
            text.text = loadText(str::SubjectPrefix) + u" " + subject + u"\r\n\r\n" + body.text;
        } else {
            text.text = body.text;
        }
        const auto length = static_cast<std::int32_t>(text.text.size());
        std::uint32_t size = 0;
        result = ZXPMAF_EncryptBufferAPIW(owner, ZXPMAF_MSG_SIZE_ONLY, text.text.c_str(), length, nullptr, &size);
        if (result == 0) {
            std::u16string out(size + 1, u'\0');
            const bool forceViewer = connection.GetItemFlag(item, kMarkForceViewer) == 1;
            int* choice = nullptr;
            if (count > 0) {
                attachmentChoice = settings.on(Option::EncryptAttachments) ? 1 : 0;
                if (!settings[Option::EncryptAttachments].locked())
                    choice = &attachmentChoice;
            }
            std::uint32_t outLength = size + 1;
            result = ZXPMAF_EncryptBufferAPIExW(owner, forceViewer ? ZXPMAF_MSG_FORCE_VIEWER : 0, text.text.c_str(),
                                                length, out.data(), &outLength, choice, &params);
            if (result == 0) {
                out.resize(std::min<std::size_t>(outLength, out.size()));
                (void)item->put_Body(out);
                if (settings.on(Option::ChangeSubject))
                    (void)item->put_Subject(loadText(str::EncryptedSubject));
            }
        }
        if (result >= 0xC0000000u)
            services().errorReport(owner, result, loadText(str::BodyNotEncrypted));
        else if (result == kPickerCancelled && !hasDesktop())
            services().messageBox(owner, std::u16string(kNoKeyWithoutDesktop), loadText(str::ErrorCaption),
                                  ui::MB_ICONERROR);
    }
    if (count > 0 && attachmentChoice != 0 && result == 0)
        result = encryptAttachments(owner, item, count, params, (policy & kPolicyPlainDeleteTemp) != 0);
    secureWipe(params.passphraseDigest, sizeof params.passphraseDigest);
    if (result == 0)
        (void)item->SetUserProperty(std::u16string(kMarkEncryptOnSend), om::olYesNo, PropertyData{false});
    return result;
}

} // namespace zxp::mail::addin
