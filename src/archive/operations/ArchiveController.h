#pragma once
// The archive window's state and commands without the window: the logged-in token, the open
// archive's key or password, the damaged flag and the read-only state, and opening, creating and
// closing archives with their key checks. Every question and message goes through ArchivePrompts,
// so the window, the batch verbs and the tests drive the same code.
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/SafeExtract.h"
#include "archive/operations/FileProbes.h"
#include "archive/operations/Settings.h"
#include "archive/operations/Signals.h"
#include "archive/operations/ViewerCopies.h"
#include "platform/SecureBuffer.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::archive::ops {

enum class MessageIcon
{
    None,
    Information,
    Error,
    Question,
    Warning,
};

// How the replace question ended; closing it answers Closed.
enum class ReplaceAnswer
{
    Yes,
    No,
    YesToAll,
    NoToAll,
    Closed,
};

// What the add dialog answered: the files chosen, or a folder with a name pattern when it was left
// through its wildcard button.
struct AddChoice
{
    std::vector<std::filesystem::path> files;
    bool wildcard = false;
    std::filesystem::path folder;
    std::string pattern = "*.*";
    bool subfolders = false;
};

// What the key and password chooser answered.
struct KeyChoice
{
    bool keyChosen = false; // false: the password was chosen
    std::int32_t slot = 0;  // the chosen key's slot as the token numbers them, from 1
    std::uint32_t keySerial = 0;
    std::uint16_t keyId = 0;
    SecureBuffer passwordDigest{20};
};

// The front end as the controller sees it: messages and questions, the password and key dialogs,
// the save dialog, and the front-end services that go with them (the logged-in token and the
// logout block). Statuses are the front end's: 0 for success, anything else for a failure or a
// cancel.
class ArchivePrompts
{
public:
    virtual ~ArchivePrompts() = default;
    virtual void message(const std::string& text, MessageIcon icon) = 0;
    virtual bool askYesNo(const std::string& text) = 0;
    // Asks for a password and answers its 20-byte digest.
    virtual std::uint32_t enterPassword(const std::string& prompt, SecureBuffer& digest) = 0;
    virtual std::uint32_t pickKey(std::uint32_t tokenSerial, KeyChoice& choice) = 0;
    // A file to create; `initialName` is the name proposed, or a path whose folder the dialog opens
    // in; nullopt when cancelled.
    virtual std::optional<std::filesystem::path> saveFile(const std::string& title, const std::string& initialName) = 0;
    virtual std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) = 0;
    virtual std::uint32_t acquireLogoutBlock() = 0;
    virtual std::uint32_t releaseLogoutBlock() = 0;
    // The open archive changed its members or its key became usable: the views are to be rebuilt.
    virtual void refreshView() {}
    // "File %s already exists in the archive.\nWould you like to replace it?" with its four answers.
    virtual ReplaceAnswer askReplace(const std::string& text) = 0;
    // The add dialog; nullopt when cancelled.
    virtual std::optional<AddChoice> chooseFilesToAdd() = 0;
    // Runs on the user-interface thread while a worker works, until `done` is set: a window keeps
    // its events turning (polling with waitFor) and shows the progress window, whose Cancel calls
    // ArchiveController::abortOperation. Meanwhile the worker may call message, askYesNo and
    // askReplace from its own thread; a window hands those to its user-interface thread and waits for the answer.
    virtual void waitForWorker(OperationSignal& done) { done.wait(); }
    // A file to open with the filter ("Zentrox+ Request Files (*.zxr)|*.zxr||"); nullopt when
    // cancelled.
    virtual std::optional<std::filesystem::path> chooseFileToOpen(const std::string& filter)
    {
        (void)filter;
        return std::nullopt;
    }
    // A folder to extract into, with the browser's caption; nullopt when cancelled, an empty path
    // when the browser gave none.
    virtual std::optional<std::filesystem::path> chooseFolder(const std::string& caption) = 0;
    // Shows `folder` (archive form) in the tree: a folder row was opened.
    virtual void showFolder(const std::string& folder) { (void)folder; }
    // Opens a read-only copy with the program the desktop associates with it; true when started.
    virtual bool openDocument(const std::filesystem::path& copy);
    // The working window with its text ("Deleting Files...", "Compacting Archive"), and its end.
    virtual void showWorking(const std::string& text) { (void)text; }
    virtual void closeWorking() {}
    // The working window's count bar: `done` of `total`, from the worker thread.
    virtual void workingProgress(std::size_t done, std::size_t total)
    {
        (void)done;
        (void)total;
    }
    // The main window takes no input (false) until it is enabled again (true); calls nest. The boxes
    // and the working window shown meanwhile still take theirs.
    virtual void enableMainWindow(bool enable) { (void)enable; }
    // "Adding File %u of %u", from the worker thread.
    virtual void addProgress(std::size_t file, std::size_t total)
    {
        (void)file;
        (void)total;
    }
    // The member being written and its bytes so far (total 0 until known), from the worker thread.
    virtual void addFileProgress(const std::string& name, std::uint64_t done, std::uint64_t total)
    {
        (void)name;
        (void)done;
        (void)total;
    }
};

