/*
 * Turns a task dialog configuration into a window and runs it. A run first goes through prepare(),
 * which loads captions, icons and texts, measures the texts with the application's font and
 * computes the layout; the window is then built from those members and run modally. While it is
 * up, m_window lets messages reach it, and afterwards the choices are copied to the caller. A
 * window for pictures takes the same preparation but is only created, not run. Text and icon
 * fields may each hold a pointer or a small resource id, and the helpers at the top sort these
 * out.
 */
#include "common/taskdialog/TaskDialog.h"

#include "common/taskdialog/TaskDialogWindow.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QScreen>

#include <cctype>
#include <cstdio>

namespace zxp::taskdialog {

namespace {

constexpr std::uint32_t kResourceNameNotFound = 1814; // ERROR_RESOURCE_NAME_NOT_FOUND
constexpr std::uint32_t kInvalidWindowHandle = 1400;  // ERROR_INVALID_WINDOW_HANDLE

// Row order matters: LoadButtonCaptions puts string 57345 + i into row i of the caption table, so
// 57349, "Cancel", belongs to row 4.
constexpr ui::res::BuiltinString kStrings[] = {
    {kCaptionStringBase + 0, u"OK"},     {kCaptionStringBase + 1, u"&Yes"},   {kCaptionStringBase + 2, u"&No"},
    {kCaptionStringBase + 3, u"&Retry"}, {kCaptionStringBase + 4, u"Cancel"}, {kCaptionStringBase + 5, u"&Close"},
};

// The dialog's fonts: the application's font and the same 1.5 times as high.
class QtMeasurer : public TextMeasurer
{
public:
    // A QFont sized in pixels reports a point size of -1, so the large font is then derived from
    // the pixel size: 11 pixels become 33 / 2 = 16.
    explicit QtMeasurer(const QFont& normal) : m_normal(normal), m_large(normal)
    {
        if (normal.pointSizeF() > 0)
            m_large.setPointSizeF(normal.pointSizeF() * 1.5);
        else
            m_large.setPixelSize(normal.pixelSize() * 3 / 2);
    }
    TextExtent measure(std::u16string_view text, MeasureFont font, MeasureFormat format, int width) override
    {
        // Empty text takes no room at all; Qt's font height would otherwise reserve a line for it.
        if (text.empty())
            return {};
        int flags = Qt::TextExpandTabs | Qt::AlignLeft | Qt::AlignTop;
        switch (format) {
        case MeasureFormat::Wrapped:
            // Unlike the other formats, this one leaves "&" as an ordinary character that counts
            // towards the width.
            flags |= Qt::TextWordWrap;
            break;
        case MeasureFormat::WrappedPrefix:
            flags |= Qt::TextWordWrap | Qt::TextHideMnemonic;
            break;
        case MeasureFormat::OneLine:
            flags |= Qt::TextSingleLine | Qt::TextHideMnemonic;
            break;
        case MeasureFormat::AsIs:
        case MeasureFormat::Plain:
            flags |= Qt::TextHideMnemonic;
            break;
        }
        const QFontMetrics fm(font == MeasureFont::Large ? m_large : m_normal);
        // The rectangle's height is nominal: top-aligned text may run past it, and the result
        // still covers the whole text.
        const QRect r = fm.boundingRect(QRect(0, 0, width, width), flags, ui::qs(text));
        return {r.width(), r.height()};
    }

private:
    QFont m_normal;
    QFont m_large;
};

// The emulation's own icons, drawn into the graphics-asset bundle: the arrows 130 (132 under the
// mouse), shield 131, error 201, warning 204, information 205.
QIcon ownIcon(std::uint16_t resource)
{
    return ui::res::GraphicsAssets::instance().icon(resource, ui::res::AssetLibrary::TaskDialog);
}

// The own icon's resource id for a predefined value, or for the same resource id given by a caller
// that names no module. 0 for anything else.
std::uint16_t ownIconId(std::uint16_t value)
{
    // Both spellings end at one id: TD_ERROR_ICON and a plain 201 each give 201.
    switch (value) {
    case TD_ERROR_ICON:
    case kErrorIconId:
        return kErrorIconId;
    case TD_WARNING_ICON:
    case kWarningIconId:
        return kWarningIconId;
    case TD_INFORMATION_ICON:
    case kInformationIconId:
        return kInformationIconId;
    case TD_SHIELD_ICON:
    case kShieldIconId:
        return kShieldIconId;
    default:
        return 0;
    }
}

bool predefined(const void* field)
{
    if (field == nullptr || !IS_INTRESOURCE(field))
        return false;
    return ownIconId(resourceId(field)) != 0;
}

// A text field: null is empty, a pointer is copied, a resource id is looked up in the caller's module.
HRESULT loadText(const TASKDIALOGCONFIG& config, PCWSTR source, std::u16string& target)
{
    target.clear();
    if (source == nullptr)
        return S_OK;
    // This must come before any use as a string, because a resource id is a small number stored in
    // the pointer and not an address that can be read.
    if (!IS_INTRESOURCE(source)) {
        target = source;
        return S_OK;
    }
    if (config.hInstance == nullptr)
        return systemErrorResult(kResourceNameNotFound);
    auto text = config.hInstance->findString(resourceId(source));
    if (!text)
        return systemErrorResult(kResourceNameNotFound);
    target = std::move(*text);
    return S_OK;
}

// A button or radio caption: a missing resource only empties it.
std::u16string caption(const TASKDIALOGCONFIG& config, PCWSTR source)
{
    // loadText clears its target first, so after a failure this is an empty string.
    std::u16string text;
    (void)loadText(config, source, text);
    return text;
}

std::u16string programFileName()
{
    const QString path = QCoreApplication::applicationFilePath();
    return QFileInfo(path).fileName().toStdU16String();
}

} // namespace

// The value holds either a pointer to a QIcon or a resource id, and isHandle says which. A handle
// must point to a live icon, which is copied here. Whatever cannot be resolved comes back as a
// null icon, and the caller decides whether that is an error.
QIcon taskDialogIcon(const TASKDIALOGCONFIG& config, std::uintptr_t value, bool isHandle)
{
    if (value == 0)
        return {};
    if (isHandle) {
        const auto* icon = reinterpret_cast<const QIcon*>(value);
        return *icon;
    }
    const auto* field = reinterpret_cast<const void*>(value);
    if (!IS_INTRESOURCE(field))
        return {};
    // A plain 201 means the emulation's error icon only while the configuration names no module;
    // with a module it is looked up there as the program's own icon.
    const std::uint16_t id = resourceId(field);
    // The four predefined values are always the emulation's own; any other id is the calling
    // program's icon when the configuration names its module.
    if (id >= TD_SHIELD_ICON || config.hInstance == nullptr)
        return predefined(field) ? ownIcon(ownIconId(id)) : QIcon();
    const QImage image = ui::res::moduleImage(config.hInstance->name(), ui::res::AssetType::Icon, id);
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const ui::res::ResourceModule& taskDialogResources()
{
    static const ui::res::ResourceModule module("ZxpTaskDialog", kStrings);
    return module;
}

CXTaskDialog::CXTaskDialog() : m_captions(defaultCaptions()) {}

CXTaskDialog::~CXTaskDialog() = default;

HRESULT CXTaskDialog::LoadButtonCaptions()
{
    // A string that is not found leaves the default caption set by the constructor, so no row is
    // emptied here.
    for (std::size_t i = 0; i < m_captions.size(); ++i) {
        if (auto text = taskDialogResources().findString(kCaptionStringBase + static_cast<std::uint32_t>(i)))
            m_captions[i].caption = std::move(*text);
    }
    return S_OK;
}

HRESULT CXTaskDialog::loadTexts(const TASKDIALOGCONFIG& config)
{
    LoadedTexts& t = m_texts;
    // Starting afresh lets one object run several dialogs; the button and radio lists below are
    // only appended to and would otherwise keep the captions of the previous run.
    t = LoadedTexts{};
    // These two are loaded into locals so that an empty text leaves the default wording in m_texts
    // alone.
    std::u16string expandedControl, collapsedControl;
    const std::pair<PCWSTR, std::u16string*> fields[] = {
        {config.pszWindowTitle, &t.title},
        {config.pszMainInstruction, &t.mainInstruction},
        {config.pszContent, &t.content},
        {config.pszExpandedInformation, &t.expanded},
        {config.pszExpandedControlText, &expandedControl},
        {config.pszCollapsedControlText, &collapsedControl},
        {config.pszVerificationText, &t.verification},
        {config.pszFooter, &t.footer},
    };
    // The first text that cannot be loaded ends the preparation with its error, unlike button and
    // radio captions, which merely become empty.
    for (const auto& [source, target] : fields) {
        if (const HRESULT hr = loadText(config, source, *target); hr != S_OK)
            return hr;
    }
    if (t.title.empty())
        t.title = programFileName();
    if (!expandedControl.empty())
        t.expandedControl = expandedControl;
    if (!collapsedControl.empty())
        t.collapsedControl = collapsedControl;
    // The texts with their markup are kept beside the plain copies. Without the hyperlink flag
    // both are equal, and anything that looks like a link is shown literally.
    const bool links = (config.dwFlags & TDF_ENABLE_HYPERLINKS) != 0;
    t.contentPlain = links ? stripLinkMarkup(t.content) : t.content;
    t.expandedPlain = links ? stripLinkMarkup(t.expanded) : t.expanded;
    t.footerPlain = links ? stripLinkMarkup(t.footer) : t.footer;
    // Each button gets an entry even when its caption is missing, so index i here keeps matching
    // pButtons[i].
    for (UINT i = 0; i < config.cButtons; ++i)
        t.buttons.push_back(caption(config, config.pButtons[i].pszButtonText));
    for (UINT i = 0; i < config.cRadioButtons; ++i)
        t.radios.push_back(caption(config, config.pRadioButtons[i].pszButtonText));
    return S_OK;
}

// Fills m_captions, m_icons, m_texts and m_layout, in an order that matters: the layout input
// points at the captions and texts and needs to know which icons exist. Any result other than S_OK
// means no window may be built from these members.
HRESULT CXTaskDialog::prepare(const TASKDIALOGCONFIG& config)
{
    // The cast also fails for a plain QCoreApplication, which cannot show widgets.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return E_FAIL; // no window can be shown without the application object
    // Only negative results stop here, so an override may return a positive success code.
    if (const HRESULT hr = LoadButtonCaptions(); hr < 0)
        return hr;
    m_icons = std::make_unique<TaskDialogIcons>();
    TaskDialogIcons& icons = *m_icons;
    icons.shield = ownIcon(kShieldIconId);
    icons.arrow = ownIcon(kArrowIconId);
    icons.hoverArrow = ownIcon(kHoverArrowIconId);
    if (const HRESULT hr = loadTexts(config); hr != S_OK)
        return hr;

    // The icons: a handle, one of the emulation's own by predefined value, or the calling program's
    // by resource id. A main-icon handle that is null, or a main icon the caller's module lacks,
    // fails the run; a missing footer icon only leaves the footer without one.
    if ((config.dwFlags & TDF_USE_HICON_MAIN) && (config.hMainIcon == nullptr || config.hMainIcon->isNull()))
        return systemErrorResult(kInvalidWindowHandle);
    icons.main = (config.dwFlags & TDF_USE_HICON_MAIN)
                     ? taskDialogIcon(config, reinterpret_cast<std::uintptr_t>(config.hMainIcon), true)
                     : taskDialogIcon(config, reinterpret_cast<std::uintptr_t>(config.pszMainIcon), false);
    // Applies only when a module is named. An unknown id such as 999 with a null hInstance gives a
    // dialog without an icon, while the same id missing from a named module is an error.
    if (!(config.dwFlags & TDF_USE_HICON_MAIN) && icons.main.isNull() && config.hInstance != nullptr &&
        config.pszMainIcon != nullptr && IS_INTRESOURCE(config.pszMainIcon))
        return systemErrorResult(kResourceNameNotFound);
    icons.footer = (config.dwFlags & TDF_USE_HICON_FOOTER)
                       ? taskDialogIcon(config, reinterpret_cast<std::uintptr_t>(config.hFooterIcon), true)
                       : taskDialogIcon(config, reinterpret_cast<std::uintptr_t>(config.pszFooterIcon), false);

    QWidget* owner = ui::widgetFromHandle(config.hwndParent);
    QtMeasurer measurer(QApplication::font());
    LayoutInput in;
    in.config = &config;
    in.texts = &m_texts;
    in.captions = &m_captions;
    in.mainIcon = !icons.main.isNull();
    in.footerIcon = !icons.footer.isNull();
    // The width comes from the owner's screen, then the primary one, then a fixed 1024 when there
    // is no screen.
    QScreen* screen = owner != nullptr && owner->screen() != nullptr ? owner->screen() : QApplication::primaryScreen();
    in.monitorWidth = screen != nullptr ? screen->geometry().width() : 1024;
    const QFontMetrics fm(QApplication::font());
    const int alphabet = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The average letter width, rounded: 52 letters divided by 26 give twice the average, and
    // adding 1 before halving rounds it. A width of 390 gives 15, then 16 / 2 = 8 for an average
    // of 7.5. The lower bound of 1 keeps the unit from becoming zero.
    in.baseX = std::max(1, (alphabet / 26 + 1) / 2);
    in.baseY = std::max(1, fm.height());
    return buildLayout(in, measurer, m_layout);
}

// Blocks until the dialog ends. When the preparation fails, its result is returned and pnButton is
// left untouched, while the other two outputs already hold their defaults.
HRESULT CXTaskDialog::RunIndirect(const TASKDIALOGCONFIG& config, int* pnButton, int* pnRadioButton,
                                  int* pfVerificationFlagChecked)
{
    // Written first, so that every failure leaves them meaning "nothing chosen".
    if (pnRadioButton != nullptr)
        *pnRadioButton = -1;
    if (pfVerificationFlagChecked != nullptr)
        *pfVerificationFlagChecked = 0;
    if (const HRESULT hr = prepare(config); hr != S_OK)
        return hr;
    TaskDialogWindow window(config, m_texts, m_layout, *m_icons, ui::widgetFromHandle(config.hwndParent));
    // Must be set before DoModal, since the sound belongs to the moment the dialog comes up.
    window.sound = sound;
    // Set only around DoModal, so that a callback can use SendMessage during the run. It is
    // cleared before the local window is destroyed, and later messages then answer 0.
    m_window = &window;
    const int ended = window.DoModal();
    m_window = nullptr;
    if (pnButton != nullptr)
        *pnButton = ended;
    if (pnRadioButton != nullptr)
        *pnRadioButton = window.radioResult();
    if (pfVerificationFlagChecked != nullptr)
        *pfVerificationFlagChecked = window.verificationResult();
    // A dialog that ended without a button never ran: a failure, not a choice.
    return ended == -1 ? E_FAIL : S_OK;
}

// The caller owns the returned window. It gets no parent, although the owner named in the
// configuration still decides the screen width used for the layout.
std::unique_ptr<QWidget> CXTaskDialog::CreateForPicture(const TASKDIALOGCONFIG& config)
{
    if (prepare(config) != S_OK)
        return nullptr;
    auto window = std::make_unique<TaskDialogWindow>(config, m_texts, m_layout, *m_icons, nullptr);
    // Turned off before the window is created, so that a picture does not depend on when it is
    // taken.
    window->setAnimation(false);
    (void)window->Create();
    m_window = window.get(); // for messages while the caller holds it
    return window;
}

LRESULT CXTaskDialog::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A 0 can be the window's own answer or mean that there is no window.
    return m_window != nullptr ? m_window->taskMessage(message, wParam, lParam) : 0;
}

WindowHandle CXTaskDialog::window() const
{
    return ui::toHandle(m_window);
}

LRESULT SendTaskDialogMessage(WindowHandle dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A handle to some other kind of widget fails the cast and is answered with 0.
    auto* window = dynamic_cast<TaskDialogWindow*>(ui::widgetFromHandle(dialog));
    return window != nullptr ? window->taskMessage(message, wParam, lParam) : 0;
}

bool openTaskDialogLink(std::u16string_view url, const std::function<void(const std::string&)>& opener)
{
    const std::string address = platform::toUtf8Lossy(std::u16string(url));
    // Compares the start of the address without regard to case. Only the address is lowered, so
    // the scheme passed in must be lower case. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values, which UTF-8 bytes above 127 can be as plain
    // char.
    auto scheme = [&](std::string_view s) {
        if (address.size() < s.size())
            return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(address[i])) != s[i])
                return false;
        }
        return true;
    };
    // The match includes "://", so a longer scheme that merely begins with "http" is refused.
    if (!scheme("http://") && !scheme("https://")) {
        std::fprintf(stderr, "task dialog: a link that is no web address was not opened\n");
        return false;
    }
    // With an opener given, true only means that the address was handed over; the desktop's opener
    // below must also report 0.
    if (opener) {
        opener(address);
        return true;
    }
    return platform::openAddress(std::string_view(address)) == 0;
}

} // namespace zxp::taskdialog
