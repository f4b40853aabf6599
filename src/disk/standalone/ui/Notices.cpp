/*
 * Shows two small notices whose link is opened by a callback from the caller, not by the dialogs
 * themselves. Both take the callback in the constructor, finish their controls in OnInitDialog and
 * catch the link's click in OnCommand, passing other commands to the base dialog. They differ in
 * where the address comes from: CFailStart looks it up at the click, CRaidMsg reads it back from
 * the link's own text.
 */
#include "disk/standalone/ui/Notices.h"

#include "disk/standalone/ui/SdeTexts.h"
#include "ui/SystemLook.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

// Longer addresses are not set on a link at all.
constexpr qsizetype kMaxAddress = 2083;

constexpr Control kFailControls[] = {
    {.id = CFailStart::kIcon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ Safe Start has been completed.",
     .rect = {36, 7, 220, 8},
     .flags = Flag::Bold},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Preboot checks have failed, as such you can not encrypt this PC.\nFor further assistance, please click "
             u"the link below, read the information and submit a support ticket if necessary.",
     .rect = {36, 20, 220, 40},
     .flags = Flag::WordWrap},
    {.id = CFailStart::kLink,
     .kind = ControlKind::Hyperlink,
     .text = u"Click link for <a>Zentrox+ Safe Start support</a> article",
     .rect = {36, 64, 220, 10}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {206, 82, 50, 14}},
};
constexpr ui::DialogTemplate kFailTemplate{
    .id = 145, .caption = u"Zentrox+", .size = {263, 103}, .controls = kFailControls};

// The link has no text here; CRaidMsg::OnInitDialog fills it in.
constexpr Control kRaidControls[] = {
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ has detected you are encrypting a RAID array, or disk attached to a controller configured "
             u"in RAID mode.\n\nThis may be supported depending on your controller and it is important that you "
             u"read our support article first.",
     .rect = {7, 7, 250, 48},
     .flags = Flag::WordWrap},
    {.id = CRaidMsg::kLink, .kind = ControlKind::Hyperlink, .rect = {7, 60, 250, 10}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {207, 78, 50, 14}},
};
// No caption is given because the product name is set at run time.
constexpr ui::DialogTemplate kRaidTemplate{.id = 140, .size = {264, 99}, .controls = kRaidControls};

} // namespace

CFailStart::CFailStart(OpenAddress open, QWidget* owner) : ui::Dialog(kFailTemplate, owner), m_open(std::move(open)) {}

bool CFailStart::OnInitDialog()
{
    setIcon(kIcon, ui::systemIcon(ui::IDI_WARNING));
    return true;
}

// The link shows a sentence, so the address is taken from the text table. Without a callback the
// click is still consumed and does nothing.
void CFailStart::OnCommand(int id, ui::Notification code)
{
    if (id == kLink && code == ui::Notification::Clicked) {
        if (m_open)
            m_open(sdeText(278));
        return;
    }
    Dialog::OnCommand(id, code);
}

CRaidMsg::CRaidMsg(OpenAddress open, QWidget* owner) : ui::Dialog(kRaidTemplate, owner), m_open(std::move(open)) {}

bool CRaidMsg::OnInitDialog()
{
    setCaption(productName());
    const QString address = sdeText(238);
    // An address of 2083 characters is set, one of 2084 leaves the link empty.
    if (address.size() <= kMaxAddress)
        setItemText(kLink, address);
    return true;
}

void CRaidMsg::OnCommand(int id, ui::Notification code)
{
    if (id == kLink && code == ui::Notification::Clicked) {
        const QString address = itemText(kLink);
        // An empty text means OnInitDialog set no address, so there is nothing to open.
        if (m_open && !address.isEmpty())
            m_open(address);
        return;
    }
    Dialog::OnCommand(id, code);
}

} // namespace zxp::sde
