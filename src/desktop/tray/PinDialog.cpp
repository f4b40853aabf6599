#include "desktop/tray/PinDialog.h"

#include "desktop/tray/TrayTexts.h"
#include "platform/sys/Random.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

namespace zxp::tray {

namespace {

using ui::Control;
using ui::ControlKind;
namespace CF = ui::ControlFlag;

constexpr unsigned kBox = CF::Number | CF::Centre;

constexpr Control kControls[] = {
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {7, 44, 50, 14},
     .flags = CF::Hidden | CF::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {7, 60, 50, 14}, .flags = CF::Hidden},
    {.id = PinDialog::kIcon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = -1,
     .kind = ControlKind::Static,
     .text = u"Logging out of Zentrox+ requires you enter the following PIN.\n\n",
     .rect = {49, 13, 198, 24}},
    {.id = 1022, .kind = ControlKind::Static, .text = u"1", .rect = {69, 42, 12, 12}, .flags = CF::Centre},
    {.id = 1023, .kind = ControlKind::Static, .text = u"2", .rect = {106, 42, 12, 12}, .flags = CF::Centre},
    {.id = 1024, .kind = ControlKind::Static, .text = u"3", .rect = {143, 42, 12, 12}, .flags = CF::Centre},
    {.id = 1025, .kind = ControlKind::Static, .text = u"4", .rect = {180, 42, 12, 12}, .flags = CF::Centre},
    {.id = 1018, .kind = ControlKind::Edit, .rect = {62, 68, 26, 17}, .flags = kBox, .limit = 1},
    {.id = 1019, .kind = ControlKind::Edit, .rect = {99, 68, 26, 17}, .flags = kBox, .limit = 1},
    {.id = 1020, .kind = ControlKind::Edit, .rect = {136, 68, 26, 17}, .flags = kBox, .limit = 1},
    {.id = 1021, .kind = ControlKind::Edit, .rect = {173, 68, 26, 17}, .flags = kBox, .limit = 1},
};

const ui::DialogTemplate kTemplate{
    .id = 9, .caption = u"Zentrox+", .size = {257, 112}, .controls = kControls, .module = &trayResources()};

QFont pinFont()
{
    QFont font = QFontDatabase::families().contains(QStringLiteral("Tahoma")) ? QFont(QStringLiteral("Tahoma"))
                                                                              : QApplication::font();
    font.setPixelSize(20);
    return font;
}

} // namespace

std::optional<std::array<int, 4>> drawPinDigits()
{
    std::array<int, 4> digits{};
    for (int& digit : digits) {
        // Bytes of 250 and above are drawn again, so every digit is equally likely.
        for (;;) {
            std::uint8_t byte = 0;
            if (!platform::fillRandom({&byte, 1}))
                return std::nullopt;
            if (byte < 250) {
                digit = byte % 10;
                break;
            }
        }
    }
    return digits;
}

PinDialog::PinDialog(QWidget* owner) : ui::Dialog(kTemplate, owner), beep([] { QApplication::beep(); }) {}

bool PinDialog::OnInitDialog()
{
    const auto digits = drawPinDigits();
    if (!digits) {
        // Without a random source there is no PIN to ask for: the logout or exit stays cancelled.
        EndDialog(ui::IDCANCEL);
        return true;
    }
    m_digits = *digits;
    const QWidget* icon = item(kIcon);
    setIcon(kIcon, ui::res::GraphicsAssets::instance().icon(kProgramIcon),
            icon != nullptr ? QSize(icon->height(), icon->height()) : QSize(32, 32));
    const QFont font = pinFont();
    for (int i = 0; i < 4; ++i) {
        setItemText(kFirstLabel + i, QString::number(m_digits[static_cast<std::size_t>(i)]));
        setItemFont(kFirstLabel + i, font);
        setItemFont(kFirstBox + i, font);
        setLimit(kFirstBox + i, 1);
    }
    setFocusTo(kFirstBox);
    return false;
}

bool PinDialog::boxHoldsDigit(int box) const
{
    const QString text = itemText(kFirstBox + box);
    return text.size() == 1 && text.at(0).isDigit() &&
           text.at(0).digitValue() == m_digits[static_cast<std::size_t>(box)];
}

void PinDialog::OnCommand(int id, ui::Notification code)
{
    if (id >= kFirstBox && id < kFirstBox + 4 && code == ui::Notification::Changed) {
        const int box = id - kFirstBox;
        if (!itemText(id).isEmpty()) {
            if (!boxHoldsDigit(box)) {
                setItemText(id, QString());
                if (beep)
                    beep();
            } else if (box < 3) {
                setFocusTo(id + 1);
            }
        }
        checkPin();
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

void PinDialog::checkPin()
{
    bool all = true;
    for (int box = 0; box < 4; ++box)
        all = all && boxHoldsDigit(box);
    enableItem(ui::IDOK, all);
    if (all && isRunning())
        EndDialog(ui::IDOK);
}

} // namespace zxp::tray
