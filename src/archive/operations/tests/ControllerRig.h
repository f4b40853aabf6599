/*
 * Gives a test a logged-in token, an engine and a controller wired to scripted prompts. A test
 * sets the script fields, calls the controller, then reads the recorded fields to see what it
 * asked and showed. Queued answers are used up one per question, while the optional ones stay and
 * answer again each time. Fixture's helpers also write members straight through the engine, which
 * gives the controller archives it did not make itself. The using directives put all these names
 * at global scope in the test that includes it.
 */
#pragma once
// The controller's test rig: a real token agent with a test key-file, the real engine, and prompts
// that answer from a script and record what was shown.
#include "archive/operations/ArchiveController.h"
#include "archive/operations/DeadNames.h"

#include "archive/engine/KeyRecords.h"
#include "archive/engine/TokenCipher.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>

#include <sys/stat.h>

using namespace zxp::archive;
using namespace zxp::archive::ops;
using zxp::zxpapi::testing::TestAgent;
namespace keyfile = zxp::zxpapi::keyfile;
namespace fs = std::filesystem;

namespace controller_rig {

// Used both to install the key-file and to log in, so the two cannot drift apart.
constexpr std::u16string_view kLogin = u"key-file password";

// A password's digest in the 20 bytes that the password prompt, the key choice and the passphrase
// request take. It covers the password's bytes without a terminator.
struct Hash
{
    std::uint8_t bytes[20];
    explicit Hash(const std::string& password)
    {
        Zxp_HashBuffer(bytes, password.data(), static_cast<std::uint32_t>(password.size()));
    }
};

// Answers from a script; records what was shown.
class ScriptedPrompts : public ArchivePrompts
{
public:
    // 0 stands for no token: loggedInToken() then reports nobody logged in without asking the
    // agent.
    std::uint32_t serial = 0;
    std::vector<std::string> messages;
    // Taken from the front, one per yes/no question; once it is empty, questions are answered No.
    std::deque<bool> answers;
    std::optional<std::string> password; // nullopt: the password dialog is cancelled
    std::optional<KeyChoice> choice;     // nullopt: the picker is cancelled
    std::optional<fs::path> savePath;
    int passwordAsked = 0, picked = 0, refreshed = 0;
    int blocks = 0, blocksTaken = 0; // logout blocks held now, and taken in all

