// zxpuigallery: renders the dialog kit's sample windows to PNG files, so that a person can look at
// how templates, sheets and message boxes come out.
//     zxpuigallery [--out FOLDER] [--list] [NAME...]
#include "ui/Dialog.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/PropertySheet.h"
#include "ui/Screenshot.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QMessageBox>
#include <QTreeWidget>

using namespace zxp::ui;

namespace {

using namespace ControlFlag;

// The ids are what AllControls::OnInitDialog uses to fill the controls, so a number changed here
// must change there too. Rectangles are x, y, width and height within the template's 297 by 195:
// Cancel ends at 240 + 50 = 290 and 174 + 14 = 188, which leaves the same margin of 7 as the
// picture has at the top left.
constexpr Control kAllControls[] = {
    {.id = 1000, .kind = ControlKind::Picture, .rect = {7, 7, 82, 157}},
    {.id = 1001, .kind = ControlKind::Static, .text = u"&Name:", .rect = {96, 9, 40, 8}},
    {.id = 1002, .kind = ControlKind::Edit, .text = u"My New Key", .rect = {140, 7, 150, 12}, .limit = 16},
    {.id = 1003, .kind = ControlKind::Static, .text = u"&Password:", .rect = {96, 25, 40, 8}},
    {.id = 1004, .kind = ControlKind::PasswordEdit, .text = u"secret", .rect = {140, 23, 150, 12}},
    {.id = 1005, .kind = ControlKind::CheckBox, .text = u"&Set as default key", .rect = {96, 40, 120, 10}},
    {.id = IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Algorithm", .rect = {96, 54, 194, 30}},
    {.id = 1006, .kind = ControlKind::Radio, .text = u"AES", .rect = {102, 67, 40, 10}, .flags = Group},
    {.id = 1007, .kind = ControlKind::Radio, .text = u"3DES", .rect = {146, 67, 40, 10}},
    {.id = 1008, .kind = ControlKind::ComboBox, .rect = {196, 65, 88, 60}, .flags = Sorted},
    {.id = 1009, .kind = ControlKind::ListView, .rect = {96, 90, 194, 50}},
    {.id = 1010, .kind = ControlKind::Progress, .rect = {96, 146, 194, 8}},
    {.id = 1011, .kind = ControlKind::Hyperlink, .text = u"Contact the help desk", .rect = {96, 158, 120, 10}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {186, 174, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {240, 174, 50, 14}},
};
constexpr DialogTemplate kAllTemplate{
    .id = 1, .caption = u"Zentrox+ Dialog Kit", .size = {297, 195}, .controls = kAllControls};

// Gives the controls the content that the template above does not hold, such as the picture, list
// rows and progress, so that they are not drawn empty.
class AllControls : public Dialog
{
public:
    AllControls() : Dialog(kAllTemplate) {}
    bool OnInitDialog() override
    {
        setBitmap(1000, res::GraphicsAssets::instance().bitmap(170));
        setCheckState(1005, BST_CHECKED);
        checkRadioButton(1006, 1007, 1006);
        for (const char* name : {"AES", "3DES", "Blowfish"})
            addString(1008, QString::fromLatin1(name));
        // Selected after the loop, as an empty box has no item 0.
        setCurSel(1008, 0);
        // The pointer is used unchecked, so 1009 must remain a control that the kit builds as a
        // QTreeWidget.
        auto* list = control<QTreeWidget>(1009);
        list->setHeaderLabels({QStringLiteral("Slot"), QStringLiteral("Key name")});
        // The tree takes ownership of the items added to it.
        list->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("1"), QStringLiteral("My New Key")}));
        list->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("2"), QStringLiteral("Empty")}));
        setProgressPos(1010, 40);
        return true;
    }
};

constexpr Control kPageControls[] = {
    {.id = 1032, .kind = ControlKind::Picture, .rect = {0, 0, 82, 157}},
    {.id = 1162,
     .kind = ControlKind::Static,
     .text = u"The generated key will be placed in slot 3.",
     .rect = {90, 10, 200, 20}},
};
constexpr DialogTemplate kPage{.id = 201, .caption = u"Welcome", .size = {300, 157}, .controls = kPageControls};
// Only the caption is set: the content comes from the page that SampleWizard adds.
constexpr DialogTemplate kSheet{.id = 0, .caption = u"Zentrox+ Key Generation Wizard"};

class WelcomePage : public PropertyPage
{
public:
    WelcomePage() : PropertyPage(kPage) {}
    bool OnInitDialog() override
    {
        setBitmap(1032, res::GraphicsAssets::instance().bitmap(170));
        return true;
    }
    // The buttons belong to the sheet, and the page joins that only through AddPage, after its own
    // constructor has run; this is why they are not set in the constructor.
    bool OnSetActive() override
    {
        sheet()->SetWizardButtons(PSWIZB_NEXT);
        return true;
    }
};

// The page is a member, so it lives as long as the wizard and needs no separate owner. The base is
// built first, then the page, and AddPage runs in the constructor body when both exist; page must
// not be passed to the base's initialiser.
class SampleWizard : public PropertySheet
{
public:
    SampleWizard() : PropertySheet(kSheet, Mode::Wizard) { AddPage(&page); }
    WelcomePage page;
};

// Builds a window and calls Create() on it, as GalleryEntry::make has to return one that is ready
// to look at. It is not shown here; saveScreenshot does that. T needs a default constructor and
// must derive from QWidget, since the result is handed over as a unique_ptr to QWidget.
template <typename T> std::unique_ptr<QWidget> created()
{
    auto d = std::make_unique<T>();
    d->Create();
    return d;
}

} // namespace

// Help and version are answered before the windowing starts, so they need no platform at all. From
// startWindows on, both ways out pass their exit code through finishProgram.
int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxpuigallery", "usage: zxpuigallery [--out FOLDER] [--list] [NAME...]\n"
                        "  Renders the sample windows to PNG files in FOLDER (default: screenshots), on Qt's\n"
                        "  offscreen platform when there is no display; --list names them.\n"};
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // The windows are only drawn into files: no display is needed.
    if (!zxp::ui::startWindows(argc, argv, zxp::ui::Headless::Offscreen))
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    // The entries hold functions, not windows: nothing is built until renderGallery calls make,
    // and --list builds none.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("kit-controls"), created<AllControls>},
        {QStringLiteral("kit-wizard"), created<SampleWizard>},
        {QStringLiteral("kit-messagebox"),
         [] {
             // The style combines a button choice and an icon from separate nibbles: 0x4 | 0x20 is
             // 0x24.
             auto box = makeMessageBox(nullptr, QStringLiteral("Are you sure you want to exit Zentrox+?"),
                                       QStringLiteral("Zentrox+"), MB_YESNO | MB_ICONQUESTION);
             // release() hands the box over to the new pointer, so it has one owner throughout.
             return std::unique_ptr<QWidget>(box.release());
         }},
    };
    // Qt's own list is used rather than argv, because QApplication removes the options it handles
    // itself, and runGallery would reject those as unknown.
    return zxp::ui::finishProgram(runGallery(entries, QApplication::arguments()));
}
