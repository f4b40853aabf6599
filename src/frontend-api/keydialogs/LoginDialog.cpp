/*
 * Shows the modal login box for key-files and carries out the login. runLogin opens the box, or
 * refreshes the one already open; a posted message then fills the list, and the selected row
 * decides which controls appear. OK sends the typed password down one of two paths, a digest login
 * or the Windows-password login, and a success stores the serial and ends the box. Token events
 * arrive as messages and refresh the list or end the box too. The list's rows and its records
 * share one index, and m_result carries the outcome back to runLogin.
 */
#include "frontend-api/keydialogs/LoginDialog.h"

#include "frontend-api/AutoLogin.h"
#include "frontend-api/ErrorText.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Launchers.h"
#include "frontend-api/Library.h"
#include "frontend-api/PasswordCheck.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/LockKeys.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>

#include <algorithm>

namespace zxp::feapi::keys {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

// The set-up text lies over the password label and box, so only one of the two groups may be
// visible at a time; updateControls does the switching. OK and Restore start hidden and disabled
// until the first row has been judged. The List entry is only a placeholder that OnInitDialog
// swaps for a TokenList.
constexpr Control kControls[] = {
    {.id = LoginDialog::Banner, .kind = ControlKind::Picture, .rect = {0, 0, 260, 36}},
    {.id = LoginDialog::List, .kind = ControlKind::Placeholder, .rect = {7, 42, 246, 62}},
    {.id = LoginDialog::Frame, .kind = ControlKind::GroupBox, .rect = {7, 108, 246, 62}, .flags = Hidden},
    {.id = LoginDialog::EnterLabel, .kind = ControlKind::Static, .text = u"&Enter Password", .rect = {14, 116, 120, 8}},
    {.id = LoginDialog::Password, .kind = ControlKind::PasswordEdit, .rect = {14, 127, 196, 16}},
    {.id = LoginDialog::NumLock, .kind = ControlKind::Picture, .rect = {216, 128, 14, 14}, .flags = Hidden},
    {.id = LoginDialog::CapsLock, .kind = ControlKind::Picture, .rect = {234, 128, 14, 14}, .flags = Hidden},
    {.id = LoginDialog::SetUpText, .kind = ControlKind::Static, .rect = {14, 116, 232, 48}, .flags = Hidden | WordWrap},
    {.id = LoginDialog::ShowTyping, .kind = ControlKind::CheckBox, .text = u"Sho&w typing", .rect = {14, 150, 100, 10}},
    {.id = LoginDialog::Restore,
     .kind = ControlKind::Button,
     .text = u"&Restore",
     .rect = {93, 178, 50, 14},
     .flags = Hidden | Disabled},
    {.id = IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"&OK",
     .rect = {148, 178, 50, 14},
     .flags = Hidden | Disabled},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {203, 178, 50, 14}},
};

constexpr DialogTemplate kTemplate{
    .id = 173, .caption = u"Zentrox+ Login", .size = {260, 199}, .controls = kControls, .module = nullptr};

QString q(std::u16string_view s)
{
    return qs(s);
}

// The box now on screen, null when there is none. It is not owned: runLogin sets it to a local
// object and the destructor clears it. There is no lock, so it belongs to the user interface
// thread.
LoginDialog* g_openBox = nullptr;

// Replacement steps for the Windows-password login. An empty function in it means that the real
// step is used.
WindowsPasswordSteps& windowsPasswordSteps()
{
    static WindowsPasswordSteps steps;
    return steps;
}

// Windows-password mode: the typed text is the user's account password. When it logs the user on,
// the stored auto-login record logs the key-file in; otherwise one key-file login is still made, with
// a digest of zeros, so that a wrong password counts against the key-file's lock-out as any other.
std::uint32_t windowsPasswordLogin(const SecureBuffer& password, std::uint32_t& serial)
{
    // On entry serial names the selected key-file, which is the one the zero-digest login goes to.
    // After a successful replay it holds the serial that the replay logged in, which may be a
    // different one.
    const WindowsPasswordSteps& steps = windowsPasswordSteps();
    bool accepted = false;
    {
        const std::string_view utf8(reinterpret_cast<const char*>(password.data()), password.size());
        // Text that is not valid UTF-8 gives no value, so accepted stays false and the attempt is
        // handled like a wrong password.
        std::optional<std::u16string> wide = platform::toUtf16(utf8);
        if (wide) {
            accepted = steps.checkPassword ? steps.checkPassword(*wide) : checkWindowsPassword(*wide);
            // The UTF-16 copy is an ordinary string that would leave the password in freed memory,
            // so it is overwritten here. The size is in characters and has to be turned into
            // bytes.
            secureWipe(wide->data(), wide->size() * sizeof(char16_t));
        }
    }
    // Once the account password is accepted, a failed replay is returned as it is. The zero-digest
    // login is not tried then, so a correct password does not count as a failed attempt.
    if (accepted) {
        std::uint32_t loggedIn = 0;
        const std::uint32_t r = steps.replayAutoLogin ? steps.replayAutoLogin(&loggedIn) : replayAutoLogin(&loggedIn);
        if (r == 0)
            serial = loggedIn;
        return r;
    }
    const std::uint8_t zeros[20] = {};
    return tokenCalls().login(serial, zeros);
}

