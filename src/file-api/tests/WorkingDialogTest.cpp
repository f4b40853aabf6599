// The working dialog: one window per process shared through a reference count, its text changed
// on request, and calls from a worker thread carried to the GUI thread while it keeps pumping.
#include "file-api/GuiThread.h"
#include "file-api/WorkingDialogWindow.h"
#include "file-api/ZXPMAFApi.h"
#include "testing/TestEnvironment.h"
#include "ui/AnimationLabel.h"
#include "ui/ControlHost.h"
#include "ui/Dialog.h"
#include "ui/resources/GraphicsAssets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QThread>

#include <atomic>
#include <thread>

using namespace zxp::maf;

namespace {

zxp::ui::Dialog* dialogOf(WindowHandle handle)
{
    // Null both for a handle without a widget and for a widget that is not a Dialog, so callers
    // can test for either with one check.
    return dynamic_cast<zxp::ui::Dialog*>(zxp::ui::widgetFromHandle(handle));
}

QString textOf(WindowHandle handle)
{
    // Without a dialog the answer is an empty string, so a comparison with expected text fails
    // instead of crashing.
    zxp::ui::Dialog* dialog = dialogOf(handle);
    return dialog != nullptr ? dialog->itemText(kWorkingTextId) : QString();
}

TEST(WorkingDialog, NestedUsersShareOneWindow)
{
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), nullptr);
    ZXPMAF_KillWorkingDialog(); // nothing shown: nothing happens
    EXPECT_EQ(workingDialogReferences(), 0);

    ASSERT_EQ(ZXPMAF_ShowWorkingDialogW(nullptr, u"Encrypting A"), 0u);
    const WindowHandle window = ZXPMAF_GetWorkingDialog();
    // Kept to prove later that the same object is still there. After the last kill it dangles, so
    // from then on only the handle is looked up.
    zxp::ui::Dialog* const dialog = dialogOf(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(textOf(window), QStringLiteral("Encrypting A"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Zentrox+")) << "named by the product, not by the program";

    // The second user gets no window of its own: it raises the count to 2 and its text replaces
    // the first one's.
    ASSERT_EQ(ZXPMAF_ShowWorkingDialogW(nullptr, u"Encrypting B"), 0u);
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), window);
    EXPECT_EQ(textOf(window), QStringLiteral("Encrypting B"));
    EXPECT_EQ(workingDialogReferences(), 2);

    // The first kill takes the count from 2 to 1 and must leave the window up; the second takes it
    // to 0 and destroys it.
    ZXPMAF_KillWorkingDialog();
    ASSERT_EQ(ZXPMAF_GetWorkingDialog(), window);
    ASSERT_EQ(dialogOf(window), dialog);
    EXPECT_TRUE(dialog->isVisible());
    ZXPMAF_KillWorkingDialog();
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), nullptr);
    EXPECT_EQ(zxp::ui::widgetFromHandle(window), nullptr) << "the window is gone with the last user";
    EXPECT_EQ(workingDialogReferences(), 0);
}

TEST(WorkingDialog, TextChangesOnlyWhenOneIsGiven)
{
    EXPECT_EQ(ZXPMAF_SetWorkingMessageW(u"nobody sees this"), 0) << "no dialog: nothing to change";

    // A null text on the first show brings up the default sentence, while a null message for a
    // dialog already shown keeps its text.
    ASSERT_EQ(ZXPMAF_ShowWorkingDialogW(nullptr, nullptr), 0u);
    const WindowHandle window = ZXPMAF_GetWorkingDialog();
    zxp::ui::Dialog* const dialog = dialogOf(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textOf(window),
              QStringLiteral("Zentrox+ is performing an operation which could take a while. Please be patient."));

    EXPECT_EQ(ZXPMAF_SetWorkingMessageW(u"Step 2"), 0);
    EXPECT_EQ(textOf(window), QStringLiteral("Step 2"));
    EXPECT_EQ(ZXPMAF_SetWorkingMessageW(nullptr), 0);
    EXPECT_EQ(textOf(window), QStringLiteral("Step 2"));
    // Narrow text is UTF-8; text that is not leaves the dialog as it is.
    EXPECT_EQ(ZXPMAF_SetWorkingMessageA("Schritt \xC3\xBC"), 0);
    // The bytes C3 BC are the UTF-8 form of U+00FC.
    EXPECT_EQ(textOf(window), QStringLiteral("Schritt \u00FC"));
    // FF occurs nowhere in UTF-8, and the C3 in the next call is a lead byte with nothing after
    // it. That show still succeeds and counts as a user, hence the 2 references below.
    EXPECT_EQ(ZXPMAF_SetWorkingMessageA("bad \xFF"), 0);
    EXPECT_EQ(ZXPMAF_ShowWorkingDialogA(nullptr, "bad \xC3"), 0u);
    EXPECT_EQ(textOf(window), QStringLiteral("Schritt \u00FC"));
    EXPECT_EQ(workingDialogReferences(), 2);

    // Stepped aside while a question is up, and back afterwards; the same window all along.
    showWorkingDialogWindow(false);
    // Hiding and showing again leaves the reference count alone and must not recreate the dialog.
    ASSERT_EQ(dialogOf(window), dialog);
    EXPECT_FALSE(dialog->isVisible());
    showWorkingDialogWindow(true);
    ASSERT_EQ(dialogOf(window), dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), window);

    // The user cannot close it; only its users can.
    dialog->close();
    // Closing the window and cancelling the dialog are separate ways out, so both are tried.
    dialog->OnCancel();
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), window);
    EXPECT_EQ(dialogOf(window), dialog);
    // Two kills for the two shows above, the one with the bad text included.
    ZXPMAF_KillWorkingDialog();
    ZXPMAF_KillWorkingDialog();
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), nullptr);
}

