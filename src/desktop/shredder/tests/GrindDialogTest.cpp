// The shredding window over a slow engine double: the user's abort question on the GUI thread,
// and a window torn down while its worker runs.
#include "desktop/shredder/grind/GrindDialog.h"

#include "desktop/shredder/ShredTexts.h"
#include "platform/sys/Worker.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QApplication>
#include <QListWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

using namespace zxp;
using namespace zxp::shredder;

namespace {

// Takes a few milliseconds a file, so that a run is still going when the test acts.
class SlowBackend : public ShredBackend
{
public:
    bool isEncryptedFolder(const fs::path&) override { return false; }
    std::uint32_t shredFile(int, const fs::path& file) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++shredded;
        return ::unlink(file.c_str()) == 0 ? 0 : 2;
    }
    fs::path randomRename(const fs::path& folder) override { return folder; }
    void resetTimes(int) override {}
    std::atomic<int> shredded{0};
};

// Shreds by unlinking, except the files it is told to refuse with a code.
class RefusingBackend : public ShredBackend
{
public:
    std::map<std::string, std::uint32_t> refused; // by file name
    bool isEncryptedFolder(const fs::path&) override { return false; }
    std::uint32_t shredFile(int, const fs::path& file) override
    {
        if (auto r = refused.find(file.filename().string()); r != refused.end())
            return r->second;
        return ::unlink(file.c_str()) == 0 ? 0 : 2;
    }
    fs::path randomRename(const fs::path& folder) override { return folder; }
    void resetTimes(int) override {}
};

constexpr int kFiles = 400;

class GrindDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static std::mt19937_64 rng{std::random_device{}()};
        m_root = fs::temp_directory_path() / ("zxp-grind-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
        fs::create_directories(m_root / "tree");
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(m_root / "tree" / ("f" + std::to_string(i))) << i;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    // Runs the event loop until `done` or ten seconds have passed.
    template <class F> static bool pumpUntil(F done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    fs::path m_root;
    SlowBackend backend;
};

} // namespace

TEST_F(GrindDialogTest, AbortAnsweredNoGoesOnAndYesEndsWithoutAReport)
{
    ui::ScriptedPrompts prompts;
    prompts.answer(ui::IDNO);
    prompts.answer(ui::IDYES);
    GrindDialog dialog({m_root / "tree"}, 4, backend);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(pumpUntil([&] { return backend.shredded >= 2; }));
    dialog.OnCommand(kGrindButton, ui::Notification::Clicked);
    ASSERT_TRUE(pumpUntil([&] { return prompts.shown().size() == 1; }));
    const int afterNo = backend.shredded;
    ASSERT_TRUE(pumpUntil([&] { return backend.shredded > afterNo + 2; })) << "No lets the run go on";
    dialog.OnCommand(kGrindButton, ui::Notification::Clicked);
    ASSERT_TRUE(pumpUntil([&] { return !dialog.isVisible(); }));
    EXPECT_TRUE(prompts.allAnswered());
    EXPECT_TRUE(dialog.run().aborted);
    EXPECT_FALSE(dialog.reported());
    EXPECT_LT(backend.shredded, kFiles);
    EXPECT_TRUE(fs::exists(m_root / "tree")) << "an ended run keeps its folders";
}

// With no thread to be had nothing is shredded: the window says so and ends as if cancelled.
TEST_F(GrindDialogTest, AWorkerThatCannotStartIsToldAndShredsNothing)
{
    ui::ScriptedPrompts prompts;
    platform::FailWorkerStartForTesting noThreads;
    GrindDialog dialog({m_root / "tree"}, 4, backend);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(pumpUntil([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.endCode(), ui::IDCANCEL);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text.toStdString(), "Failed to create thread");
    EXPECT_EQ(prompts.shown()[0].icon(), static_cast<std::uint32_t>(ui::MB_ICONERROR));
    EXPECT_EQ(backend.shredded, 0);
    EXPECT_TRUE(fs::exists(m_root / "tree" / "f0"));
}

TEST_F(GrindDialogTest, AWindowTornDownMidRunStopsItsWorkerWithoutAsking)
{
    ui::ScriptedPrompts prompts;
    for (bool abortFirst : {false, true}) {
        SCOPED_TRACE(abortFirst);
        auto dialog = std::make_unique<GrindDialog>(std::vector<fs::path>{m_root / "tree"}, 4, backend);
        ASSERT_TRUE(dialog->Create());
        const int before = backend.shredded;
        ASSERT_TRUE(pumpUntil([&] { return backend.shredded >= before + 2; }));
        // With the abort asked for, the worker's question is queued and never shown: the window
        // goes before the event loop runs again.
        if (abortFirst)
            dialog->OnCommand(kGrindButton, ui::Notification::Clicked);
        dialog.reset(); // returns: the worker neither waits for the GUI thread nor runs on
        const int after = backend.shredded;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        QApplication::processEvents();
        EXPECT_EQ(backend.shredded, after);
    }
    EXPECT_TRUE(prompts.shown().empty());
    EXPECT_LT(backend.shredded, kFiles);
}

TEST_F(GrindDialogTest, TheReportListsWhatWasNotShreddedWithItsReason)
{
    fs::create_directories(m_root / "kept/inner");
    std::ofstream(m_root / "kept/inner/locked.txt") << "l";
    std::ofstream(m_root / "kept/odd.bin") << "o";
    std::ofstream(m_root / "kept/plain.txt") << "p";
    RefusingBackend refusing;
    refusing.refused = {{"locked.txt", 5}, {"odd.bin", 0x1234}};
    const std::string grind = m_root.string();
    // Sorted, as the list keeps its items; each with its reason once selected.
    const auto reason = [](std::uint32_t id) { return ui::qs(grindText(id)).toStdString(); };
    const std::vector<std::pair<std::string, std::string>> expected = {
        {grind + "/kept", reason(grindtxt::ReasonNotEmpty)},
        {grind + "/kept/inner", reason(grindtxt::ReasonNotEmpty)},
        {grind + "/kept/inner/locked.txt", reason(grindtxt::ReasonAccessDenied)},
        {grind + "/kept/odd.bin", "Error Code : 1234"},
    };
    std::vector<std::pair<std::string, std::string>> shown;
    ui::testing::whenModal([&](QWidget* modal) {
        auto* report = dynamic_cast<ShredReportDialog*>(modal);
        auto* list = report != nullptr ? report->control<QListWidget>(kReportList) : nullptr;
        for (int i = 0; list != nullptr && i < list->count(); ++i) {
            list->setCurrentRow(i);
            shown.emplace_back(list->item(i)->text().toStdString(), report->itemText(kReportReason).toStdString());
        }
        EXPECT_TRUE(ui::testing::clickControl(modal, ui::IDOK));
    });
    GrindDialog dialog({m_root / "kept"}, 4, refusing);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(pumpUntil([&] { return !dialog.isVisible(); }));
    EXPECT_TRUE(dialog.reported());
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(fs::exists(m_root / "kept/inner/locked.txt"));
    EXPECT_TRUE(fs::exists(m_root / "kept/odd.bin"));
    EXPECT_FALSE(fs::exists(m_root / "kept/plain.txt"));

    // Nothing refused: no report.
    refusing.refused.clear();
    GrindDialog clean({m_root / "kept"}, 4, refusing);
    ASSERT_TRUE(clean.Create());
    ASSERT_TRUE(pumpUntil([&] { return !clean.isVisible(); }));
    EXPECT_FALSE(clean.reported());
    EXPECT_FALSE(fs::exists(m_root / "kept"));
}
