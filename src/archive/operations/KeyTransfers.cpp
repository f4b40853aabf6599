/*
 * Turns key requests and key updates into archive members. The commands prepare the archive
 * through startCommand, let the transfer library make or parse a record, and pass it to
 * addTransferRecord, which does the storing for all of them. Files met during an ordinary add
 * arrive by importTransfer, called through the controller's hooks, and end at the same place. The
 * object keeps references to the controller, its engine and its prompts, so the controller must
 * outlive it.
 */
#include "archive/operations/KeyTransfers.h"

#include "archive/engine/KeyRecords.h"
#include "archive/engine/Names.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"
#include "archive/operations/PackTexts.h"
#include "archive/operations/TransferLibrary.h"
#include "base/ByteOrder.h"
#include "base/scramble/ByteChain.h"
#include "clients/keytransfer/TransferRecord.h"
#include "clients/service/TokenRecords.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/SecureBuffer.h"

#include <cstdio>
#include <cstring>

namespace zxp::archive::ops {

namespace fs = std::filesystem;
namespace off = ktw::offset;
namespace keyinfo = service::tokenrecords::keyinfo;

namespace {

// A 16-byte name field as text, up to its first NUL.
std::string nameField(const std::uint8_t* field)
{
    // A name filling all 16 bytes has no NUL; find then returns the end of the field and the whole
    // width is taken.
    const auto* p = reinterpret_cast<const char*>(field);
    return {p, static_cast<std::size_t>(std::find(p, p + ktw::kNameBytes, '\0') - p)};
}

void putNameField(char (&field)[16], const std::string& text)
{
    // Clearing first leaves no old bytes behind a short name. Text of 16 bytes or more fills the
    // field without a NUL, which nameField can read back: of 20 characters the first 16 remain.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

std::uint32_t le32At(const TransferRecordBytes& r, std::size_t at)
{
    return loadLe32(r.data() + at);
}

} // namespace

KeyTransfers::KeyTransfers(ArchiveController& controller)
    : m_controller(controller), m_engine(controller.engine()), m_prompts(controller.prompts())
{
    // The controller gets a pointer to this object, so the destructor has to take it back before
    // the object is gone. It resets the hooks to null whatever they hold, so a controller should
    // have one KeyTransfers at a time.
    m_controller.setTransferHooks(this);
}

KeyTransfers::~KeyTransfers()
{
    m_controller.setTransferHooks(nullptr);
}

// The order matters: an archive must be open before it can be asked whether it is read-only, and
// the user is asked to log in only once it can take a new member.
bool KeyTransfers::startCommand()
{
    if (!m_controller.isOpen() && !m_controller.newArchive())
        return false;
    if (m_controller.readOnly()) {
        m_prompts.message("This archive is readonly. New files can not be added to it.", MessageIcon::None);
        return false;
    }
    return m_controller.ensureLoggedIn(true);
}

bool KeyTransfers::addKeyRequestCommand()
{
    if (!startCommand())
        return false;
    LibraryBlock request;
    // The empty input asks the library for a new request instead of an answer to one. A request
    // has no addressee, hence target 0 and no name below.
    if (transferLibrary::process(m_controller.tokenSerial(), {}, &request) != 0)
        return false;
    const bool stored = addTransferBlob(request.bytes(), 0, std::nullopt);
    m_prompts.refreshView();
    return stored;
}

bool KeyTransfers::answerRequestFileCommand()
{
    if (!startCommand())
        return false;
    const auto file = m_prompts.chooseFileToOpen(packText(txt::RequestFiles) + " (*.zxr)|*.zxr||");
    return file && answerRequestFile(*file);
}

bool KeyTransfers::answerRequestFile(const fs::path& file)
{
    std::vector<std::uint8_t> bytes;
    switch (transferLibrary::readSmallFile(file, kLargestRequestFile, bytes)) {
    case SmallFile::Read:
        break;
    case SmallFile::Empty:
        return false;
    case SmallFile::TooLarge:
        m_prompts.message("The file is too large to be a key request.", MessageIcon::Error);
        return false;
    case SmallFile::CannotOpen:
        m_prompts.message("Unable to open file", MessageIcon::None);
        return false;
    case SmallFile::CannotRead:
        m_prompts.message("Unable to read file", MessageIcon::None);
        return false;
    }
    const bool stored = answerRequest(bytes);
    // Refreshed even when nothing was stored, because an older update may have been marked dead
    // before the new one failed.
    m_prompts.refreshView();
    return stored;
}

bool KeyTransfers::answerRequest(std::span<const std::uint8_t> request)
{
    if (!m_controller.ensureLoggedIn(true))
        return false;
    LibraryBlock update;
    if (transferLibrary::process(m_controller.tokenSerial(), request, &update) != 0)
        return false;
    TransferRecordBytes parsed{};
    if (!transferLibrary::parse(request, parsed))
        return false;
    // The addressee comes from the request, not from the update: its serial and name say who is to
    // receive the key.
    return addTransferBlob(update.bytes(), le32At(parsed, off::Serial), nameField(parsed.data() + off::Name));
}

bool KeyTransfers::addTransferBlob(std::span<const std::uint8_t> blob, std::uint32_t target,
                                   const std::optional<std::string>& targetName)
{
    TransferRecordBytes parsed{};
    return transferLibrary::parse(blob, parsed) && addTransferRecord(parsed, target, targetName);
}

// Builds the key record and member name, deals with a member already of that name, then writes the
// scrambled record. Anything not of the request type is treated as an update, so callers pass only
// records the library has parsed.
bool KeyTransfers::addTransferRecord(const TransferRecordBytes& record, std::uint32_t target,
                                     const std::optional<std::string>& targetName)
{
    const bool request = le32At(record, off::Type) == ktw::kTypeRequest;
    ZpkMemberKeyInfo info{};
    info.flags = 1;
    std::string name;
    std::string keyName;
    if (request) {
        info.recordSize = kRequestRecordSize;
        info.kind = kind::KeyRequest;
        std::memcpy(info.request.requesterName, record.data() + off::Name, sizeof info.request.requesterName);
        // The two record types share offsets with different meanings. Word196 is the requester's
        // serial here but the group code in an update, and At200 is the group code here but the
        // key's name in an update.
        info.request.requesterSerial = le32At(record, off::Word196);
        info.request.groupCode = le32At(record, off::At200);
        name = makeKeyRequestMemberName(info.request.requesterSerial);
    } else {
        info.recordSize = kUpdateRecordSize;
        info.kind = kind::KeyUpdate;
        keyName = nameField(record.data() + off::At200);
        std::memcpy(info.update.keyName, record.data() + off::At200, sizeof info.update.keyName);
        const std::uint8_t slot = record[off::Slot];
        const bool noGroup = (slot & ktw::kNoGroupCode) != 0;
        // The key's own description only from the key-file that issued the update, where the
        // record's slot names it; anyone else stores it as unknown.
        std::array<std::uint8_t, keyinfo::kSize> key{};
        std::uint64_t context = 0;
        // The tests build on each other: the slot query needs the context fetched just before it.
        // The name comes last because the slot may by now hold a different key than the one the
        // update was made from.
        const bool known = m_controller.tokenValid() && m_controller.tokenSerial() != 0 &&
                           m_controller.tokenSerial() == le32At(record, off::IssuerSerial) &&
                           Internal_Zxp_GetContextForSerial(m_controller.tokenSerial(), &context) == 0 &&
                           ZXPCOMM_TOKEN_GetKeyInfoForSlot(context, slot & 0x7F, key.data()) == 0 &&
                           nameField(key.data() + keyinfo::kName) == keyName;
        if (known) {
            info.update.keySerial = loadLe32(key.data() + keyinfo::kKeySerial);
            info.update.keyId = loadLe16(key.data() + keyinfo::kKeyId);
            info.update.algorithm = key[keyinfo::kAlgorithm];
            info.update.groupCode = noGroup ? 0 : loadLe32(key.data() + keyinfo::kGroupCode);
        } else {
            // Key serial and id stay 0 here, and those zeros also go into the member name below.
            // The no-group flag in the slot byte forces group code 0 in both branches.
            info.update.algorithm = 255;
            info.update.groupCode = noGroup ? 0 : le32At(record, off::Word196);
        }
        info.update.targetSerial = target;
        if (targetName)
            putNameField(info.update.targetName, *targetName);
        name = makeKeyUpdateMemberName(target, info.update.keySerial, info.update.keyId);
    }

    // The name is built from the identifying numbers, so finding it means the same request or
    // update is stored. A request is left as it is and counts as success; an update is replaced
    // only if the user agrees.
    if (const auto existing = m_engine.findMember(name)) {
        if (request)
            return true; // this key-file's request is there already
        if (!m_prompts.askYesNo(
                replaceFirstMarker("Update data stored in this archive, matching the key named %s, already "
                                   "exists.\nWould you like to replace it?",
                                   keyName)))
            return false;
        try {
            // A false return is turned into an exception so that both kinds of failure are cleaned
            // up and reported in one place.
            if (!markDead(m_engine, {*existing}))
                throw std::runtime_error("no dead name");
        } catch (const std::exception&) {
            m_engine.closeMember(true);
            m_controller.markDamaged();
            m_prompts.message("An error occurred adding the update to the archive.", MessageIcon::Error);
            return false;
        }
    }

    // A copy is scrambled because the record belongs to the caller. Requests and updates use
    // different seeds, so whoever reads the member back must know which of the two it is.
    std::vector<std::uint8_t> content(record.begin(), record.end());
    scramble::ChainScramble(request ? seed::kRequestData : seed::kUpdateData, content.data(),
                            static_cast<std::int32_t>(content.size()));
    try {
        m_engine.setKeyContext(ZpkKeyContext{}); // transfers are stored without the archive's key
        MemberHeader header;
        header.name = toStoredName(name);
        header.extra = makeTransferMemberRecord(info);
        // The upper 16 bits hold a Unix mode, a regular file with rw-r--r--, which makes the whole
        // value 0x81A40020.
        header.externalAttributes = 0x20 | (0100644u << 16);
        bool stored = m_engine.beginMember(header, -1);
        // A failed write still has to end the member that was begun, with true to abandon it.
        // Otherwise endMember(false) decides whether it counts as stored, and every failure meets
        // in the throw below.
        if (stored && !m_engine.writeMember(content.data(), static_cast<std::uint32_t>(content.size()))) {
            m_engine.endMember(true);
            stored = false;
        } else if (stored) {
            stored = m_engine.endMember(false);
        }
        if (!stored)
            throw std::runtime_error("not stored");
    } catch (const std::exception&) {
        m_engine.closeMember(true);
        m_controller.markDamaged();
        m_prompts.message(request ? "An error occurred whilst trying to add the public key."
                                  : "An error occurred whilst trying to add the key update to the archive.",
                          MessageIcon::Error);
        return false;
    }
    return true;
}

// The result tells the add whether the file was a transfer, not whether it was stored. It is true
// even if the user declines a replacement, so that the file is not then added as an ordinary
// member.
bool KeyTransfers::importTransfer(ArchiveEngine&, const fs::path& source)
{
    std::vector<std::uint8_t> bytes;
    // An empty, oversized or unreadable file also returns false and is left to the ordinary add.
    if (transferLibrary::readSmallFile(source, kLargestRequestFile, bytes) != SmallFile::Read)
        return false;
    TransferRecordBytes parsed{};
    if (!transferLibrary::parse(bytes, parsed))
        return false; // not a transfer: the add stores it as an ordinary file
    std::uint32_t target = 0;
    std::optional<std::string> targetName;
    // Only an update needs its addressee looked up from the source file; a request names its
    // requester in the record.
    if (le32At(parsed, off::Type) == ktw::kTypeUpdate) {
        std::string name;
        if (transferLibrary::recordName(source, name, target))
            targetName = name;
        else
            target = 0;
    }
    addTransferRecord(parsed, target, targetName);
    return true;
}

} // namespace zxp::archive::ops