// Applies a key update stored in the archive; the key-transfer operations fill it. Without it an
// update is never applied.
class TransferHooks
{
public:
    virtual ~TransferHooks() = default;
    // Applies member `index`, a key update, to the logged-in token; true when it was applied.
    virtual bool applyUpdate(ArchiveEngine& engine, std::size_t index) = 0;
    // Offered every ".zxr" or ".zxu" file an add meets, on the add worker's thread with the engine
    // to itself: true when it was taken as a key transfer, false to add it as an ordinary file.
    virtual bool importTransfer(ArchiveEngine& engine, const std::filesystem::path& source)
    {
        (void)engine;
        (void)source;
        return false;
    }
};

// The files and folders one add collects, with what it will write beyond their data.
struct AddList
{
    std::vector<std::filesystem::path> paths;
    std::uint64_t estimate = 0;
    bool archiveSkipped = false; // an archive was met, and no archive may hold another
};

// A row of the key-transfers list: a key request (named by the requester's token serial) or a key
// update (named by its target token, key serial and key identifier), with the name it shows.
struct TransferRow
{
    bool request = false;
    std::string name; // the requester's name or the key's name
    std::uint32_t target = 0;
    std::uint32_t keySerial = 0; // a request: the requester's token serial
    std::uint16_t keyId = 0;
};
// The member a transfer row stands for.
std::string transferMemberName(const TransferRow& row);

inline constexpr std::uint16_t kPasswordSlot = 0xFFFF;
inline constexpr int kTokenLoggedIn = 3, kTokenLoggedOut = 4;

class ArchiveController
{
public:
    ArchiveController(ArchiveEngine& engine, ArchivePrompts& prompts, TransferHooks* hooks = nullptr);
    ~ArchiveController();
    ArchiveController(const ArchiveController&) = delete;
    ArchiveController& operator=(const ArchiveController&) = delete;

    // Administrator policy: every archive read-only, none created.
    void setNoModify(bool on) { m_noModify = on; }
    // The key-transfer operations; without them no update is applied and no transfer file taken.
    void setTransferHooks(TransferHooks* hooks) { m_hooks = hooks; }
    ArchivePrompts& prompts() { return m_prompts; }
    void setSettings(const ArchiveSettings& settings) { m_settings = settings; }
    const ArchiveSettings& settings() const { return m_settings; }

    void onTokenEvent(std::uint32_t serial, int event);
    bool ensureLoggedIn(bool showMessages);
    // The key's zero-based slot in the logged-in token, or -1 (also for a password archive).
    int keySlotOf(std::uint32_t keySerial, std::uint16_t keyId);
    std::string keyNameOf(std::uint32_t keySerial, std::uint16_t keyId);
    // The chosen key or password with its name ("Password" for a password) and, for a password,
    // its digest; nullopt when nobody is logged in or the choice was cancelled.
    struct Pick
    {
        bool password = false;
        std::uint32_t keySerial = 0;
        std::uint16_t keyId = 0;
        std::string name;
        SecureBuffer hash;
    };
    std::optional<Pick> pickKey();

    bool openArchive(const std::filesystem::path& path, bool readOnlyRequested);
    // Asks for a key and a file and creates an empty archive under it.
    bool newArchive(const std::string& initialName = "New Archive");
    bool createArchiveFile(const std::filesystem::path& path);
    // The archive an add goes to: `path`, or without one the file the "Add to Archive" save dialog
    // names; it is created (with a key chosen now) when `mustCreate` or when nothing is there, else
    // opened. True when it is open and writable; an archive that opens only read-only is closed.
    bool openOrCreateForAdd(const std::optional<std::filesystem::path>& path, bool mustCreate);
    void closeArchive();
    // Closes and opens the same file again in the same read-only state; an archive read-only by
    // fallback is opened for writing when that is possible again (the refresh timer's work).
    void fullRefresh();

