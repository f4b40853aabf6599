// The tool's own buttons on an X server against the real libraries: a key-file logged in through
// its token agent, the message-and-file library's clipboard calls and the front end's picker,
// password prompt and viewer answered as a user answers them. The window page turns a real
// window's text into a message of the library's own and back; the clipboard page does the same
// with the clipboard; each viewer button shows the text and changes nothing.
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/hotkeys/tests/LibraryAnswers.h"
#include "desktop/hotkeys/tests/X11Peers.h"
#include "desktop/text-encryption/TextToolDialog.h"
#include "desktop/text-encryption/TxtEncCalls.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/registry/RegistryKey.h"
#include "ui/DialogTesting.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zxp::txtenc {
namespace {

using namespace hotkeys::x11peers;

constexpr std::u16string_view kKeyFilePassword = u"text tool library test";

bool isMessage(const QString& text)
{
    std::uint32_t keyId = 0;
    const std::u16string text16 = text.toStdU16String();
    return ZXPMAF_GetMsgInfoW(text16.c_str(), -1, &keyId, nullptr, nullptr, 0, nullptr) == 0;
}

void underX()
{
    zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = loggedInKeyFile(agent, kKeyFilePassword);
    ASSERT_NE(serial, 0u);
    // No hot keys of an earlier run: only the buttons act here.
    platform::RegistryKey tools;
    if (tools.open(win::HKEY_CURRENT_USER, hotkeys::kToolsKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
        (void)tools.deleteValue(hotkeys::kSettingsValue);

    X11HotKeys x;
    ASSERT_NE(x.desktop(), nullptr);
    ToolOptions options;
    options.calls = &libraryTxtEncCalls();
    options.hotKeyCalls = &hotkeys::libraryHotKeyCalls();
    options.desktop = x.desktop();
    TextToolDialog dialog(options);
    int ended = 0;
    dialog.onActionEnded = [&] { ++ended; };
    ASSERT_TRUE(dialog.Create());
    Answers answers;
    const auto click = [&](int page, int id) {
        answers.seen.clear();
        answers.viewerText.clear();
        const int before = ended;
        ui::testing::clickControl(dialog.page(page), id);
        return waitUntil([&] { return ended > before; }, 30000);
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = QStringLiteral("my secret note");
    TextWindow note(dir.path(), QStringLiteral("note"), plain);
    ASSERT_NE(note.id(), 0u);
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(waitUntil([&] {
        dialog.fireTimer(kPollTimer);
        return dialog.previousWindow() == note.id();
    }));

    // The window page: Encrypt asks how, and the window holds a message of the library's own.
    ASSERT_TRUE(click(0, 1001));
    ASSERT_TRUE(waitUntil([&] { return note.text() != plain && !note.text().isEmpty(); })) << note.text().toStdString();
    const QString message = note.text();
    EXPECT_TRUE(isMessage(message)) << message.toStdString();
    EXPECT_FALSE(message.contains(plain));
    EXPECT_EQ(answers.seen, std::vector<std::string>{"picker"});
    // Decrypt To Viewer shows the text and leaves the window and the clipboard alone.
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(click(0, 1003));
    EXPECT_EQ(answers.viewerText, plain);
    EXPECT_EQ(note.text(), message);
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();
    // Decrypt puts the text back into the window; the clipboard gets back what it held.
    ASSERT_TRUE(click(0, 1002));
    EXPECT_TRUE(waitUntil([&] { return note.text() == plain; })) << note.text().toStdString();
    for (const std::string& s : answers.seen)
        EXPECT_TRUE(s == "password") << s;
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();

    // The clipboard page: the same three on the clipboard, with no window involved.
    X11HotKeys::setClipboard(QStringLiteral("clip only"));
    ASSERT_TRUE(click(2, 1017));
    QString sealed;
    EXPECT_TRUE(waitUntil([&] { return isMessage(sealed = X11HotKeys::clipboard()); })) << sealed.toStdString();
    EXPECT_EQ(answers.seen, std::vector<std::string>{"picker"});
    ASSERT_TRUE(click(2, 1019));
    EXPECT_EQ(answers.viewerText, QStringLiteral("clip only"));
    EXPECT_EQ(X11HotKeys::clipboard(), sealed) << "the viewer leaves the message on the clipboard";
    ASSERT_TRUE(click(2, 1018));
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("clip only"); }))
        << X11HotKeys::clipboard().toStdString();
    EXPECT_EQ(note.text(), plain);
    dialog.DestroyWindow();
    (void)Zxp_Logout(serial);
}

TEST(X11TextToolLibraryTest, TheButtonsSealAndOpenThroughTheLibraries)
{
    if (!zxp::testing::underXServer()) {
        runUnderXvfb("X11TextToolLibraryTest.TheButtonsSealAndOpenThroughTheLibraries", false);
        return;
    }
    zxp::testing::sayXServerUp();
    underX();
}

} // namespace
} // namespace zxp::txtenc
