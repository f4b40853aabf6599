/*
 * Works out how a mail body is encrypted, shows the result in a dialog and lets the user ask for a
 * key that is missing. DescribeMessage fills a MessageInfoView without showing anything, and the
 * dialog only displays that view. MessageInfoCommand joins the two: when the dialog ends with the
 * request result, it makes a reply to the message, attaches a key request to it and shows or
 * stores it.
 */
#include "mail/addin/MessageInfo.h"

#include "base/codes/Codes.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/KeyTransfer.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "ui/Dialog.h"
#include "ui/QtText.h"

#include <array>
#include <cstdio>

namespace zxp::mail::addin {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

// Compared with the library's answer and also used for an empty body, so that both end in the same
// "not encrypted" description.
constexpr std::uint32_t kNotArmoured = 0xC01E0013;

namespace id {
constexpr int Group = 205, TypeLabel = 212, Type = 207, SerialLabel = 201, Serial = 209, Explanation = 211,
              NameLabel = 225, Name = 210, CountLabel = 224, Count = 208, Request = 203;
} // namespace id

// Rectangles are left, top, width and height: the OK button at 193 with width 50 ends at 243,
// level with the group box (7 + 236). The name and count rows and the Request button start hidden,
// and OnInitDialog shows them as the view demands.
constexpr Control kControls[] = {
    {.id = id::Group, .kind = ControlKind::GroupBox, .text = u"Message Encryption", .rect = {7, 7, 236, 138}},
    {.id = id::TypeLabel, .kind = ControlKind::Static, .text = u"Encryption Type", .rect = {15, 22, 100, 8}},
    {.id = id::Type, .kind = ControlKind::Edit, .rect = {120, 20, 115, 12}, .flags = Flag::ReadOnly},
    {.id = id::SerialLabel,
     .kind = ControlKind::Static,
     .text = u"Encryption Key Serial Number",
     .rect = {15, 38, 100, 8}},
    {.id = id::Serial, .kind = ControlKind::Edit, .rect = {120, 36, 115, 12}, .flags = Flag::ReadOnly},
    {.id = id::Explanation, .kind = ControlKind::Static, .rect = {15, 54, 220, 34}, .flags = Flag::WordWrap},
    {.id = id::NameLabel,
     .kind = ControlKind::Static,
     .text = u"Encryption Key Name",
     .rect = {15, 94, 100, 8},
     .flags = Flag::Hidden},
    {.id = id::Name, .kind = ControlKind::Edit, .rect = {120, 92, 115, 12}, .flags = Flag::ReadOnly | Flag::Hidden},
    {.id = id::CountLabel,
     .kind = ControlKind::Static,
     .text = u"Terminator Count",
     .rect = {15, 110, 100, 8},
     .flags = Flag::Hidden},
    {.id = id::Count, .kind = ControlKind::Edit, .rect = {120, 108, 115, 12}, .flags = Flag::ReadOnly | Flag::Hidden},
    {.id = id::Request,
     .kind = ControlKind::Button,
     .text = u"&Request",
     .rect = {100, 126, 50, 14},
     .flags = Flag::Hidden},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {193, 152, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 215, .caption = u"Message Properties", .size = {250, 173}, .controls = kControls};

// Holds its own copy of the view, so the caller's need not stay alive or unchanged while the
// dialog is open.
class MessageInfoDialog final : public ui::Dialog
{
public:
    MessageInfoDialog(const MessageInfoView& view, QWidget* owner) : Dialog(kTemplate, owner), m_view(view) {}

    bool OnInitDialog() override
    {
        setItemText(id::Type, ui::qs(m_view.type));
        setItemText(id::Serial, ui::qs(m_view.serial));
        setItemText(id::Explanation, ui::qs(m_view.explanation));
        showItem(id::SerialLabel, m_view.showSerial);
        showItem(id::Serial, m_view.showSerial);
        // The key name and the terminator count, each with its label, appear or disappear
        // together.
        for (int row : {id::NameLabel, id::Name, id::CountLabel, id::Count})
            showItem(row, m_view.showKeyRows);
        setItemText(id::Name, ui::qs(m_view.keyName));
        setItemText(id::Count, ui::qs(m_view.terminators));
        showItem(id::Request, m_view.canRequest);
        return true;
    }
    void OnCommand(int control, ui::Notification code) override
    {
        if (control == id::Request && code == ui::Notification::Clicked) {
            // The button only ends the dialog with a special result. The request is made by
            // MessageInfoCommand once the dialog has gone. Other commands, OK among them, go to
            // the base class.
            EndDialog(kRequestKeyResult);
            return;
        }
        Dialog::OnCommand(control, code);
    }

private:
    MessageInfoView m_view;
};

// Eight hex digits of the key id followed by four of the sub id: 0x1A2B and 3 give "00001A2B0003".
// Those 12 characters and the terminator fit the 16-byte buffer.
std::u16string hexSerial(std::uint32_t keyId, std::uint16_t keySubId)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X%04X", keyId, keySubId);
    return platform::toUtf16Lossy(text);
}

// Puts a CR before every LF without looking at what precedes it, so the input must have bare LF
// line ends; a CRLF would come out as CR CR LF.
std::u16string crlf(const std::u16string& text)
{
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'\n')
            out += u'\r';
        out += c;
    }
    return out;
}

} // namespace

