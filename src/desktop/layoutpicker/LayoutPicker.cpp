/*
 * Fills a dialog with the keyboard layouts a backend reports, offers those with a pre-boot map,
 * and hands the user's choice back as an ordered list of layout ids. OnInitDialog has to run
 * before OnOK, which reads the ids stored in the combo box entries and list rows. preBootOrder
 * turns start and ticks into file order; the library backend writes those maps to a temporary
 * file, installs it and deletes it.
 */
#include "desktop/layoutpicker/LayoutPicker.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <QTreeWidget>

#include "base/codes/KeyboardCodes.h"
#include "clients/keyboard/KeyboardLayouts.h"
#include "clients/keyboard/ZxpUkils.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"

namespace zxp::layoutpicker {
namespace {

using namespace ui;

constexpr Control kControls[] = {
    {.id = id::Intro,
     .kind = ControlKind::Static,
     .text = u"Choose the keyboard layouts you can type with in the pre-boot authentication, and the one it "
             u"starts with. US English is always offered as well.",
     .rect = {0, 0, 220, 24},
     .flags = ControlFlag::WordWrap},
    {.id = id::StartLabel, .kind = ControlKind::Static, .text = u"&Starts with:"},
    {.id = id::Start, .kind = ControlKind::ComboBox, .rect = {0, 0, 160, 60}, .flags = ControlFlag::SameRow},
    {.id = id::OthersLabel, .kind = ControlKind::Static, .text = u"Also &offer:"},
    {.id = id::Others,
     .kind = ControlKind::ListView,
     .rect = {0, 0, 220, 80},
     .flags = ControlFlag::CheckBoxes | ControlFlag::NoHeader},
    {.id = id::Unsupported,
     .kind = ControlKind::Static,
     .rect = {0, 0, 220, 16},
     .flags = ControlFlag::WordWrap | ControlFlag::Hidden},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"&Install"},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Close"},
};
constexpr DialogTemplate kTemplate{.id = 100, .caption = u"Layoutpicker", .controls = kControls};

constexpr std::uint32_t kUs = keyboard::kUsKlid;

class KeyboardLibraryBackend : public KeyboardBackend
{
public:
    KeyboardLibraryBackend() { ZXPUKILS_Initialize(); }
    ~KeyboardLibraryBackend() override { ZXPUKILS_Uninitialize(); }

    std::vector<PickerLayout> sessionLayouts() override
    {
        std::vector<PickerLayout> out;
        // Walks the table of known layouts, not the session's own list, so the result comes in
        // table order. A layout for which the library gives no handle is left out.
        for (const keyboard::LayoutInfo& info : keyboard::knownLayouts()) {
            ZXP_HKL layout = ZXPUKILS_GetHKLFromKLID(info.klid);
            // US English gets a second try through its own call, because preBootOrder puts it in
            // the file whether or not the session has it.
            if (layout == nullptr && info.klid == kUs)
                layout = ZXPUKILS_GetUSKeyboard();
            if (layout != nullptr)
                out.push_back(
                    {info.klid,
                     QString::fromLatin1(info.displayName.data(), static_cast<qsizetype>(info.displayName.size())),
                     ZXPUKILS_IsKeyboardAvailable(layout) != 0});
        }
        return out;
    }

    std::uint32_t loaderDefaultKlid() override { return ZXPUKILS_GetLoaderDefaultKLID(); }

