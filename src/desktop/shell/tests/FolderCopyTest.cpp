// An encrypted folder served by the real overlay daemon, with a real token agent: what a plain copy
// made through the mount is to the suite (the folder interface, the front end, the file manager's
// emblem, the Shredder), and the folder entries' copy, move and rename rules with their texts.
#include "base/codes/FolderCodes.h"
#include "clients/folderfilter/FolderMarkerCheck.h"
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

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zxp;
using namespace zxp::shell;

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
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

} // namespace