    // A file already standing where a member is extracted: the Exists setting decides (0 replace,
    // 1 the replace question, anything else keep it), each question for one file or, answered for
    // all, for the rest of that extraction. With `on` (batch runs, where nobody is asked) the
    // existing file always stays and the member is written under a numbered name beside it.
    void setNumberExistingFiles(bool on) { m_numberExisting = on; }

    // Every extraction below passes over a file member that carries no key of the open archive
    // (no key record, or one naming no key in an archive of a token key): such members are named
    // in one warning at the end of the command and make it false.

    // Extracts member `index` below `destination` with its full path under the member's key:
    // key transfers are passed over (true), names that would leave the destination are refused.
    bool extractWithKey(std::size_t index, const std::filesystem::path& destination);
    // Every live member with its full path, under the logout block; the first failure stops with
    // "Error extracting archive content.". `written` gets the members actually written.
    bool extractAll(const std::filesystem::path& destination, std::vector<std::size_t>* written = nullptr);
    // Extracts every live member, then makes dead exactly the members that were written: after a
    // failure those before it, and never a key transfer, which extraction passes over.
    bool moveAll(const std::filesystem::path& destination);
    // Every live member under `folder` (archive form), written below `destination` as the folder
    // itself with what it holds; false when nothing is under it or an extraction fails.
    bool extractFolder(const std::string& folder, const std::filesystem::path& destination);

    // ---- Adding ----
    // True for a ".zpk" file beginning with the archive's local-header signature.
    static bool isArchiveFile(const std::filesystem::path& path);
    // Adds `path` to the list: a file, or a folder with its entries matching `pattern` ("*.*" and
    // "*" take every name) and, with `subfolders`, everything below. The archive itself and
    // "zxkpdir.info" are passed over, archives too (noted in the list). False when the path cannot be
    // reached or nobody is logged in.
    bool collectFiles(const std::filesystem::path& path, AddList& list, const std::string& pattern, bool subfolders,
                      bool checkPath);
    // The add command: a new archive first when none is open, then the add dialog. `shownFolder`
    // is the folder the window shows (archive form, "" for the root); members are named below it.
    bool addFilesCommand(const std::string& shownFolder);
    // Files dropped on the views (with the folder shown) or named on the command line (nullopt:
    // named from their common folder).
    bool addPathList(const std::vector<std::filesystem::path>& paths, const std::optional<std::string>& shownFolder);
    // Adds the list on a worker under the archive's key. True when every path was added or
    // deliberately passed over; files that could not be read are listed at the end and make it
    // false, with every other file added. Before anything is written, a list that would take the
    // archive over 65,535 members or beyond the free space is refused.
    bool addFiles(const AddList& list, const std::optional<std::string>& shownFolder);
    // The progress window's Cancel: the running add stops after the file it is at; what was added
    // before stays.
    void abortOperation() { m_abort.set(); }
    // The files the last add could not read.
    const std::vector<std::filesystem::path>& notAdded() const { return m_notAdded; }
    void setFreeSpaceProbe(FreeSpaceProbe probe) { m_freeSpace = std::move(probe); }

    // ---- Renaming and moving ----
    // A row of the member list: its name in the folder shown, and whether it is a folder.
    struct Row
    {
        std::string name;
        bool folder = false;
    };
    // True when a member `folder` + "\" + `name` (with a trailing "\" for a folder) exists.
    bool nameExists(const std::string& folder, const std::string& name, bool isFolder) const;
    // Gives member `index` a new name by copying its stored bytes out to a temporary archive in a
    // private folder, renaming the copy there and copying it back under the new name; only then
    // is the old member made dead. A failure at any step leaves the original member as it was and
    // removes the temporary archive. Engine and file failures raise.
    void renameViaCopy(std::size_t index, const std::string& newName);
    // The end of a list row's label editing in the folder `shown`.
    bool renameByLabel(const std::string& shown, const Row& row, const std::string& newName);
    // The answer kept for every later collision of one move: 1 replace, 2 keep in place.
    using MoveAnswer = std::optional<int>;
    // Moves the member `source` (a folder with its trailing "\", or a file) from `oldParent` to
    // `newParent`, as `newLeaf` when given. With `ask` a name already taken asks the replace
    // question (closing it keeps the existing member); without, the member whose new name is taken
    // stays where it is. Folders that lose their last member get their folder member back.
    bool moveMembers(const std::string& source, const std::string& oldParent, const std::string& newParent,
                     const std::optional<std::string>& newLeaf, bool ask, MoveAnswer* answer);
    // Rows of the folder `from` dropped on the folder `to`.
    bool moveRows(const std::string& from, const std::string& to, const std::vector<Row>& rows);
    // True when the drop would put a folder row into itself.
    static bool dropsOnItself(const std::string& from, const std::string& to, const std::vector<Row>& rows);
    // Makes the folder member `parent`\`name`\ when it is missing; true when it exists afterwards.
    bool createFolderMember(const std::string& parent, const std::string& name);
    // A test's look at each step of renameViaCopy; it may raise to stand for a failure there.
    enum class RenameStep
    {
        CopiedOut,
        RenamedInCopy,
        CopiedBack,
    };
    void setRenameProbe(std::function<void(RenameStep)> probe) { m_renameProbe = std::move(probe); }