    std::uint32_t install(std::span<const std::uint32_t> klids) override
    {
        std::error_code ec;
        const auto folder = platform::ensurePlace(platform::Place::SessionRuntime, ec);
        if (ec)
            return codes::keyboard::UKILS_E_FILE;
        const std::string path = (folder / ("Layoutpicker-" + std::to_string(::getpid()) + ".keybd")).string();
        const std::u16string wide = platform::toUtf16Lossy(path);
        std::uint32_t result = 0;
        // Only the first map gets the flag 1, which makes it the selected one: {0x809, 0x407,
        // 0x409} gives 1, 0, 0. The first failure ends the loop and skips the install. klids must
        // not be empty, or no map is written before the install; preBootOrder returns at least the
        // start.
        for (std::size_t i = 0; i < klids.size() && result == 0; ++i)
            result = ZXPUKILS_MakeKeyboardFile(wide.c_str(), klids[i], i == 0 ? 1 : 0);
        if (result == 0)
            result = ZXPUKILS_InstallKeyboardMap((u"\\??\\" + wide).c_str());
        // Runs after a failure as well, so the keyboard file does not stay in the session folder.
        // An error here is dropped and leaves result as it was.
        std::filesystem::remove(path, ec);
        return result;
    }
};

QString hex8(std::uint32_t value)
{
    // The prefix stays outside toUpper, which would make it 0X. Short values are padded: 0x57
    // becomes 0x00000057.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

} // namespace

std::unique_ptr<KeyboardBackend> makeKeyboardLibraryBackend()
{
    return std::make_unique<KeyboardLibraryBackend>();
}

std::vector<std::uint32_t> preBootOrder(std::uint32_t startKlid, std::span<const std::uint32_t> ticked)
{
    std::vector<std::uint32_t> order{startKlid};
    const auto add = [&](std::uint32_t klid) {
        if (klid != 0 && std::find(order.begin(), order.end(), klid) == order.end())
            order.push_back(klid);
    };
    for (std::uint32_t klid : ticked)
        add(klid);
    // Adds US English at the end only if it is not in the list yet. Start 0x809 with 0x407 ticked
    // gives 0x809, 0x407, 0x409; start 0x40C with 0x409 and 0x407 ticked stays 0x40C, 0x409,
    // 0x407.
    add(kUs);
    return order;
}

LayoutPickerDialog::LayoutPickerDialog(KeyboardBackend& backend, QWidget* owner)
    : Dialog(kTemplate, owner), m_backend(backend)
{}

bool LayoutPickerDialog::OnInitDialog()
{
    m_layouts.clear();
    QStringList unsupported;
    for (PickerLayout& layout : m_backend.sessionLayouts()) {
        if (layout.preboot)
            m_layouts.push_back(std::move(layout));
        else
            unsupported.push_back(layout.name);
    }
    const std::uint32_t loaderDefault = m_backend.loaderDefaultKlid();
    auto* others = control<QTreeWidget>(id::Others);
    int start = -1;
    for (const PickerLayout& layout : m_layouts) {
        const int index = addString(id::Start, layout.name, layout.klid);
        // The loader's default wins wherever it stands in the list; US English is taken only while
        // nothing has been found. With 0x407, 0x409, 0x809 and the default 0x809, start is set at
        // 0x409 and replaced at 0x809. If neither turns up, the first entry is selected below.
        if (layout.klid == loaderDefault || (start < 0 && layout.klid == kUs))
            start = index;
        auto* row = new QTreeWidgetItem(others, {layout.name});
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, Qt::Unchecked);
        row->setData(0, Qt::UserRole, QVariant::fromValue(layout.klid));
    }
    setCurSel(id::Start, start >= 0 ? start : 0);
    if (!unsupported.isEmpty()) {
        setItemText(id::Unsupported, QStringLiteral("Not available before start-up: ") +
                                         unsupported.join(QStringLiteral(", ")) + QLatin1Char('.'));
        showItem(id::Unsupported);
    }
    enableItem(IDOK, !m_layouts.empty());
    return true;
}

void LayoutPickerDialog::OnOK()
{
    const int start = curSel(id::Start);
    if (start < 0)
        return;
    std::vector<std::uint32_t> ticked;
    auto* others = control<QTreeWidget>(id::Others);
    for (int i = 0; i < others->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = others->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked)
            ticked.push_back(row->data(0, Qt::UserRole).value<std::uint32_t>());
    }
    // The starting layout has a row in the list too, so it may also be ticked; preBootOrder drops
    // the repeat.
    const auto order = preBootOrder(static_cast<std::uint32_t>(itemData(id::Start, start)), ticked);
    // The limit applies to the finished order, not to the ticks: a start of 0x809 with six other
    // layouts ticked, none of them US English, makes 1 + 6 + 1 = 8 maps, one over the limit of 7.
    if (order.size() > kMaxPreBootMaps) {
        PromptService::messageBox(this,
                                  QStringLiteral("The pre-boot authentication holds at most %1 keyboard layouts, "
                                                 "US English included. Untick some of them.")
                                      .arg(kMaxPreBootMaps),
                                  windowTitle(), MB_OK | MB_ICONWARNING);
        return;
    }
    // Returning without EndDialog keeps the dialog open with its choices intact, so the user can
    // try again.
    if (const std::uint32_t result = m_backend.install(order); result != 0) {
        PromptService::messageBox(this,
                                  QStringLiteral("The keyboard layouts could not be installed in the pre-boot "
                                                 "authentication (%1).")
                                      .arg(hex8(result)),
                                  windowTitle(), MB_OK | MB_ICONERROR);
        return;
    }
    PromptService::messageBox(
        this, QStringLiteral("The pre-boot authentication now starts with %1.").arg(entryText(id::Start, start)),
        windowTitle(), MB_OK | MB_ICONINFORMATION);
    EndDialog(IDOK);
}

} // namespace zxp::layoutpicker