    // A count rather than a flag, so nested disabling shows: it is back at 0 only when each
    // disabling has been undone.
    int mainDisabled = 0;                  // the main window's disabling calls not yet undone
    std::vector<std::string> busyMessages; // messages shown over the disabled window and a working window
    std::vector<MessageIcon> icons;        // each message's icon, in the order shown
    void message(const std::string& text, MessageIcon icon) override
    {
        messages.push_back(text);
        icons.push_back(icon);
        // Both conditions must hold. A message shown after the working window has closed, or while
        // the main window is enabled, goes into messages only.
        if (mainDisabled > 0 && workingOpen > 0)
            busyMessages.push_back(text);
    }
    void enableMainWindow(bool enable) override { mainDisabled += enable ? -1 : 1; }
    bool askYesNo(const std::string& text) override
    {
        // Questions share the list with messages but add no icon, so once a question has been
        // asked, icons and messages no longer line up by index.
        messages.push_back(text);
        if (answers.empty())
            return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::uint32_t enterPassword(const std::string&, zxp::SecureBuffer& digest) override
    {
        ++passwordAsked;
        // Cancelling leaves the caller's digest as it was; only the return code tells.
        if (!password)
            return 0x401C000A;
        Hash h(*password);
        digest = zxp::SecureBuffer(h.bytes, 20);
        return 0;
    }
    std::uint32_t pickKey(std::uint32_t, KeyChoice& out) override
    {
        ++picked;
        if (!choice)
            return 0x401C000A;
        out.keyChosen = choice->keyChosen;
        out.slot = choice->slot;
        out.keySerial = choice->keySerial;
        out.keyId = choice->keyId;
        // Cloned so that the script keeps its own digest and the same choice can answer more than
        // one picker.
        out.passwordDigest = choice->passwordDigest.clone();
        return 0;
    }
    std::vector<std::string> savedNames; // the names the save dialog offered
    std::optional<fs::path> saveFile(const std::string&, const std::string& initialName) override
    {
        savedNames.push_back(initialName);
        return savePath;
    }
    std::uint32_t loggedInToken(std::uint32_t& out, bool& loggedIn) override
    {
        out = serial;
        // Asks the agent at each call, so a logout made during a test shows up here without any
        // change to the script.
        loggedIn = serial != 0 && Zxp_IsTokenLoggedIn(serial) == 0;
        return 0;
    }
    std::uint32_t acquireLogoutBlock() override
    {
        ++blocks;
        ++blocksTaken;
        return 0;
    }
    std::uint32_t releaseLogoutBlock() override
    {
        --blocks;
        return 0;
    }
    void refreshView() override { ++refreshed; }

    std::deque<ReplaceAnswer> replies; // an empty script closes the question
    std::vector<std::string> replaceAsked;
    ReplaceAnswer askReplace(const std::string& text) override
    {
        replaceAsked.push_back(text);
        if (replies.empty())
            return ReplaceAnswer::Closed;
        const ReplaceAnswer a = replies.front();
        replies.pop_front();
        return a;
    }
    std::optional<AddChoice> addChoice;
    std::optional<AddChoice> chooseFilesToAdd() override { return addChoice; }
    std::optional<fs::path> folderAnswer; // nullopt: the folder browser is cancelled
    std::vector<std::string> captions;
    std::optional<fs::path> chooseFolder(const std::string& caption) override
    {
        captions.push_back(caption);
        return folderAnswer;
    }
    std::vector<std::string> shownFolders;
    void showFolder(const std::string& folder) override { shownFolders.push_back(folder); }
    std::vector<fs::path> opened; // nothing is really started
    bool openDocument(const fs::path& copy) override
    {
        opened.push_back(copy);
        return true;
    }
    std::function<void(std::size_t, std::size_t)> onAddProgress;
    void addProgress(std::size_t file, std::size_t total) override
    {
        // Calling an empty std::function throws, so the hooks are tested first; a test that sets
        // none simply runs on.
        if (onAddProgress)
            onAddProgress(file, total);
    }

    std::vector<std::string> working; // the working window's texts, in order
    int workingOpen = 0, workersWaited = 0;
    // Runs as a working window opens, as a user's input would arrive while it is up.
    std::function<void()> whileShowingWork;
    void showWorking(const std::string& text) override
    {
        working.push_back(text);
        // Counted before the hook runs, so messages caused from inside the hook already find the
        // working window open.
        ++workingOpen;
        if (whileShowingWork)
            whileShowingWork();
    }
    void closeWorking() override { --workingOpen; }
    std::vector<std::pair<std::size_t, std::size_t>> workingSteps; // the count bar's done and total
    void workingProgress(std::size_t done, std::size_t total) override { workingSteps.emplace_back(done, total); }
    // Runs while a worker holds the archive, as a user's input would arrive then.
    std::function<void()> whileWorking;
    // The hook runs on the waiting thread before the wait begins. It must return, or the worker's
    // end is never waited for.
    void waitForWorker(OperationSignal& done) override
    {
        ++workersWaited;
        if (whileWorking)
            whileWorking();
        done.wait();
    }

    std::string last() const { return messages.empty() ? std::string() : messages.back(); }
};

// The order of the members matters: they are built from top to bottom and destroyed in reverse.
// The engine refers to the cipher, and the controller to the engine and prompts, so each must come
// after what it uses. The agent stands first and so outlives them all.
struct Fixture
{
    TestAgent agent;
    std::uint32_t serial = 0;
    std::uint32_t keySerial = 0;
    std::uint16_t keyId = 0;
    std::uint64_t tokenContext = 0;
    fs::path dir;
    TokenCipher cipher;
    ArchiveEngine engine{cipher};
    ScriptedPrompts prompts;
    ArchiveController controller{engine, prompts};