    // Key updates in the old 89-byte form are stored again in the current form (an empty target
    // name) and the old members made dead; nothing for a read-only archive. Opening an archive
    // under its key runs it. Answers how many were upgraded.
    std::size_t upgradeOldUpdates();

    // ---- Commands on the list's selection (rows of the folder `shown`; none: everything) ----
    bool extractCommand(const std::string& shown, const std::vector<Row>& rows);
    // Extracts, then makes dead exactly the members that were written.
    bool moveCommand(const std::string& shown, const std::vector<Row>& rows);
    // The tree's Extract Folder.
    bool extractFolderCommand(const std::string& folder);
    // Every live member under folder member `index`, written below `destination` relative to
    // `below`; a folder holding nothing says "Folder is empty, nothing has been extracted" and
    // counts as done. `written` gets the members written, and the folder's own member with them
    // when everything was.
    bool extractFolderMember(std::size_t index, const std::filesystem::path& destination, const std::string& below,
                             std::vector<std::size_t>* written = nullptr);
    // Members dragged out of the list: the rows of the folder `shown` are extracted with their
    // checked names into a new folder of this process's private place (removed at close and exit).
    // Answers the paths written, one per row that was extracted whole; a row that failed is named
    // in a message and left out.
    std::vector<std::filesystem::path> extractForDrag(const std::string& shown, const std::vector<Row>& rows);
    // A list row opened: a folder row shows that folder, a file row is extracted as a read-only
    // copy into this process's private folder and opened with its associated program.
    bool openMemberWithViewer(const std::string& shown, const Row& row);

    // ---- Deleting and compacting ----
    // The list's Delete on rows of the folder `shown`, after its question: a file row's member
    // becomes dead, a folder row's folder with everything under it. Rows not found are reported.
    // Answers the positions in `rows` of the rows deleted, which the list drops.
    std::vector<std::size_t> deleteRows(const std::string& shown, const std::vector<Row>& rows);
    // The tree's delete of a folder node (after its own question): everything under `folder`
    // becomes dead. False when nothing was under it or the engine failed (reported).
    bool deleteFolderCommand(const std::string& folder);
    // The same for rows of the key-transfers list.
    std::vector<std::size_t> deleteTransferRows(const std::vector<TransferRow>& rows);
    // After its question, every member goes for good, key transfers too; the key reference stays.
    bool emptyArchiveCommand();
    // The tree's delete on its root node (after its own question): every member but the key
    // transfers goes for good.
    bool deleteAllFiles();
    // After its question, the dead members go for good on a worker, under the logout block, while
    // waitForWorker keeps the window turning. False when there was nothing to do, the question was
    // declined or the compaction failed (the archive is then as it was).
    bool compactCommand();

    // Called by every operation that caught a failure while the engine wrote: the next close then
    // writes the directory whatever happened.
    void markDamaged() { m_damaged = true; }
    bool damaged() const { return m_damaged; }

    bool isOpen() const { return m_engine.isOpen(); }
    // True while an operation holds the archive (a worker writing it, or a command whose boxes and
    // windows keep events turning): the main window is disabled meanwhile, and a window takes no
    // command, drop, edit or close until it is over.
    bool busy() const { return m_busyDepth > 0; }
    bool readOnly() const { return m_readOnly; }
    bool readOnlyByFallback() const { return m_fallback; }
    // Opened without its key (the user declined a stored update): only key transfers are usable.
    bool openWithoutKey() const { return m_withoutKey; }
    bool isKeySet() const { return m_keyChosen; }
    // An archive open without its key whose key is now in the token becomes fully usable; true
    // when that happened.
    bool unlockIfKeyArrived();
    bool isPasswordArchive() const { return m_password; }
    std::uint32_t keySerial() const { return m_keySerial; }
    std::uint16_t keyId() const { return m_keyId; }
    const std::string& keyName() const { return m_keyName; }
    std::uint32_t tokenSerial() const { return m_tokenSerial; }
    bool tokenValid() const { return m_tokenValid; }
    // The period of the refresh timer, running only for an archive read-only by fallback with the
    // Refresh setting on.
    std::optional<std::uint32_t> refreshIntervalMs() const;

