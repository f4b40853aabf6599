/*
 * Keeps the logged-in token, the open archive and its key or password in step. Opening goes
 * through openFile, afterOpen and the reading of the key reference, then through a password check
 * or checkKeyAfterOpen; a step that fails after openFile ends in closeArchive, which wipes the key
 * and resets the archive's flags. Creating picks the key first, makes the file, then stores the
 * key reference in it. An existing archive with a key reference opens only while m_tokenValid is
 * set, so onTokenEvent must have seen a login before openArchive runs. Token events can later
 * close the archive or make its key usable, and fullRefresh reopens the file without touching the
 * key.
 */
#include "archive/operations/ArchiveController.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/PackTexts.h"

#include "archive/engine/KeyRecords.h"
#include "archive/engine/Reports.h"
#include "archive/engine/SafeExtract.h"
#include "archive/engine/TokenCipher.h"
#include "archive/engine/Wildcard.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/FileProbes.h"
#include "archive/operations/Members.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace zxp::archive::ops {

namespace {

using detail::closeAfterFailure;
using detail::KeyContextLease;
using detail::LogoutBlock;

constexpr const char* kPasswordName = "Password";
constexpr const char* kNotLoggedIn = "This archive can not be opened because you are not logged in to Zentrox+.\n";

// "name (SSSSSSSSIIII)": how messages name a key.
std::string keyText(const std::string& name, std::uint32_t serial, std::uint16_t id)
{
    // Eight hex digits, four more and the terminator need 13 of the 16 bytes. Serial 0x1A2B with
    // id 7 gives "00001A2B0007".
    char code[16];
    std::snprintf(code, sizeof code, "%08X%04X", serial, static_cast<unsigned>(id));
    return name + " (" + code + ")";
}

// A file nobody may write to opens read-only; the owner's write bit alone decides, as root may
// write to anything.
bool fileIsReadOnly(const std::filesystem::path& path)
{
    struct stat st
    {};
    // The mask 0222 covers the write bits of owner, group and others, so mode 0444 is read-only
    // and 0464 is not. When stat fails the answer is false, and the open that follows reports the
    // problem.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

} // namespace

ArchiveController::ArchiveController(ArchiveEngine& engine, ArchivePrompts& prompts, TransferHooks* hooks)
    : m_engine(engine), m_prompts(prompts), m_hooks(hooks)
{}

ArchiveController::~ArchiveController()
{
    // The engine is held by reference and must outlive the controller. closeEngine catches
    // standard exceptions from the close, which matters here because an exception leaving a
    // destructor ends the process.
    closeEngine();
}

ArchiveController::BusyScope::BusyScope(ArchiveController& controller, const std::string& working)
    : m_controller(controller), m_working(!working.empty())
{
    // The depth goes up before the front end is called, so busy() is already true if showing a
    // window lets events run.
    ++m_controller.m_busyDepth;
    m_controller.m_prompts.enableMainWindow(false);
    if (m_working)
        m_controller.m_prompts.showWorking(working);
}

ArchiveController::BusyScope::~BusyScope()
{
    // The constructor's steps are undone in reverse. m_working limits this to a scope that opened
    // a working window itself, so a nested scope without a text leaves the outer one's window
    // alone.
    if (m_working)
        m_controller.m_prompts.closeWorking();
    m_controller.m_prompts.enableMainWindow(true);
    // Lowered last, so busy() still holds while the front end closes and enables its windows.
    --m_controller.m_busyDepth;
}

void ArchiveController::onTokenEvent(std::uint32_t serial, int event)
{
    if (event == kTokenLoggedOut) {
        m_tokenSerial = 0;
        m_tokenValid = false;
        m_tokenInfo.fill(0);
        // This takes password archives too: unlike a login, a logout leaves no archive open,
        // whatever protects it.
        if (isOpen())
            closeArchive();
        return;
    }
    if (event != kTokenLoggedIn)
        return;
    m_tokenSerial = serial;
    std::uint64_t context = 0;
    if (Internal_Zxp_GetContextForSerial(serial, &context) != 0)
        return;
    // Validity needs both the context and the token information; openArchive later tests this
    // flag, not the serial alone.
    m_tokenValid = ZXPCOMM_TOKEN_GetTokenInfoEx(context, m_tokenInfo.data()) == 0;
    if (!m_tokenValid || !isOpen())
        return;
    // A password is no key of any token: a login leaves a password archive usable.
    if (m_password || keySlotOf(m_keySerial, m_keyId) >= 0) {
        m_withoutKey = false;
        m_prompts.refreshView();
    } else {
        // The new token lacks this archive's key, so the archive opened under the earlier state
        // does not stay open.
        closeArchive();
    }
}

bool ArchiveController::ensureLoggedIn(bool showMessages)
{
    // Cleared first, so that every failing path leaves 0, which keyNameOf reads as nobody logged
    // in. The front end is asked afresh on each call; m_tokenValid is not changed here, as it
    // belongs to onTokenEvent.
    m_tokenSerial = 0;
    std::uint32_t serial = 0;
    bool loggedIn = false;
    if (m_prompts.loggedInToken(serial, loggedIn) != 0) {
        if (showMessages)
            m_prompts.message("Unable to get logged in Key-File", MessageIcon::None);
        return false;
    }
    if (loggedIn && serial != 0) {
        m_tokenSerial = serial;
        return true;
    }
    if (showMessages)
        m_prompts.message("You are not currently logged in", MessageIcon::None);
    return false;
}

int ArchiveController::keySlotOf(std::uint32_t keySerial, std::uint16_t keyId)
{
    // ensureLoggedIn also renews m_tokenSerial, so the slot is looked up in the token present now
    // and not in the one of the last event. Serial 0 names no token key, and a password archive
    // has none to find.
    if (!ensureLoggedIn(false) || keySerial == 0 || m_password)
        return -1;
    std::uint8_t slot = 0;
    if (Zxp_GetEncryptionKeyInformationA(m_tokenSerial, keySerial, keyId, &slot, nullptr, 0, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr) != 0 ||
        slot == 0)
        return -1;
    // The token counts slots from 1 and 0 means not found, so slot 3 answers 2 and slot 1 answers
    // 0. Callers must therefore test for >= 0, not for a nonzero value.
    return slot - 1;
}

std::string ArchiveController::keyNameOf(std::uint32_t keySerial, std::uint16_t keyId)
{
    // Room for 16 characters and a terminator; the last byte is set again after the call so that a
    // full-length name still ends. The lookup uses the serial last stored and does not ask the
    // front end as keySlotOf does.
    char name[17] = {};
    if (m_tokenSerial == 0 ||
        Zxp_GetEncryptionKeyInformationA(m_tokenSerial, keySerial, keyId, nullptr, name, sizeof name, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        return {};
    name[16] = '\0';
    return name;
}

std::optional<ArchiveController::Pick> ArchiveController::pickKey()
{
    if (!ensureLoggedIn(true))
        return std::nullopt;
    KeyChoice choice;
    if (m_prompts.pickKey(m_tokenSerial, choice) != 0)
        return std::nullopt;
    Pick pick;
    if (choice.keyChosen) {
        pick.keySerial = choice.keySerial;
        pick.keyId = choice.keyId;
        char name[17] = {};
        // The range is tested before the cast, since slot 257 would otherwise become 1 and fetch
        // another key's name. A slot out of range leaves the name empty, but the chosen serial and
        // id are still returned.
        if (choice.slot >= 1 && choice.slot <= 0xFF)
            Zxp_GetEncryptionKeyInformationForSlotA(m_tokenSerial, static_cast<std::uint8_t>(choice.slot), name,
                                                    sizeof name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
        name[16] = '\0';
        pick.name = name;
    } else {
        pick.password = true;
        pick.name = kPasswordName;
        pick.hash = choice.passwordDigest.clone();
        // setKey copies exactly 20 bytes without looking at the size, so a digest of another
        // length must be turned away here.
        if (pick.hash.size() != 20)
            return std::nullopt;
    }
    return pick;
}

void ArchiveController::clearKey()
{
    m_keySerial = 0;
    m_keyId = 0;
    m_keyName.clear();
    // The digest is overwritten in place and the buffer kept, because setKey and openArchive copy
    // the next digest into it.
    secureWipe(m_hash.data(), m_hash.size());
    m_keyChosen = false;
    m_password = false;
}

// Changes the state in memory only; writeKeyRef stores it in the archive and must follow for a new
// one.
void ArchiveController::setKey(const Pick& pick)
{
    m_keySerial = pick.keySerial;
    m_keyId = pick.keyId;
    m_keyName = pick.name;
    // Wiped even when a token key follows, so no digest of an earlier password stays behind.
    secureWipe(m_hash.data(), m_hash.size());
    if (pick.password)
        std::memcpy(m_hash.data(), pick.hash.data(), 20);
    m_password = pick.password;
    m_keyChosen = true;
}

bool ArchiveController::writeKeyRef()
{
    try {
        // The digest pointer is what tells the two kinds apart: null for a token key, the 20 bytes
        // for a password. An engine exception becomes false, and the callers then close the
        // archive.
        return WriteArchiveKeyRef(m_engine, m_keySerial, m_keyId, m_keyName, m_password ? m_hash.data() : nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

void ArchiveController::closeEngine()
{
    try {
        // After a failed write the mode that writes the directory regardless is used. This also
        // runs with nothing open, because openArchive and the destructor do not test for that
        // first.
        m_engine.close(m_damaged ? CloseMode::AfterExceptionWriteDirectory : CloseMode::Normal);
    } catch (const std::exception&) {
        closeAfterFailure(m_engine);
    }
    // Cleared whether or not the close succeeded, so one archive's damage does not choose the
    // close mode of the next.
    m_damaged = false;
}

void ArchiveController::closeArchive()
{
    // The plaintext copies opened from this archive go with it.
    m_viewerCopies.removeAll();
    closeEngine();
    // The key name is emptied here, so a message that names the key must be built before
    // closeArchive is called. The token fields stay, because the login outlasts the archive.
    clearKey();
    m_readOnly = false;
    m_fallback = false;
    m_withoutKey = false;
    m_path.clear();
}

// Sets m_readOnly on success alone and leaves the engine closed on failure. A read-write request
// may still end read-only, so callers must look at m_readOnly afterwards and not at what they
// asked for.
bool ArchiveController::openFile(const std::filesystem::path& path, bool readOnly)
{
    m_fallback = false;
    try {
        m_engine.open(path, readOnly ? OpenMode::ReadOnly : OpenMode::ReadWrite);
        m_readOnly = readOnly;
        return true;
    } catch (const ZipException& e) {
        closeAfterFailure(m_engine);
        if (e.cause() == cause::NotZx)
            m_prompts.message(readOnly ? "Unable to open archive, someone else may be modifying it.\nTry again later"
                                       : "Archive has not been saved correctly and is corrupt.",
                              MessageIcon::None);
        else
            m_prompts.message(std::to_string(e.cause()) + " : " + zipErrorText(e.cause()), MessageIcon::None);
        return false;
    } catch (const FileException& e) {
        closeAfterFailure(m_engine);
        if (readOnly) {
            m_prompts.message("The Archive " + path.string() + " could not be opened.\nDoes it exist?",
                              MessageIcon::Error);
            return false;
        }
        // The file could not be opened for writing, perhaps because another program holds it, so
        // reading is tried. m_fallback marks this case apart from a read-only state that was asked
        // for, and it alone lets fullRefresh try for writing again. Archive format errors take the
        // branch above and get no second try.
        try {
            m_engine.open(path, OpenMode::ReadOnly);
            m_readOnly = true;
            m_fallback = true;
            return true;
        } catch (const std::exception&) {
            closeAfterFailure(m_engine);
            // The text describes the first failure, the one for writing, not that of the read-only
            // retry.
            if (const auto text = operationalErrorText(e, false, ErrorContext::Opening))
                m_prompts.message(*text, MessageIcon::Error);
            return false;
        }
    } catch (const std::exception&) {
        closeAfterFailure(m_engine);
        m_prompts.message("An error occurred", MessageIcon::Error);
        return false;
    }
}

bool ArchiveController::afterOpen()
{
    try {
        m_engine.setAutoFlush(true);
        m_engine.enableFastFind(true);
        // A read-only archive takes no writes, so it is not flushed. The method itself closes
        // nothing on failure; its callers do.
        if (!m_readOnly)
            m_engine.flush();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ArchiveController::openArchive(const std::filesystem::path& path, bool readOnlyRequested)
{
    closeArchive();
    // Any one of the four reasons is enough. Since openFile is then asked for read-only from the
    // start, m_fallback stays false and no refresh timer will try to make the archive writable.
    const bool readOnly = readOnlyRequested || fileIsReadOnly(path) || isFolderReadOnly(path) || m_noModify;
    if (!openFile(path, readOnly))
        return false;
    m_path = path;
    if (!afterOpen()) {
        closeArchive();
        return false;
    }
    ArchiveKeyRef ref;
    const std::uint32_t refStatus = ReadArchiveKeyRef(m_engine, ref);
    if (refStatus == kKeyRefNone) {
        // Without a key reference nothing tells which key the members belong to, so only an
        // archive with no members may go on.
        if (m_engine.memberCount() != 0) {
            closeArchive();
            m_prompts.message("This archive is either a different format or incomplete.\nIt can not be opened.",
                              MessageIcon::None);
            return false;
        }
        // An empty archive made elsewhere takes its key now; a read-only one cannot keep it.
        auto pick = m_readOnly ? std::nullopt : pickKey();
        if (!pick) {
            closeArchive();
            m_prompts.message("You must select a key before using this archive.", MessageIcon::None);
            return false;
        }
        setKey(*pick);
        if (!writeKeyRef()) {
            closeArchive();
            return false;
        }
        return true;
    }
    if (refStatus != 0) {
        closeArchive();
        return false;
    }
    // Stored before any check, because the messages below and checkKeyAfterOpen read the key from
    // these fields. Each failing path clears them again through closeArchive.
    m_keySerial = ref.keySerial;
    m_keyId = ref.keyId;
    m_keyName = ref.nameKnown ? std::string(ref.keyName) : packText(txt::UnnamedOldKey);
    // Password archives need a valid login as well; only the wording of the message differs.
    if (!m_tokenValid) {
        const std::string text = ref.isPassword() ? std::string(kNotLoggedIn) + "Please log in and try again."
                                                  : std::string(kNotLoggedIn) +
                                                        "To use this archive, please log in and ensure key " +
                                                        keyText(m_keyName, m_keySerial, m_keyId) + " is available.";
        closeArchive();
        m_prompts.message(text, MessageIcon::Information);
        return false;
    }
    if (ref.isPassword()) {
        m_password = true;
        m_keyChosen = true;
        m_keyName.clear();
        SecureBuffer hash(20);
        // The order of the tests matters: a cancelled dialog or a digest of the wrong size stops
        // before passwordMatches is given the bytes. The digest reaches m_hash only after it has
        // matched.
        const bool right = m_prompts.enterPassword("Please enter the password for this archive", hash) == 0 &&
                           hash.size() == 20 && passwordMatches(ref, hash.data(), PassphraseCrypt);
        if (!right) {
            closeArchive();
            m_prompts.message("The password you provided for this archive is incorrect.\nPlease ensure you entered it "
                              "correctly and that the Caps Lock key is in the correct state.",
                              MessageIcon::Information);
            return false;
        }
        std::memcpy(m_hash.data(), hash.data(), 20);
        m_keyName = kPasswordName;
        return true;
    }
    m_keyChosen = true;
    m_password = false;
    // checkKeyAfterOpen has already closed the archive and told the user when it answers false.
    if (!checkKeyAfterOpen())
        return false;
    // A true answer above can also mean open without the key, so the slot is asked for again. In
    // that case the upgrade waits for unlockIfKeyArrived.
    if (keySlotOf(m_keySerial, m_keyId) >= 0)
        upgradeOldUpdates();
    return true;
}

// True means the archive stays open, not that its key is there: m_withoutKey tells the two apart.
// False means it has been closed and a message shown.
bool ArchiveController::checkKeyAfterOpen()
{
    if (keySlotOf(m_keySerial, m_keyId) >= 0)
        return true;
    // Key updates stored in the archive: one for exactly this key and this token, any for this
    // token, and how many in all.
    std::optional<std::size_t> forThisKey;
    bool forToken = false;
    std::size_t updates = 0;
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i) {
        // With token 5 and key K, the members (token 5, other key), (token 9, K) and (token 5, K)
        // give updates 3, forToken true and forThisKey 2. The first exact match is kept when there
        // are several.
        const auto record = readMemberRecord(m_engine.member(i).extra);
        if (!record || record->kind != kind::KeyUpdate)
            continue;
        ++updates;
        if (record->update.targetSerial != m_tokenSerial)
            continue;
        forToken = true;
        if (record->update.keySerial == m_keySerial && record->update.keyId == m_keyId && !forThisKey)
            forThisKey = i;
    }
    if (!forThisKey && !forToken) {
        // Built before closeArchive, which empties the key name. The second sentence appears only
        // when updates exist but all of them are for other tokens.
        const std::string text = "This archive was created using an encryption key you do not possess " +
                                 keyText(m_keyName, m_keySerial, m_keyId) +
                                 (updates != 0 ? "\nAnd there are no updates for your current Key-File." : "");
        // Where key transfers can be stored, the archive stays open with its transfers only, so
        // that the user can leave a key request for a holder of the key to answer.
        if (m_hooks != nullptr && !m_readOnly) {
            m_prompts.message(text, MessageIcon::Information);
            m_withoutKey = true;
            return true;
        }
        closeArchive();
        m_prompts.message(text, MessageIcon::Information);
        return false;
    }
    if (m_settings.prompt != 0 &&
        m_prompts.askYesNo("This archive requires encryption key " + keyText(m_keyName, m_keySerial, m_keyId) +
                           ".\nThere is an update for you, would you like to use it?")) {
        // Applying needs an update for exactly this key and a hooks object; without either,
        // nothing is applied and the archive closes. The slot is looked up again afterwards, so
        // the token itself must show the key before the archive counts as usable.
        const bool applied = forThisKey && m_hooks != nullptr && m_hooks->applyUpdate(m_engine, *forThisKey);
        if (!applied || keySlotOf(m_keySerial, m_keyId) < 0) {
            closeArchive();
            m_prompts.message("This archive can not be opened until you possess the correct key.",
                              MessageIcon::Information);
            return false;
        }
        return true;
    }
    // Reached when the Prompt setting is 0 or the user says no. The archive stays open, and
    // openOrCreateForAdd will refuse to add to it.
    m_withoutKey = true;
    return true;
}

bool ArchiveController::unlockIfKeyArrived()
{
    // m_withoutKey is tested before keySlotOf, so an archive already usable costs no token query.
    if (!isOpen() || !m_withoutKey || keySlotOf(m_keySerial, m_keyId) < 0)
        return false;
    m_withoutKey = false;
    // Opening skipped this step because the key was absent; it runs before the views are rebuilt
    // so that they show the upgraded members.
    upgradeOldUpdates();
    m_prompts.refreshView();
    return true;
}

// Leaves an archive with no key reference. The caller must follow with setKey, writeKeyRef and
// afterOpen, and close the archive if one of them fails.
bool ArchiveController::createArchiveFile(const std::filesystem::path& path)
{
    if (isOpen())
        closeArchive();
    try {
        m_engine.open(path, OpenMode::Create);
    } catch (const ZipException& e) {
        closeAfterFailure(m_engine);
        m_prompts.message(zipErrorText(e.cause()), MessageIcon::None);
        return false;
    } catch (const FileException& e) {
        closeAfterFailure(m_engine);
        if (const auto text = operationalErrorText(e, false, ErrorContext::Opening))
            m_prompts.message(*text, MessageIcon::Error);
        return false;
    } catch (const std::exception&) {
        return false;
    }
    m_path = path;
    m_readOnly = false;
    m_fallback = false;
    return true;
}

bool ArchiveController::newArchive(const std::string& initialName)
{
    if (m_noModify) {
        m_prompts.message(packText(txt::NoModifyPolicy), MessageIcon::None);
        return false;
    }
    // The key is chosen before the file is made, so cancelling the chooser leaves no archive
    // without a key on disk.
    auto pick = pickKey();
    if (!pick)
        return false;
    const auto path = m_prompts.saveFile(packText(txt::CreateNewArchive), initialName);
    if (!path || path->empty() || !createArchiveFile(*path))
        return false;
    // Must come after createArchiveFile, which closes an archive still open and with that clears
    // the key fields.
    setKey(*pick);
    if (!writeKeyRef() || !afterOpen()) {
        closeArchive();
        return false;
    }
    return true;
}

bool ArchiveController::openOrCreateForAdd(const std::optional<std::filesystem::path>& given, bool mustCreate)
{
    std::filesystem::path path;
    if (given) {
        path = *given;
    } else {
        const auto chosen = m_prompts.saveFile(packText(txt::AddToArchive), packText(txt::NewArchive));
        if (!chosen || chosen->empty())
            return false;
        path = *chosen;
    }
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A folder cannot be an archive; it is turned down without a message, before a key is asked
    // for.
    if (std::filesystem::is_directory(status))
        return false;
    if (mustCreate || !std::filesystem::exists(status)) {
        if (m_noModify) {
            m_prompts.message(packText(txt::NoModifyPolicy), MessageIcon::None);
            return false;
        }
        auto pick = pickKey();
        if (!pick || !createArchiveFile(path))
            return false;
        setKey(*pick);
        if (!writeKeyRef() || !afterOpen()) {
            closeArchive();
            return false;
        }
    } else if (!openArchive(path, false)) {
        return false;
    }
    // openArchive also answers true for a read-only archive and for one open without its key.
    // Neither can take new members, so both are closed here.
    if (!isOpen() || m_readOnly || m_withoutKey) {
        closeArchive();
        return false;
    }
    return true;
}

void ArchiveController::fullRefresh()
{
    if (!isOpen())
        return;
    const auto path = m_path;
    const bool readOnly = m_readOnly;
    const bool fallback = m_fallback;
    // closeEngine and not closeArchive: the key, the password digest and m_withoutKey survive, so
    // the user is not asked again.
    closeEngine();
    // An archive that is read-only only because another program held it is tried for writing
    // first: once that holder is gone, it becomes writable.
    if (fallback && !m_noModify) {
        // The engine is opened directly, since openFile would show a message on each failed
        // attempt and this may run from a timer. A failure just falls through to the reopening
        // below.
        try {
            m_engine.open(path, OpenMode::ReadWrite);
            m_engine.setAutoFlush(true);
            m_engine.enableFastFind(true);
            m_readOnly = false;
            m_fallback = false;
            m_prompts.refreshView();
            return;
        } catch (const std::exception&) {
            closeAfterFailure(m_engine);
        }
    }
    try {
        // After a failed try for writing, readOnly is still true here, so the archive returns to
        // its fallback state and the next refresh can try again.
        m_engine.open(path, readOnly ? OpenMode::ReadOnly : OpenMode::ReadWrite);
        m_engine.setAutoFlush(true);
        m_engine.enableFastFind(true);
        m_fallback = fallback;
        m_prompts.refreshView();
    } catch (const std::exception&) {
        closeAfterFailure(m_engine);
        m_prompts.message("Due to an error, this archive has been closed.", MessageIcon::None);
        // The engine is already closed at this point; this clears the key, the path and the flags
        // that were kept for the reopening.
        closeArchive();
    }
}

std::optional<std::uint32_t> ArchiveController::refreshIntervalMs() const
{
    if (!isOpen() || !m_fallback || m_settings.refresh == 0)
        return std::nullopt;
    // The period counts minutes, so 5 from usablePeriod gives 300000 milliseconds.
    return std::uint32_t{usablePeriod(m_settings.period)} * 60000u;
}

} // namespace zxp::archive::ops