    Fixture()
    {
        // The key goes into slot 1, which is slots[0] in the body. The names shift here: the
        // slot's keyId is what the archive code calls keySerial, and its keySubId is what it calls
        // keyId.
        serial = agent.installKeyFile(kLogin, [&](keyfile::Body& body) {
            ASSERT_TRUE(keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Archive key"), 0));
            keySerial = body.slots[0].keyId;
            keyId = body.slots[0].keySubId;
            body.defaultSlot = 1;
        });
        dir = agent.env().root();
        EXPECT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        login();
        prompts.serial = serial;
    }

    // Logs in, fetches the token context that addKeyed() needs, and passes the login event to the
    // controller. It stands apart from the constructor, so a test can run all three steps again
    // after a logout.
    void login()
    {
        EXPECT_EQ(Zxp_LoginWithPasswordW(serial, kLogin.data(), static_cast<std::uint32_t>(kLogin.size())), 0u);
        EXPECT_EQ(Internal_Zxp_GetContextForSerial(serial, &tokenContext), 0u);
        controller.onTokenEvent(serial, kTokenLoggedIn);
    }

    // Points at the one key the constructor installed, with the serial and id read back from its
    // slot.
    KeyChoice keyChoice() const
    {
        KeyChoice c;
        c.keyChosen = true;
        c.slot = 1;
        c.keySerial = keySerial;
        c.keyId = keyId;
        return c;
    }
    KeyChoice passwordChoice(const std::string& password) const
    {
        // Only the digest is filled in; keyChosen keeps its default, which is how this choice
        // differs from the one for a key.
        KeyChoice c;
        Hash h(password);
        c.passwordDigest = zxp::SecureBuffer(h.bytes, 20);
        return c;
    }

    // Adds a file member the way the add worker does: a fresh record and a key context of its own.
    void addKeyed(const std::string& nameInArchive, const std::string& text, const std::string* password = nullptr)
    {
        const fs::path source = dir / "source.txt";
        std::ofstream(source, std::ios::binary | std::ios::trunc) << text;
        ZpkKeyContext key{};
        std::uint64_t keyContext = 0;
        // Passed by address below, so it has to live until the key context has been acquired.
        // Without a password it is not used and null is passed instead.
        ZpkPassphraseKeyRequest request;
        if (password != nullptr) {
            Hash h(*password);
            std::memcpy(request.passphraseHash, h.bytes, 20);
        }
        ASSERT_EQ(ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(
                      tokenContext, password != nullptr ? kPasswordSlot : 0, &keyContext,
                      password != nullptr ? reinterpret_cast<const std::uint8_t*>(&request) : nullptr),
                  0u);
        // Both contexts must be in key before the record is made, since the record is built from
        // it and the engine then works with the same one.
        setContextWords(key.tokenContext, tokenContext);
        setContextWords(key.keyContext, keyContext);
        // A password member names no key, so its record carries 0 for both serial and id.
        const auto record =
            password != nullptr ? makeFileMemberRecord(0, 0, key) : makeFileMemberRecord(keySerial, keyId, key);
        ASSERT_TRUE(record);
        engine.setKeyContext(key);
        AddFileRequest r;
        r.source = source;
        r.nameInArchive = nameInArchive;
        EXPECT_TRUE(engine.addFile(r, &*record));
        // The engine is given an empty context before the real one is released, so it does not go
        // on holding a context that has ended.
        engine.setKeyContext(ZpkKeyContext{});
        EXPECT_EQ(ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(tokenContext, keyContext), 0u);
    }

    // The live members' names, sorted.
    std::vector<std::string> live() const
    {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < engine.memberCount(); ++i)
            if (!isDeadName(engine.member(i).name))
                names.push_back(engine.memberName(i));
        std::sort(names.begin(), names.end());
        return names;
    }

    // A member's bytes as the controller extracts them, or "<missing>" / "<failed>".
    std::string content(const std::string& name)
    {
        const auto index = engine.findMember(name);
        if (!index)
            return "<missing>";
        // One folder serves all calls and is emptied each time, so a failed extraction cannot be
        // hidden by a file from the call before.
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        if (!controller.extractWithKey(*index, out))
            return "<failed>";
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        std::ifstream in(out / rel, std::ios::binary);
        return zxp::testing::readRest(in);
    }

    // An unkeyed member with the given stored name and extra field.
    void addRaw(const std::string& storedName, const std::vector<std::uint8_t>& extra, const std::string& text = "x")
    {
        MemberHeader h;
        h.name = storedName;
        h.extra = extra;
        // The low byte is the DOS archive attribute, and the upper 16 bits hold the Unix mode:
        // 0100644 is a regular file with rw-r--r--. Together they make 0x81A40020.
        h.externalAttributes = 0x20 | (0100644u << 16);
        ASSERT_TRUE(engine.beginMember(h, 0));
        ASSERT_TRUE(engine.writeMember(text.data(), static_cast<std::uint32_t>(text.size())));
        ASSERT_TRUE(engine.endMember(false));
    }

    // An archive with a key reference written by hand, for keys this token does not hold.
    fs::path archiveFor(const std::string& name, std::uint32_t refSerial, std::uint16_t refId,
                        const std::vector<std::vector<std::uint8_t>>& extras = {})
    {
        const fs::path path = dir / name;
        // This uses the fixture's own engine and goes past the controller. The archive is closed
        // again before the path is returned, so a test can open it through the controller like any
        // other file.
        engine.open(path, OpenMode::Create);
        EXPECT_TRUE(WriteArchiveKeyRef(engine, refSerial, refId, "Other key", nullptr));
        int n = 0;
        // Each record becomes the extra field of a member of its own, named transfer0, transfer1
        // and so on in the order given.
        for (const auto& extra : extras)
            addRaw("transfer" + std::to_string(n++), extra);
        engine.close(CloseMode::Normal);
        return path;
    }
};

inline std::string textOf(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Starts from a zeroed record, so fields not set here stay 0. The bytes returned can be passed as
// an extra field to addRaw() or archiveFor().
inline std::vector<std::uint8_t> updateRecord(std::uint32_t target, std::uint32_t keySerial, std::uint16_t keyId)
{
    ZpkMemberKeyInfo r{};
    r.recordSize = kUpdateRecordSize;
    r.kind = kind::KeyUpdate;
    r.flags = 1;
    r.update.keySerial = keySerial;
    r.update.keyId = keyId;
    r.update.targetSerial = target;
    return makeTransferMemberRecord(r);
}

} // namespace controller_rig

using namespace controller_rig;
