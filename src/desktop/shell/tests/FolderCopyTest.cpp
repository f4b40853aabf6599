// An encrypted folder served by the real overlay daemon, with a real token agent: what a plain copy
// made through the mount is to the suite (the folder interface, the front end, the file manager's
// emblem, the Shredder), and the folder entries' copy, move and rename rules with their texts.
#include "base/codes/FolderCodes.h"
#include "clients/folderfilter/FolderMarkerCheck.h"
#include "clients/folderfilter/OverlayClient.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/EmblemServer.h"
#include "desktop/shell/FolderCommands.h"
#include "desktop/shell/Host.h"
#include "desktop/shredder/ShredWorker.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/DeviceServer.h"
#include "file-api/FolderMarker.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "services/folderfilter/FilterService.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zxp;
using namespace zxp::shell;

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

void writeAll(const fs::path& p, const std::string& s)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::u16string wide(const fs::path& p)
{
    return platform::toUtf16Lossy(p.string());
}

bool emblemShown(const fs::path& folder)
{
    return decideEmblems(gatherEmblemFacts(folder, linkedEmblemCalls())).encrypted;
}

// The file system of ZXP_LOOKALIKE_FS mounted at a folder while the object lives: it calls itself
// as the overlay does and holds a marker and kept.txt, but no daemon serves it.
class LookalikeMount
{
public:
    explicit LookalikeMount(const fs::path& at) : m_at(at)
    {
        fs::create_directories(at);
        char* argv[] = {const_cast<char*>(ZXP_LOOKALIKE_FS), const_cast<char*>(at.c_str()), nullptr};
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
            m_pid = 0;
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~LookalikeMount()
    {
        if (m_pid == 0)
            return;
        ::kill(m_pid, SIGTERM); // its loop ends and it unmounts
        int status = 0;
        (void)::waitpid(m_pid, &status, 0);
    }
    bool ready() const { return readAll(m_at / "kept.txt") == kKept; }

    static constexpr char kKept[] = "kept by the other file system\n";

private:
    fs::path m_at;
    pid_t m_pid = 0;
};

class FolderCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::Fuse);
        // The folder filter's service, which the folder questions register with.
        devicelink::DeviceServerOptions options;
        options.socketPath = devicelink::devicePath(folderfilter::kFilterDeviceName);
        filter = std::make_unique<devicelink::DeviceServer>(
            options, [this](const devicelink::PeerCredentials& p) { return service.makeSession(p); });
        ASSERT_TRUE(filter->start());
        maf::MarkerKey key;
        serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(
                zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Folders"), 0));
            key.slot = 1;
            key.keyId = body.slots[0].keyId;
            key.keySubId = body.slots[0].keySubId;
            key.apiAlgorithm = 3;
            key.keyName = u"Folders";
        });
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        base = agent.env().root() / "work";
        folder = base / "Secret";
        fs::create_directories(folder);
        maf::FolderMarkerRecord record;
        ASSERT_EQ(maf::buildFolderMarker(serial, key, false, record).status, 0u);
        const maf::MarkerOutcome o = maf::protectNewFolder(folder, record);
        ASSERT_EQ(o.status, 0u) << o.subTag;
        fs::create_directories(folder / "sub");
        writeAll(folder / "plan.txt", "the plan in plain words");
        writeAll(folder / "sub" / "deep.txt", "deeper");
    }
    void TearDown() override
    {
        for (const fs::path& served : {folder, base / "Renamed"})
            (void)ZxpFldr_InformFolderRemove(wide(served).c_str());
        // The daemon started for this test's machine ends with it.
        std::ifstream in(platform::placePath(platform::Place::SessionRuntime) / "zxpfolderd.lock");
        long pid = 0;
        if (in >> pid && pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        filter.reset();
    }

    zxpapi::testing::TestAgent agent;
    folderfilter::FilterService service;
    std::unique_ptr<devicelink::DeviceServer> filter;
    const std::u16string password = u"folder password";
    std::uint32_t serial = 0;
    fs::path base, folder;
};

TEST_F(FolderCopy, APlainCopyThroughTheMountIsAPlainFolderToTheSuite)
{
    const fs::path copy = base / "Copy";
    ASSERT_EQ(std::system(("cp -a '" + folder.string() + "' '" + copy.string() + "'").c_str()), 0);
    EXPECT_EQ(readAll(copy / "plan.txt"), "the plan in plain words") << "the copy holds plaintext";
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / maf::kFolderMarkerName)));

    // The served folder is encrypted by every one of the suite's questions; its copy by none.
    EXPECT_EQ(ZxpFldr_IsFolderProtected(wide(folder).c_str()), 0u);
    EXPECT_EQ(ZxpFldr_IsFolderProtected(wide(copy).c_str()), codes::folder::NotProtected);
    EXPECT_NE(ZxpFldr_HasProtectedParent(wide(copy / "sub").c_str()), 0u);
    EXPECT_EQ(ZxpFEApi_IsFolderEncrypted(wide(folder).c_str()), TRUE);
    EXPECT_EQ(ZxpFEApi_IsFolderEncrypted(wide(copy).c_str()), FALSE);
    EXPECT_TRUE(emblemShown(folder));
    EXPECT_TRUE(emblemShown(folder / "sub"));
    EXPECT_FALSE(emblemShown(copy));
    EXPECT_FALSE(emblemShown(copy / "sub"));

    // The Shredder, with the test the shredding program uses: the copy goes, the encrypted folder
    // is passed over whole.
    auto engine = shredder::makeEngineBackend(folderfilter::holdsFolderMarker);
    const shredder::ShredRun run = shredder::runShred({copy, folder}, 4, *engine);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    EXPECT_EQ(run.failures, 1u) << "only the encrypted folder is left";
    EXPECT_EQ(readAll(folder / "plan.txt"), "the plan in plain words");
}