    ArchiveEngine& engine() { return m_engine; }

private:
    enum class Extracted
    {
        Written,
        Skipped,     // a key transfer
        Kept,        // a file already there stays, as asked
        Unprotected, // a file member without a key of this archive: not written, named at the end
        Failed,
    };
    // One extraction command: the outermost scope forgets the replace answer given for all and the
    // folders made when it starts, and names the unprotected members passed over when it ends.
    class ExtractionScope
    {
    public:
        explicit ExtractionScope(ArchiveController& controller);
        ~ExtractionScope();
        ExtractionScope(const ExtractionScope&) = delete;
        ExtractionScope& operator=(const ExtractionScope&) = delete;

    private:
        ArchiveController& m_controller;
    };
    // One operation that holds the archive: the main window disabled and, with a text, the working
    // window shown, both undone when it ends; busy() meanwhile. Scopes nest.
    class BusyScope
    {
    public:
        BusyScope(ArchiveController& controller, const std::string& working);
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        ArchiveController& m_controller;
        bool m_working;
    };
    ExistingFile existingFileChoice(const std::filesystem::path& target);
    // With `viewer`, the member goes to a viewer copy instead, whose place `placed` gets.
    Extracted extractMember(std::size_t index, const std::filesystem::path& destination, const std::string& below,
                            ViewerCopies* viewer = nullptr, std::filesystem::path* placed = nullptr);
    bool upgradeUpdate(std::size_t index);
    // The delete commands' start: open, writable, something to delete and the question answered
    // yes; the working window is then shown.
    bool startDelete(bool anything, const char* question);
    // Runs one delete; a failure is reported with `label` and marks the archive damaged.
    bool deleteOrReport(const std::function<bool()>& remove, const std::string& label);
    // Removes the members for good on a worker under the working window's `text`; false on a
    // failure (reported), after which a closed engine closes the archive.
    bool removeOnWorker(const std::vector<std::size_t>& indexes, const std::string& text);
    bool extractSelection(const std::string& shown, const std::vector<Row>& rows,
                          const std::filesystem::path& destination, bool moving, std::vector<std::size_t>* written);
    std::optional<std::filesystem::path> askDestination(const std::string& caption);
    bool afterOpen();
    bool openFile(const std::filesystem::path& path, bool readOnly);
    bool checkKeyAfterOpen();
    void closeEngine();
    void clearKey();
    void setKey(const Pick& pick);
    bool writeKeyRef();
    bool runAdd(const std::vector<std::filesystem::path>& paths, std::uint64_t tokenContext, std::uint16_t slot,
                const std::optional<std::string>& shownFolder);
    bool addOneFile(const std::filesystem::path& path, const ZpkKeyContext& key,
                    const std::optional<std::string>& shownFolder);
    bool addEncryptedMember(const AddFileRequest& request, const ZpkKeyContext& key);

    ArchiveEngine& m_engine;
    ArchivePrompts& m_prompts;
    TransferHooks* m_hooks;
    ArchiveSettings m_settings;
    bool m_noModify = false;

    std::uint32_t m_tokenSerial = 0;
    bool m_tokenValid = false;
    std::array<std::uint8_t, 42> m_tokenInfo{};

    std::uint32_t m_keySerial = 0;
    std::uint16_t m_keyId = 0;
    std::string m_keyName;
    SecureBuffer m_hash{20};
    bool m_keyChosen = false;
    bool m_password = false;

    bool m_damaged = false;
    bool m_readOnly = false;
    bool m_fallback = false;
    bool m_withoutKey = false;
    std::filesystem::path m_path;

    // One add operation's state; the worker alone touches it while it runs.
    OperationSignal m_abort;
    std::optional<bool> m_replaceAll; // the answer given for every later duplicate
    std::vector<std::filesystem::path> m_notAdded;
    FreeSpaceProbe m_freeSpace = freeSpace;
    std::function<void(RenameStep)> m_renameProbe;
    ViewerCopies m_viewerCopies;

    int m_busyDepth = 0;
    // One extraction command's state.
    int m_extractDepth = 0;
    std::optional<bool> m_extractReplaceAll; // the replace question answered for all
    std::vector<std::string> m_unprotected;
    MadeFolders m_madeFolders; // only these take their folder members' modes and times
    bool m_numberExisting = false;
};

} // namespace zxp::archive::ops