constexpr int kImageTimeLocked = 25;
constexpr int kImageLocked = 24;
constexpr int kImageKeyFile = 35;

} // namespace

// ---- the key-file list ----------------------------------------------------------------------------

TokenList::TokenList(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Has to run before the first fill, since refreshList does nothing until m_initialised is set. The
// header labels come first because the widths are measured from them.
void TokenList::init()
{
    setHeaderLabels(
        {q(keyString(str::KeyFileName)), q(keyString(str::KeyFileSerial)), q(keyString(str::KeyFileComment))});
    const int w = width();
    const QFontMetrics fm(header()->font());
    int remaining = w;
    static constexpr int kShare[] = {30, 20, 40};
    for (int c = 0; c < 3; ++c) {
        const int textWidth = fm.horizontalAdvance(headerItem()->text(c)) + 16;
        // Each column gets its share of the list or its header text plus 16 pixels, whichever is
        // wider. In a list 400 wide with short headers that gives 120, 80 and 160. When less than
        // that is left, the column falls back to the width of its header text.
        int width = std::max(w * kShare[c] / 100, textWidth);
        if (remaining < width)
            width = textWidth;
        setColumnWidth(c, width);
        remaining -= width;
    }
    m_initialised = true;
}

// Rebuilds the list from the token enumeration and returns NotFound when no row remains. The old
// selection is lost and pointers from record() become invalid, so callers select a row again
// afterwards.
std::uint32_t TokenList::fill()
{
    clear();
    m_rows.clear();
    TokenCalls& calls = tokenCalls();
    const std::vector<QImage> images = res::GraphicsAssets::instance().imageList(181, 16, qRgb(255, 0, 255));
    // An index beyond the loaded images gives an empty icon, so a short or missing image list
    // costs only the picture and not the row.
    auto image = [&](int i) {
        return i < static_cast<int>(images.size()) ? QIcon(QPixmap::fromImage(images[i])) : QIcon();
    };
    std::uint32_t serial = 0;
    for (std::uint32_t r = calls.findFirstToken(&serial); r == 0; r = calls.findNextToken(&serial)) {
        KeyFileRowInfo row;
        row.serial = serial;
        row.setupState = calls.isTokenSetup(serial);
        // Three setup states earn a row: set up, NotSetUp and NotUsable. With any other code the
        // key-file is left out, and the loop goes on to the next one.
        if (row.setupState != 0 && row.setupState != code::NotSetUp && row.setupState != code::NotUsable)
            continue;
        // A key-file that is not set up gets the default name instead of being asked for its own.
        // The cut to 16 characters matches the 17-character buffer below, which includes the
        // terminator.
        if (row.setupState != 0) {
            row.name = keyString(str::DefaultKeyFileName).substr(0, 16);
        } else {
            char16_t name[17] = {};
            if (calls.getTokenName(serial, name, 17) != 0)
                continue;
            name[16] = u'\0';
            row.name = name;
        }
        // The two lock codes are kept as flags on the row. Any other failure drops the key-file
        // from the list.
        const std::uint32_t unlocked = calls.isTokenUnlocked(serial);
        if (unlocked == code::LockedByFailures)
            row.lockedByFailures = true;
        else if (unlocked == code::TimeLocked)
            row.timeLocked = true;
        else if (unlocked != 0)
            continue;
        // One comment is shown even if several states apply: a time lock comes before a failure
        // lock, and that before NotSetUp.
        std::uint32_t comment = str::EnterPasswordToLogin;
        if (row.timeLocked)
            comment = str::TimeLocked;
        else if (row.lockedByFailures)
            comment = str::RebootToUnlock;
        else if (row.setupState == code::NotSetUp)
            comment = str::NotSetUp;
        // The serial is shown as eight hexadecimal digits with leading zeros, so 0x1A2B reads
        // 00001A2B.
        auto* item = new QTreeWidgetItem({q(row.name), QString::asprintf("%08X", serial), q(keyString(comment))});
        item->setIcon(0, image(row.timeLocked         ? kImageTimeLocked
                               : row.lockedByFailures ? kImageLocked
                                                      : kImageKeyFile));
        addTopLevelItem(item);
        // Item and record are added together, and rows skipped above add neither. That keeps row n
        // of the widget equal to m_rows[n]; sorting the widget would break every lookup by row.
        m_rows.push_back(std::move(row));
    }
    int others = columnWidth(0) + columnWidth(1);
    // The comment column takes what the other two leave. With a width of 400 and columns of 120
    // and 80 it gets 196, less the scroll bar if one is visible, but never under 40.
    int last = width() - others - 4;
    if (verticalScrollBar()->isVisible())
        last -= verticalScrollBar()->width();
    setColumnWidth(2, std::max(last, 40));
    return m_rows.empty() ? code::NotFound : 0;
}

const KeyFileRowInfo* TokenList::record(int row) const
{
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<std::size_t>(row)] : nullptr;
}