TEST(WorkingDialog, ShowsTheBundlesPictureAndAnimation)
{
    auto& assets = zxp::ui::res::GraphicsAssets::instance();
    // Loaded before the dialog is shown, so that the picture is there when the dialog is built.
    ASSERT_TRUE(assets.load(zxp::testing::testExecutableDir() / "share" / "zxp" / "ZxpGrAss.rcc"));
    ASSERT_EQ(ZXPMAF_ShowWorkingDialogW(nullptr, u"Animated"), 0u);
    zxp::ui::Dialog* dialog = dialogOf(ZXPMAF_GetWorkingDialog());
    ASSERT_NE(dialog, nullptr);
    auto* animation = dynamic_cast<zxp::ui::AnimationLabel*>(dialog->item(kWorkingAnimationId));
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->interval(), kWorkingFrameMilliseconds);
    // A copy of the current frame, taken before advance() steps by hand; the test need not wait
    // for a timer.
    const QImage first = animation->pixmap().toImage();
    ASSERT_FALSE(first.isNull());
    animation->advance();
    EXPECT_NE(animation->pixmap().toImage(), first) << "the next frame";
    ZXPMAF_KillWorkingDialog();
    // The assets are one shared instance, so they are reset for the tests that follow, after the
    // dialog using them is gone.
    assets.reset();
}

TEST(WorkingDialog, WorkerThreadCallsRunOnTheGuiThreadWhileItPumps)
{
    std::atomic<bool> done{false};
    // The start values differ from the expected results, so a call that never ran or answered
    // shows up: 1 against 0, -1 against 0, and a non-null handle against null.
    std::uint32_t shown = 1;
    WindowHandle window = nullptr;
    QThread* windowThread = nullptr;
    QString textSeen;
    std::intptr_t answer = -1;
    WindowHandle afterKill = reinterpret_cast<WindowHandle>(1);

    std::thread worker([&] {
        shown = ZXPMAF_ShowWorkingDialogW(nullptr, u"Working on a thread");
        window = ZXPMAF_GetWorkingDialog();
        answer = ZXPMAF_SetWorkingMessageW(u"Half way");
        // The window is the GUI thread's; it is looked at there.
        runOnGuiThread([&] {
            // Done before the kill below, while the window still exists.
            if (QWidget* w = zxp::ui::widgetFromHandle(window))
                windowThread = w->thread();
            textSeen = textOf(window);
        });
        ZXPMAF_KillWorkingDialog();
        afterKill = ZXPMAF_GetWorkingDialog();
        // Set last, because the GUI thread stops pumping once it sees this and the calls above
        // need it to pump.
        done = true;
    });
    // The long operation runs on the worker; the GUI thread stays free and pumps.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Joining before the loop would deadlock: the worker waits for the GUI thread, which would be
    // waiting for the worker. After the join the plain variables can be read without a lock.
    worker.join();

    EXPECT_EQ(shown, 0u);
    EXPECT_NE(window, nullptr);
    // Created on request of the worker, yet the window must belong to the application's thread.
    EXPECT_EQ(windowThread, QCoreApplication::instance()->thread());
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(textSeen, QStringLiteral("Half way"));
    EXPECT_EQ(afterKill, nullptr);
}

} // namespace