MessageInfoView DescribeMessage(om::_MailItem* item)
{
    MessageInfoView v;
    // Set before any check so that the early returns leave readable values: the error branch, for
    // instance, replaces only the explanation.
    v.type = loadText(str::InfoUnknownType);
    v.serial = loadText(str::InfoNotApplicable);
    // A null item is treated as an empty body and so is described as not encrypted.
    const std::u16string body = item != nullptr ? item->Body() : std::u16string();
    std::array<char16_t, 64> algorithm{};
    std::uint32_t passphrase = 0;
    const std::uint32_t status =
        body.empty() ? kNotArmoured
                     : ZXPMAF_GetMsgInfoW(body.c_str(), static_cast<std::int32_t>(body.size()), &v.keyId, &v.keySubId,
                                          algorithm.data(), static_cast<std::uint32_t>(algorithm.size()), &passphrase);
    if (status == kNotArmoured) {
        v.explanation = loadText(str::InfoNotEncrypted);
        v.type = loadText(str::InfoNotEncryptedType);
        return v;
    }
    if (status != 0) {
        v.explanation = formatText(str::InfoError, status);
        return v;
    }
    // A password-protected message has no key serial to show, so this returns before the key-file
    // is consulted.
    if (passphrase != 0) {
        v.explanation = loadText(str::InfoPassword);
        v.type = loadText(str::InfoPasswordType);
        v.showSerial = false;
        return v;
    }
    // Ends the name inside the array, since the string below is built up to the first zero.
    algorithm.back() = 0;
    v.type = std::u16string(algorithm.data());
    v.serial = hexSerial(v.keyId, v.keySubId);
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    // Without a logged-in key-file nobody can say whether the key is held, so the type and serial
    // are shown but no request is offered from this branch.
    if (ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) != 0 || !loggedIn) {
        v.explanation = loadText(str::InfoKeyUnknown);
        return v;
    }
    std::array<char16_t, 32> name{};
    std::uint8_t slot = 0;
    std::uint32_t terminator = 0;
    // Asks the logged-in key-file for exactly this key id and sub id. Any failure is taken to mean
    // that the key is missing, and this is the branch that offers the Request button. The null
    // arguments are details the view has no use for.
    if (Zxp_GetEncryptionKeyInformationW(serial, v.keyId, v.keySubId, &slot, name.data(),
                                         static_cast<std::uint32_t>(name.size()), nullptr, nullptr, nullptr,
                                         &terminator, nullptr, nullptr, nullptr, nullptr) != 0) {
        v.explanation = loadText(str::InfoKeyMissing);
        v.keyName = v.terminators = loadText(str::InfoNotApplicable);
        v.canRequest = true;
        return v;
    }
    name.back() = 0;
    v.explanation = loadText(str::InfoKeyHeld);
    v.keyName = std::u16string(name.data());
    v.terminators = platform::toUtf16Lossy(std::to_string(terminator));
    v.showKeyRows = true;
    return v;
}

int ShowMessageInfoDialog(WindowHandle owner, const MessageInfoView& view)
{
    MessageInfoDialog dialog(view, ui::widgetFromHandle(owner));
    // Every other way of ending the dialog becomes 0, so callers have one value to test for.
    return dialog.DoModal() == kRequestKeyResult ? kRequestKeyResult : 0;
}

std::uint32_t MessageInfoCommand(WindowHandle owner, om::_Application* application, om::_MailItem* item)
{
    const MessageInfoView view = DescribeMessage(item);
    // Closing the dialog without a request is a success. The view is checked as well, so a request
    // result alone does not create a reply.
    if (services().showMessageInfo(owner, view) != kRequestKeyResult || !view.canRequest)
        return 0;
    om::ComPtr<om::_MailItem> reply;
    if (MakeReply(application, item, reply.put()) != S_OK) {
        // MakeReply shows nothing itself, so the user is told here. Its HRESULT is not passed on;
        // each failure appears as out of memory.
        services().errorReport(owner, codes::fromWindowsError(win::ERROR_OUTOFMEMORY),
                               formatText(str::ReplyFailed, win::ERROR_OUTOFMEMORY));
        return codes::fromWindowsError(win::ERROR_OUTOFMEMORY);
    }
    // A reply without the request would ask for nothing: it is only shown once the request is in it.
    if (const std::uint32_t requested = RequestKeyForItem(owner, reply.get()); requested != 0)
        return requested;
    (void)reply->put_Body(crlf(formatText(str::RequestReplyBody, view.keyId, static_cast<unsigned>(view.keySubId))));
    // Without a desktop there is no window to show, so the reply is saved instead. Nothing here
    // sends it.
    return (hasDesktop() ? reply->Display() : reply->Save()) == S_OK ? 0
                                                                     : codes::fromWindowsError(win::ERROR_CANTWRITE);
}

} // namespace zxp::mail::addin