// Gives -2 for no selection. record() answers null for that and selectRow() ignores it, so the
// results can be passed on unchecked.
int TokenList::selectedRow() const
{
    const QList<QTreeWidgetItem*> items = selectedItems();
    return items.isEmpty() ? -2 : indexOfTopLevelItem(items.front());
}

void TokenList::selectRow(int row)
{
    if (QTreeWidgetItem* item = topLevelItem(row)) {
        setCurrentItem(item);
        item->setSelected(true);
    }
}

int TokenList::rowOf(std::uint32_t serial) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].serial == serial)
            return static_cast<int>(i);
    return -2;
}

// ---- the box --------------------------------------------------------------------------------------

LoginDialog::LoginDialog(std::uint32_t serial, std::uint32_t* serialOut, QWidget* owner)
    : Dialog(kTemplate, owner), m_preferred(serial), m_serialOut(serialOut)
{}

// The event relay goes first, so that no event is sent to a box being torn down. OnDestroy may
// have released it already, in which case this does nothing.
LoginDialog::~LoginDialog()
{
    m_events.reset();
    if (g_openBox == this)
        g_openBox = nullptr;
}

LoginDialog* LoginDialog::openBox()
{
    return g_openBox;
}

bool LoginDialog::OnInitDialog()
{
    // Starts as a failure, so a box that ends with IDOK without a login, as restore() does, does
    // not report success.
    m_result = code::GeneralFailure;
    auto* list = new TokenList;
    // If the placeholder cannot be replaced, the list has not been taken over and is deleted here.
    if (replaceControl(List, list) == nullptr) {
        delete list;
        EndDialog(IDCANCEL);
        return true;
    }
    m_list = list;
    m_list->init();
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(20);
    setItemFont(Password, f);
    setCoverBitmap(Banner, res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop);
    setBitmap(NumLock, res::GraphicsAssets::instance().bitmap(763));
    setBitmap(CapsLock, res::GraphicsAssets::instance().bitmap(764));
    setCaption(q(keyString(str::LoginCaption)));
    m_list->setEnabled(true);
    m_events = relayTokenEvents(*this);
    m_list->installEventFilter(this);
    if (QWidget* edit = item(Password))
        edit->installEventFilter(this);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { updateControls(); });
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (m_list->topLevelItemCount() == 0)
            return;
        if (m_list->selectedRow() < 0)
            m_list->selectRow(0);
        const KeyFileRowInfo* r = m_list->record(m_list->selectedRow());
        if (r != nullptr && r->setupState != code::NotSetUp)
            setFocusTo(Password);
    });
    // The first fill is left to a posted message, which runs after this method has returned. An
    // empty list ends the box, and that should not happen halfway through its set-up.
    postMessage(WM_APP + 1);
    return true;
}

void LoginDialog::OnDestroy()
{
    m_events.reset();
    wipeText(Password);
}

// Watches the list and the password box. Key presses and releases both count, because the Caps
// Lock picture also follows a held Shift key. F5 on the list refreshes it on release.
bool LoginDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == m_list && event->type() == QEvent::KeyRelease && key->key() == Qt::Key_F5)
            refreshList();
        // After the key has reached the edit, so that the state read includes it.
        post([this] { updateLockIndicators(); });
    }
    return Dialog::eventFilter(watched, event);
}

