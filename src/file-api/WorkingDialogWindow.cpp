/*
 * Keeps one reference-counted wait window for the process, with its state in a single record that
 * is read and changed on the GUI thread. The first show builds the record, later shows add
 * references, and the kill that brings the count to zero destroys the window. Each function hands
 * a lambda to runOnGuiThread and reads the result from its own locals afterwards, which relies on
 * that call waiting for the lambda. The C exports at the end add exception barriers and the
 * conversion of narrow text.
 */
#include "file-api/WorkingDialogWindow.h"

#include "file-api/Codes.h"
#include "file-api/ExportSupport.h"
#include "file-api/GuiThread.h"
#include "file-api/Resources.h"
#include "file-api/ZXPMAFApi.h"
#include "ui/AnimationLabel.h"
#include "ui/Dialog.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QGuiApplication>
#include <QScreen>

#include <memory>
#include <string>
#include <vector>

namespace zxp::maf {

namespace {

using namespace zxp::ui;

constexpr Control kWorkingControls[] = {
    {.id = kWorkingBitmapId, .kind = ControlKind::Picture, .rect = {7, 7, 32, 32}},
    {.id = kWorkingTextId,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ is performing an operation which could take a while. Please be patient.",
     .rect = {46, 7, 190, 36},
     .flags = ControlFlag::WordWrap},
    {.id = kWorkingAnimationId, .kind = ControlKind::Placeholder, .rect = {101, 46, 40, 34}},
};

const DialogTemplate& workingTemplate()
{
    // Built on the first call, so mafResources() is not reached during static initialisation.
    static const DialogTemplate t{.id = kWorkingDialogId,
                                  .size = {243, 86},
                                  .controls = kWorkingControls,
                                  .module = &mafResources(),
                                  .style = DialogStyle::Popup | DialogStyle::NoClose};
    return t;
}

class WorkingWindow final : public Dialog
{
public:
    explicit WorkingWindow(std::u16string text) : Dialog(workingTemplate(), nullptr), m_text(std::move(text))
    {
        // The text arrives as a bare pointer inside lParam. fromUtf16 copies up to the NUL, so the
        // sender's buffer has to live just until the message has been handled.
        onMessage(kWorkingSetTextMessage, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (const auto* newText = reinterpret_cast<const char16_t*>(lParam); newText != nullptr)
                setItemText(kWorkingTextId, QString::fromUtf16(newText));
            return 0;
        });
    }

    bool OnInitDialog() override
    {
        // Drawn without a title bar, but the desktop still names the window (task bar, switcher).
        setCaption(qs(mafString(str::AppTitle)));
        // An empty text leaves the template's own sentence in place, which is what a first show
        // with a null text displays.
        if (!m_text.empty())
            setItemText(kWorkingTextId, qs(m_text));
        setBitmap(kWorkingBitmapId, res::GraphicsAssets::instance().bitmap(kWorkingBitmapAsset));
        replaceControl(kWorkingAnimationId, new AnimationLabel(kWorkingAnimationAsset, kWorkingFrameMilliseconds));
        centre();
        return true;
    }

    // The user cannot dismiss it: it goes when its last user is done.
    void OnCancel() override {}
    void OnClose() override {}

private:
    void centre()
    {
        // The available area can start away from the origin, so its left and top are added back.
        // With an area of 1920 x 1040 starting at (0, 40) and a window of 400 x 200, the window
        // goes to x = 760 and y = 40 + 420 = 460. Without a screen it stays where it is.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
        }
    }

    std::u16string m_text;
};

// The process's one working dialog. Only the GUI thread touches it.
struct WorkingRecord
{
    // At least 1 for as long as the record is in g_record.
    int references = 0;
    WindowHandle owner = nullptr; // kept, not used as the window's parent
    std::u16string text;
    std::unique_ptr<WorkingWindow> window;
};

// Null means that no dialog exists. A record stored here has a window that was created, so the
// functions below use the window without testing it.
std::unique_ptr<WorkingRecord> g_record;

// Paints at once, so that a window shown by a caller that keeps the GUI thread busy shows its
// text rather than an empty frame.
void paintNow(WorkingWindow& window)
{
    if (window.isVisible())
        window.repaint();
}

} // namespace