TEST_F(FolderCopy, TheFolderEntriesRefuseWithTheirTexts)
{
    const fs::path other = base / "Other";
    const fs::path into = base / "Into";
    fs::create_directories(other);
    fs::create_directories(into);
    ui::ScriptedPrompts prompts;
    struct Case
    {
        const char* verb;
        fs::path folder;
        QString answer; // the path given to the dialog, if one comes
        std::string text;
    };
    const Case refused[] = {
        {"copy-folder", folder, {}, "You are trying to copy a root encrypted folder. This is not supported."},
        {"move-folder", folder, {}, "You are trying to move an encrypted resource. This is not supported."},
        {"rename-folder", other, QString::fromStdString(folder.string()),
         "You are trying to rename a folder to the name of an existing encrypted folder. This is not supported."},
        {"copy-folder", base / "Secret/", {}, "You are trying to copy a root encrypted folder. This is not supported."},
    };
    for (const Case& c : refused) {
        prompts.clear();
        if (!c.answer.isEmpty())
            prompts.answerPath(c.answer);
        EXPECT_EQ(runHost({c.verb, "--", c.folder.string()}), kExitFailed) << c.verb;
        const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
        ASSERT_EQ(boxes.size(), 1u) << c.verb;
        EXPECT_EQ(boxes[0].text.toStdString(), c.text) << c.verb;
        EXPECT_EQ(boxes[0].icon(), ui::MB_ICONWARNING) << c.verb;
        EXPECT_EQ(prompts.shown(ui::PromptKind::Folder).size(), 0u) << c.verb << ": refused before asking where to";
    }
    EXPECT_TRUE(fs::is_directory(other));
    EXPECT_TRUE(fs::is_empty(into));
    EXPECT_EQ(readAll(folder / "plan.txt"), "the plan in plain words");

    // A folder inside the encrypted folder may be copied out, and the encrypted folder may be
    // renamed itself: it is served at its new name.
    prompts.clear();
    prompts.answerPath(QString::fromStdString(into.string()));
    ASSERT_EQ(runHost({"copy-folder", (folder / "sub").string()}), kExitOk);
    EXPECT_EQ(readAll(into / "sub" / "deep.txt"), "deeper");
    EXPECT_EQ(prompts.shown(ui::PromptKind::MessageBox).size(), 0u);

    const fs::path renamed = base / "Renamed";
    prompts.clear();
    prompts.answerPath(QString::fromStdString(renamed.string()));
    ASSERT_EQ(runHost({"rename-folder", folder.string()}), kExitOk);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(readAll(renamed / "plan.txt"), "the plan in plain words");
    EXPECT_EQ(ZxpFldr_IsFolderProtected(wide(renamed).c_str()), 0u);
    EXPECT_TRUE(emblemShown(renamed));
}

// A folder holding the served encrypted folder: the Shredder enters the overlay's mount and shreds
// what the folder stores, keeps the folder itself and reports it with its parent, and enters no
// other mount, not even one that calls itself as the overlay does and holds a marker.
TEST_F(FolderCopy, AFolderHoldingTheServedFolderIsShreddedThroughItsMountAndNoOtherMountIsEntered)
{
    writeAll(base / "note.txt", "beside the encrypted folder");
    const fs::path lookalike = base / "Lookalike";
    LookalikeMount mount(lookalike);
    ASSERT_TRUE(mount.ready()) << "the lookalike file system did not come up";
    ASSERT_EQ(readAll(folder / "plan.txt"), "the plan in plain words") << "the folder is served";
    EXPECT_TRUE(folderfilter::overlay::overlayServesMount(folder));
    EXPECT_FALSE(folderfilter::overlay::overlayServesMount(lookalike));
    EXPECT_FALSE(folderfilter::overlay::overlayServesMount(base));

    // What the shredding program hands its engine.
    auto engine =
        shredder::makeEngineBackend(folderfilter::holdsFolderMarker, folderfilter::overlay::overlayShredStored,
                                    folderfilter::overlay::overlayServesMount);
    const shredder::ShredRun run = shredder::runShred({base}, 4, *engine);
    EXPECT_FALSE(run.aborted);

    std::set<std::string> reported;
    for (const shredder::ShredEntry* e : shredder::failedEntries(run)) {
        reported.insert(fs::relative(e->path, base.parent_path()).string() + (e->encryptedRoot ? " kept" : "") + " " +
                        std::to_string(e->result));
    }
    const std::string notProcessed = std::to_string(shredder::kNotProcessed);
    EXPECT_EQ(reported,
              (std::set<std::string>{"work " + std::to_string(shredder::wincode::DirNotEmpty),
                                     "work/Secret kept " + notProcessed, "work/Lookalike kept " + notProcessed}));
    for (const shredder::ShredEntry& e : run.entries)
        EXPECT_NE(e.path.parent_path(), lookalike) << "entered the lookalike: " << e.path;
    EXPECT_EQ(readAll(lookalike / "kept.txt"), LookalikeMount::kKept);
    EXPECT_FALSE(fs::exists(base / "note.txt"));

    // Nothing of the encrypted folder is left, shown or stored: once it is no longer served, only
    // its marker remains.
    EXPECT_TRUE(fs::is_empty(folder));
    ASSERT_EQ(ZxpFldr_InformFolderRemove(wide(folder).c_str()), 0u);
    std::set<std::string> stored;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
        stored.insert(fs::relative(e.path(), folder).string());
    EXPECT_EQ(stored, (std::set<std::string>{maf::kFolderMarkerName}));
}

} // namespace