LRESULT LoginDialog::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP + 1) {
        updateLockIndicators();
        refreshList();
        // refreshList may just have ended the box for want of key-files, so it is brought to the
        // front only if it is still running.
        if (isRunning() && QGuiApplication::platformName() != QLatin1String("offscreen")) {
            raise();
            activateWindow();
        }
        return 0;
    }
    if (message == WM_APP + 2) {
        const auto serial = static_cast<std::uint32_t>(wParam);
        switch (static_cast<std::uint32_t>(lParam)) {
        case kEventArrived:
            m_preferred = serial;
            refreshList();
            break;
        case kEventRemoved:
            // A removed key-file is no longer worth selecting; 0 stands for no preference.
            if (serial == m_preferred)
                m_preferred = 0;
            refreshList();
            break;
        // A login reported by an event ends the box just as its own login would, whichever
        // key-file it was for. The caller receives the serial from the event.
        case kEventLoggedIn:
            if (m_serialOut != nullptr)
                *m_serialOut = serial;
            m_result = 0;
            EndDialog(IDOK);
            break;
        case kEventChanged:
            refreshList();
            break;
        default:
            break;
        }
        return 0;
    }
    return Dialog::OnMessage(message, wParam, lParam);
}

void LoginDialog::refreshList()
{
    if (m_list == nullptr || !m_list->initialised())
        return;
    m_list->fill();
    // If the preferred key-file is not listed, rowOf gives -2 and nothing is selected;
    // updateControls then picks the first row.
    if (m_preferred != 0)
        m_list->selectRow(m_list->rowOf(m_preferred));
    updateControls();
    // With no key-file left there is nothing to log in to, so the box closes as if cancelled and
    // runLogin returns Cancelled.
    if (m_list->topLevelItemCount() == 0)
        EndDialog(IDCANCEL);
}

void LoginDialog::updateControls()
{
    if (m_list == nullptr)
        return;
    // Selecting a row fires itemSelectionChanged, which runs this method again inside this call.
    // The inner run finds a selection and does not select again, and the outer one then sets the
    // same states once more.
    if (m_list->selectedRow() < 0 && m_list->topLevelItemCount() > 0)
        m_list->selectRow(0);
    const KeyFileRowInfo* r = m_list->record(m_list->selectedRow());
    const std::uint32_t state = r != nullptr ? r->setupState : code::NotUsable;
    m_passwordAvailable = r != nullptr && state == 0 && !r->lockedByFailures;
    if (m_passwordAvailable) {
        for (int id : {int(EnterLabel), int(Password), int(ShowTyping), int(IDOK)})
            showItem(id);
        enableItem(Password);
        enableItem(IDOK, !itemText(Password).isEmpty());
        setDefaultId(IDOK);
        showItem(SetUpText, false);
        showItem(Frame, false);
        showItem(Restore, false);
        enableItem(Restore, false);
    } else {
        // Text typed for another row must not linger in a hidden box, so it is wiped as soon as
        // the selected row cannot take a password.
        wipeText(Password);
        enableItem(Password, false);
        for (int id : {int(Password), int(ShowTyping), int(NumLock), int(CapsLock)})
            showItem(id, false);
        showItem(Frame);
        enableItem(IDOK, false);
        if (state == code::NotSetUp) {
            showItem(EnterLabel, false);
            setItemText(SetUpText, q(keyString(str::LoginNotSetUp)));
            showItem(SetUpText);
            showItem(IDOK, false);
            showItem(Restore);
            enableItem(Restore);
            setDefaultId(Restore);
            m_list->setFocus();
        } else {
            showItem(SetUpText, false);
            showItem(Restore, false);
            enableItem(Restore, false);
        }
    }
    updateLockIndicators();
}

void LoginDialog::updateLockIndicators()
{
    // With no password box in use the key state is not even read, and both pictures are hidden.
    // Otherwise the Caps Lock picture also shows while Shift is down.
    const LockKeyState s = m_passwordAvailable ? lockKeyState() : LockKeyState{};
    showItem(CapsLock, m_passwordAvailable && (s.capsLock || s.shiftDown));
    showItem(NumLock, m_passwordAvailable && s.numLock);
}

void LoginDialog::OnCommand(int id, Notification code)
{
    if (id == Password && code == Notification::Changed) {
        const bool any = !itemText(Password).isEmpty();
        // This signal also comes when the text is wiped, so OK needs both some text and a row that
        // accepts a password.
        enableItem(IDOK, any && m_passwordAvailable);
        if (any)
            setDefaultId(IDOK);
        updateLockIndicators();
        return;
    }
    if (id == ShowTyping && code == Notification::Clicked) {
        // The flag is flipped on each click and not read from the check box, so both must start in
        // the same state.
        m_showTyping = !m_showTyping;
        setPasswordHidden(Password, !m_showTyping);
        updateLockIndicators();
        return;
    }
    if (id == Restore && code == Notification::Clicked) {
        restore();
        return;
    }
    Dialog::OnCommand(id, code);
}