std::uint32_t showWorkingDialog(WindowHandle owner, const char16_t* text)
{
    // Stands as the answer unless the lambda reaches one of its two successes, so a failed Create
    // needs no code of its own.
    std::uint32_t status = code::NoBlockOrWindow;
    runOnGuiThread([&] {
        if (g_record) {
            // A further show keeps the first caller's owner and the existing window; it adds a
            // reference and, if given, a new text.
            ++g_record->references;
            if (text != nullptr) {
                g_record->text = text;
                g_record->window->sendMessage(kWorkingSetTextMessage, 0,
                                              reinterpret_cast<LPARAM>(g_record->text.c_str()));
                paintNow(*g_record->window);
            }
            status = code::Ok;
            return;
        }
        // Held locally until Create succeeds. On failure it is freed on return and g_record stays
        // null, so the next show starts afresh and there is no reference to drop.
        auto record = std::make_unique<WorkingRecord>();
        record->owner = owner;
        if (text != nullptr)
            record->text = text;
        record->window = std::make_unique<WorkingWindow>(record->text);
        if (!record->window->Create())
            return;
        record->references = 1;
        paintNow(*record->window);
        g_record = std::move(record);
        status = code::Ok;
    });
    return status;
}

void killWorkingDialog()
{
    runOnGuiThread([] {
        // The null test comes first, so a surplus kill never lowers a count. After two shows, the
        // first kill leaves 1 and returns; the second reaches 0 and goes on to close the window.
        if (!g_record || --g_record->references > 0)
            return;
        // Emptying g_record before the window is destroyed means that code run during the
        // destruction finds no dialog, rather than one half gone.
        std::unique_ptr<WorkingRecord> record = std::move(g_record);
        record->window->DestroyWindow();
        record->window.reset();
    });
}

WindowHandle workingDialogWindow()
{
    WindowHandle window = nullptr;
    runOnGuiThread([&] {
        if (g_record)
            window = toHandle(g_record->window.get());
    });
    return window;
}

void showWorkingDialogWindow(bool shown)
{
    runOnGuiThread([shown] {
        if (!g_record)
            return;
        g_record->window->setVisible(shown);
        paintNow(*g_record->window);
    });
}

std::intptr_t setWorkingMessage(const char16_t* text)
{
    // Null and empty differ here: null changes nothing, while an empty string blanks the line.
    if (text == nullptr)
        return 0;
    std::intptr_t answer = 0;
    runOnGuiThread([&] {
        if (!g_record)
            return;
        g_record->text = text;
        answer =
            g_record->window->sendMessage(kWorkingSetTextMessage, 0, reinterpret_cast<LPARAM>(g_record->text.c_str()));
        paintNow(*g_record->window);
    });
    return answer;
}

int workingDialogReferences()
{
    int references = 0;
    runOnGuiThread([&] { references = g_record ? g_record->references : 0; });
    return references;
}

} // namespace zxp::maf

using namespace zxp::maf;

extern "C" {

std::uint32_t ZXPMAF_ShowWorkingDialogW(WindowHandle owner, const char16_t* text)
{
    return guarded([&] { return showWorkingDialog(owner, text); });
}

std::uint32_t ZXPMAF_ShowWorkingDialogA(WindowHandle owner, const char* text)
{
    return guarded([&] {
        // Text that is not UTF-8 is left out, as a failed conversion gives no text.
        const NarrowText t = fromNarrow(text);
        // The pointer borrows from t, which therefore has to stay alive until the show returns.
        // Text that is left out still shows the dialog or adds a reference.
        return showWorkingDialog(owner, t.given && t.valid ? t.text.c_str() : nullptr);
    });
}

WindowHandle ZXPMAF_GetWorkingDialog(void)
{
    // No exception may cross the C boundary. The result is a handle and not a result code, so the
    // failure is turned into null here.
    try {
        return workingDialogWindow();
    } catch (...) {
        return nullptr;
    }
}

void ZXPMAF_KillWorkingDialog(void)
{
    (void)guarded([] {
        killWorkingDialog();
        return code::Ok;
    });
}

std::intptr_t ZXPMAF_SetWorkingMessageW(const char16_t* text)
{
    try {
        return setWorkingMessage(text);
    } catch (...) {
        return 0;
    }
}

std::intptr_t ZXPMAF_SetWorkingMessageA(const char* text)
{
    try {
        const NarrowText t = fromNarrow(text);
        return setWorkingMessage(t.given && t.valid ? t.text.c_str() : nullptr);
    } catch (...) {
        return 0;
    }
}

} // extern "C"