void LoginDialog::OnOK()
{
    login();
}

void LoginDialog::login()
{
    const KeyFileRowInfo* r = m_list != nullptr ? m_list->record(m_list->selectedRow()) : nullptr;
    // Pressing Enter can reach this point without the OK button, so the conditions are tested
    // again here.
    if (itemText(Password).isEmpty() || r == nullptr || r->setupState != 0)
        return;
    // Copied because the fill() after a failure destroys the record that r points to, and the
    // serial is still needed to select the row again.
    std::uint32_t serial = r->serial;
    std::uint32_t result = 0;
    if (inWindowsPasswordMode()) {
        const SecureBuffer password = takeSecretText(Password);
        result = windowsPasswordLogin(password, serial);
    } else {
        std::uint8_t digest[20] = {};
        {
            // The inner scope ends the life of the password buffer before the login call, which
            // needs only the digest. The digest is wiped after the call, whether it succeeded or
            // not.
            const SecureBuffer password = takeSecretText(Password);
            result = passwordDigest(password.data(), password.size(), digest);
        }
        if (result == 0)
            result = tokenCalls().login(serial, digest);
        secureWipe(digest, sizeof digest);
    }
    // Read straight after the login, before showing messages or refilling the list can make
    // further token calls that replace it.
    const std::uint32_t extended = tokenCalls().lastError();
    if (result == 0) {
        if (m_serialOut != nullptr)
            *m_serialOut = serial;
        m_result = 0;
        EndDialog(IDOK);
        return;
    }
    if (m_serialOut != nullptr)
        *m_serialOut = 0;
    m_result = result;
    const WindowHandle self = toHandle(this);
    if (result == code::Refused || result == code::LockedByFailures) {
        showStringError(self, keyString(result == code::Refused ? str::WrongPassword : str::RetriesExceeded), result);
    } else if (result == code::GeneralFailure && extended == 0xC0070021) {
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(nullptr, 0xC0070021, 0, nullptr);
    } else {
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(self, result, extended, nullptr);
    }
    // The box can have been closed while the error message was up, for example by a token event.
    // Its controls must not be touched then.
    if (!windowExists())
        return;
    wipeText(Password);
    // Filled again because the failed attempt may have changed the lock state. The same key-file
    // is selected again if it is still listed.
    m_list->fill();
    if (m_list->rowOf(serial) >= 0)
        m_list->selectRow(m_list->rowOf(serial));
    updateControls();
}

void LoginDialog::restore()
{
    if (ZxpFEApi_IsEnterpriseClient())
        return;
    // m_result is not set to 0 here, so although the box ends with IDOK the caller of runLogin
    // receives a failure code and does not take the restore for a login.
    EndDialog(IDOK);
    launchProgram(u"zxptsu64.exe", u"-restore");
}

void setWindowsPasswordSteps(WindowsPasswordSteps steps)
{
    windowsPasswordSteps() = std::move(steps);
}

// Blocks until the box closes. serialOut may be null; otherwise it must stay valid for that whole
// time, because the box writes to it directly.
std::uint32_t runLogin(QWidget* owner, std::uint32_t serial, std::uint32_t* serialOut)
{
    startupLog(true, u"ZxpFEApi_Login() In.\n");
    if (!windowsPasswordModeAllows(true))
        return code::GeneralFailure;
    // A second call while a box is open does not open another. It passes on its preferred serial,
    // and its 0 means that the open box has key-files to offer, not that a login took place.
    if (LoginDialog* open = LoginDialog::openBox()) {
        open->setPreferredSerial(serial);
        open->refreshList();
        return open->list() != nullptr && open->list()->topLevelItemCount() > 0 ? 0 : code::GeneralFailure;
    }
    std::uint32_t result = code::Cancelled;
    {
        // The inner scope destroys the box, and so clears g_openBox, before the function returns.
        // The result has to be read inside it.
        LoginDialog box(serial, serialOut, owner);
        g_openBox = &box;
        startupLog(true, u"ZxpFEApi_Login() Showing Login Box.\n");
        if (box.DoModal() == IDOK)
            result = box.result();
    }
    startupLogf(true, u"ZxpFEApi_Login() returning 0x%08X.\n", result);
    return result;
}

} // namespace zxp::feapi::keys

extern "C" std::uint32_t ZxpFEApi_Login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut)
{
    // C callers cannot handle C++ exceptions, so any that gets this far becomes GeneralFailure.
    try {
        return zxp::feapi::keys::runLogin(zxp::ui::widgetFromHandle(owner), serial, serialOut);
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}
