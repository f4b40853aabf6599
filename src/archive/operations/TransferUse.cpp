// Using the key transfers stored in an archive: applying requests and updates, listing them, and
// finding the update a user waits for.
#include "archive/engine/KeyRecords.h"
#include "archive/engine/Names.h"
#include "archive/operations/ControllerParts.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/KeyTransfers.h"
#include "archive/operations/Members.h"
#include "archive/operations/PackTexts.h"
#include "archive/operations/TransferLibrary.h"
#include "base/ByteOrder.h"
#include "base/scramble/ByteChain.h"
#include "clients/keytransfer/TransferRecord.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/SecureBuffer.h"
#include "platform/named/FileUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::archive::ops {

namespace fs = std::filesystem;
namespace off = ktw::offset;

namespace {

// Member names starting with these mark stored transfers. The doubled backslashes are single ones
// in the name.
constexpr const char* kUpdatePrefix = "?ZXU\\update\\";
constexpr const char* kRequestPrefix = "?ZXR\\request\\";
constexpr std::uint32_t kRefused = 0xC01C0005;
constexpr std::uint32_t kKeyMissing = 0xC01C0002;

// Always eight upper-case digits, so 0x1A2B gives "00001A2B". countUpdates compares member names
// with this text, so width and case matter.
std::string hex8(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Stops at the first NUL or at `size`, so a field filled to its last byte without a terminator is
// not read past its end.
std::string nameOf(const char* field, std::size_t size)
{
    return {field, static_cast<std::size_t>(std::find(field, field + size, '\0') - field)};
}

// Writes `bytes` to a new or emptied file at `path`, never through a link; a short write removes
// the file again. 0 or the system's error.
int writeNewFile(const fs::path& path, std::span<const std::uint8_t> bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    // Cleared first so that a failed write which sets no errno is reported as EIO, not as a stale
    // code or as 0, which would mean success.
    errno = 0;
    if (!platform::writeAll(fd, bytes.data(), bytes.size()))
        error = errno != 0 ? errno : EIO;
    // close can report a write error that came late, so it counts as a failure too, but an earlier
    // error is kept.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(path.c_str());
    return error;
}

} // namespace

// Gives the indexes of the stored updates or requests in member order, judged by name prefix
// alone. They hold only while the member list stays as it is; code that changes the archive in
// between should carry names instead.
std::vector<std::size_t> KeyTransfers::transfersOf(bool updates) const
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i)
        if (m_engine.memberName(i).rfind(updates ? kUpdatePrefix : kRequestPrefix, 0) == 0)
            out.push_back(i);
    return out;
}

bool KeyTransfers::saveUpdateFile(std::span<const std::uint8_t> update)
{
    std::string keyName;
    TransferRecordBytes parsed{};
    if (transferLibrary::parse(update, parsed))
        keyName = nameOf(reinterpret_cast<const char*>(parsed.data() + off::At200), ktw::kNameBytes);
    // The key name comes out of the transfer data and becomes the proposed file name. An empty
    // name, a dot name or one with a slash is replaced, so the proposal stays a plain file name.
    // Data that does not parse leaves the name empty and takes the same route.
    if (keyName.empty() || keyName == "." || keyName == ".." || keyName.find('/') != std::string::npos)
        keyName = packText(txt::UnknownKey);
    const auto path = m_prompts.saveFile(packText(txt::UpdateFiles) + " (*.zxu)|*.zxu||", keyName + ".zxu");
    // Dismissing the dialog gives false without a message; only a failed write is reported.
    if (!path || path->empty())
        return false;
    if (const int error = writeNewFile(*path, update); error != 0) {
        m_prompts.message("The generated update could not be saved.\n\nError : " + std::to_string(error) + "\n" +
                              std::strerror(error),
                          MessageIcon::Error);
        return false;
    }
    return true;
}

// Extracts the member and undoes the scrambling of its record. `isRequest` must match the member's
// kind, since each kind has its own seed and the wrong one yields meaningless bytes. A bad index,
// a failed extraction or content of another size gives nullopt.
std::optional<TransferRecordBytes> KeyTransfers::storedTransfer(std::size_t index, bool isRequest)
{
    if (index >= m_engine.memberCount())
        return std::nullopt;
    std::vector<std::uint8_t> content;
    try {
        m_engine.setKeyContext(ZpkKeyContext{});
        if (!m_engine.extractToMemory(index, content))
            content.clear();
    } catch (const std::exception&) {
        // An exception can leave the member open in the engine, so it is closed before the engine
        // is used again. The emptied content then fails the size test below.
        m_engine.closeMember(true);
        content.clear();
    }
    std::optional<TransferRecordBytes> stored;
    // The size must match exactly, because the copy below fills a fixed array from it.
    if (content.size() == kTransferRecordSize) {
        stored.emplace();
        std::memcpy(stored->data(), content.data(), stored->size());
        scramble::ChainUnscramble(isRequest ? seed::kRequestData : seed::kUpdateData, stored->data(),
                                  static_cast<std::int32_t>(stored->size()));
    }
    secureWipe(content.data(), content.size());
    return stored;
}

// Runs one stored transfer: unscramble the record, rebuild the library's blob from it, then hand
// that to the library. Cancelled is returned only when the library reports that the user backed
// out; failures come back as Ended just as success does, so the loops over several transfers move
// on without a question.
KeyTransfers::Applied KeyTransfers::applyTransfer(std::size_t index, bool isRequest)
{
    if (!m_controller.ensureLoggedIn(true))
        return Applied::Ended;
    auto stored = storedTransfer(index, isRequest);
    LibraryBlock blob;
    if (!stored || !transferLibrary::rebuild(*stored, blob)) {
        if (stored)
            secureWipe(stored->data(), stored->size());
        m_prompts.message("The transfer data is not valid.", MessageIcon::Error);
        return Applied::Ended;
    }
    // What is needed later is copied out here, because the record is wiped before the library is
    // called.
    const std::uint32_t target = loadLe32(stored->data() + off::Serial);
    const std::string name = nameOf(reinterpret_cast<const char*>(stored->data() + off::Name), ktw::kNameBytes);
    // An update's key as the refusal names it: its name and identifiers.
    char ids[16];
    // Eight digits and four: identifier 0x12345678 with sub-identifier 0x0A prints as
    // "12345678000A", 12 characters and a terminator in the 16 bytes.
    std::snprintf(ids, sizeof ids, "%08X%04X", loadLe32(stored->data() + off::KeyId),
                  static_cast<unsigned>(loadLe16(stored->data() + off::KeySubId)));
    const std::string keyText =
        nameOf(reinterpret_cast<const char*>(stored->data() + off::At200), ktw::kNameBytes) + " (" + ids + ")";
    secureWipe(stored->data(), stored->size());

    const std::uint32_t serial = m_controller.tokenSerial();
    if (isRequest) {
        LibraryBlock update;
        const std::uint32_t status = transferLibrary::process(serial, blob.bytes(), &update);
        if (status == kTransferCancelled)
            return Applied::Cancelled;
        if (status != 0)
            return Applied::Ended;
        // A read-only archive cannot take the new update as a member, so it goes to a file there
        // whatever the setting says. Otherwise it is added for the requester, whose serial and
        // name came from the request.
        if (m_controller.readOnly() || m_controller.settings().toFile != 0)
            saveUpdateFile(update.bytes());
        else
            addTransferBlob(update.bytes(), target, name);
        m_prompts.refreshView();
        return Applied::Ended;
    }
    // Passing no output block makes this an import into the key-file rather than the making of an
    // update.
    const std::uint32_t status = transferLibrary::process(serial, blob.bytes(), nullptr);
    if (status == kTransferCancelled)
        return Applied::Cancelled;
    if (status == kRefused) {
        // Never a silent replacement: the key-file keeps the key it holds under that identifier.
        m_prompts.message("The key update for " + keyText +
                              " was refused.\nYour Key-File already holds a different key under that identifier, "
                              "or the update is not for your Key-File.",
                          MessageIcon::Error);
    }
    m_prompts.refreshView();
    return Applied::Ended;
}

// Returns true only when the user cancelled. False covers success as well as every failure, which
// has then shown its own message or ended in applyTransfer. The member is looked up by the name
// built from the row, so an index that has moved since the listing does no harm.
bool KeyTransfers::applySelectedTransfer(const TransferRow& row)
{
    const auto index = m_engine.findMember(transferMemberName(row));
    if (!index) {
        m_prompts.message("The key transfer could not be found in the archive.", MessageIcon::Error);
        return false;
    }
    // The kind is taken from the member's own record, not from the row, and decides which way the
    // transfer is run.
    const auto record = readMemberRecord(m_engine.member(*index).extra);
    if (record && record->kind == kind::KeyUpdate) {
        // Checked before the library is called, so that the message can name the serial the update
        // was made for.
        if (record->update.targetSerial != m_controller.tokenSerial()) {
            m_prompts.message("This update does not appear to be for the currently active key.\nThe intended target "
                              "key has serial number " +
                                  hex8(record->update.targetSerial) + ".",
                              MessageIcon::Error);
            return false;
        }
        return applyTransfer(*index, false) == Applied::Cancelled;
    }
    if (record && record->kind == kind::KeyRequest)
        return applyTransfer(*index, true) == Applied::Cancelled;
    m_prompts.message("Transfer file selected could not be used as it does not appear to be valid.",
                      MessageIcon::Error);
    return false;
}

bool KeyTransfers::processSelectedTransfers(const std::vector<TransferRow>& rows)
{
    if (!m_controller.ensureLoggedIn(true))
        return false;
    if (rows.empty()) {
        m_prompts.message("You need to select at least one transfer to use.", MessageIcon::None);
        return false;
    }
    // The question comes only after a cancelled transfer with more to follow. With three rows,
    // cancelling the second asks and cancelling the third does not. Answering no stops the run and
    // returns false.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (applySelectedTransfer(rows[i]) && i + 1 < rows.size() &&
            !m_prompts.askYesNo("There are additional transfers to process.\nDo you wish to continue with them?"))
            return false;
    m_controller.unlockIfKeyArrived();
    return true;
}

bool KeyTransfers::applyAllTransfers()
{
    if (!m_controller.ensureLoggedIn(true))
        return false;
    // Names, not indexes: a request answered in the archive appends its update.
    std::vector<std::pair<std::string, bool>> all;
    // Updates go in before requests, each with a flag that is true for a request. The list is
    // fixed at this point, so updates appended while requests are answered are not processed in
    // this run.
    for (const std::size_t i : transfersOf(true))
        all.emplace_back(m_engine.memberName(i), false);
    for (const std::size_t i : transfersOf(false))
        all.emplace_back(m_engine.memberName(i), true);
    for (std::size_t n = 0; n < all.size(); ++n) {
        // The index is looked up afresh on each pass, and a name no longer in the archive is
        // skipped.
        const auto index = m_engine.findMember(all[n].first);
        if (!index)
            continue;
        if (!all[n].second) {
            // Only updates for this key-file can be applied here.
            const auto record = readMemberRecord(m_engine.member(*index).extra);
            // Updates for other key-files are passed over without a message here, unlike in
            // applySelectedTransfer, where the user picked that very row.
            if (!record || record->kind != kind::KeyUpdate || record->update.targetSerial != m_controller.tokenSerial())
                continue;
        }
        // Goes straight to the next entry unless the user cancelled and something is left to ask
        // about.
        if (applyTransfer(*index, all[n].second) != Applied::Cancelled || n + 1 == all.size())
            continue;
        // As updates come first, a cancelled update may be followed by both kinds, but a cancelled
        // request only by requests; the wording follows that.
        const bool inUpdates = !all[n].second;
        if (!m_prompts.askYesNo(inUpdates ? "There are additional updates/requests to process.\nDo you wish to "
                                            "continue with them?"
                                          : "There are additional requests to process.\nDo you wish to continue "
                                            "with them?"))
            break;
    }
    m_controller.unlockIfKeyArrived();
    return true;
}

bool KeyTransfers::deleteAllTransfers()
{
    if (!m_controller.isOpen() || m_controller.readOnly())
        return false;
    // Both index lists are gathered before anything is changed and passed on in one call, so no
    // index is used after an earlier removal.
    std::vector<std::size_t> transfers = transfersOf(true);
    const auto requests = transfersOf(false);
    transfers.insert(transfers.end(), requests.begin(), requests.end());
    bool done = true;
    try {
        done = markDead(m_engine, transfers);
    } catch (const std::exception&) {
        // A throw may come with the archive partly changed, so the open member is closed and the
        // archive marked damaged. The view is refreshed in this case too.
        m_engine.closeMember(true);
        m_controller.markDamaged();
        done = false;
    }
    m_prompts.refreshView();
    return done;
}

// False means the archive was not open, the login failed or the user cancelled. A transfer that
// failed with a message still gives true.
bool KeyTransfers::openTransferRow(const TransferRow& row)
{
    if (!m_controller.isOpen() || !m_controller.ensureLoggedIn(true))
        return false;
    const bool cancelled = applySelectedTransfer(row);
    m_controller.unlockIfKeyArrived();
    return !cancelled;
}

// Looks for the exact member name made from the current token's serial, the key's serial and its
// identifier, so an update stored for another token is not found.
std::optional<std::size_t> KeyTransfers::findUpdateForKey(std::uint32_t keySerial, std::uint16_t keyId)
{
    if (!m_controller.tokenValid() || !m_controller.ensureLoggedIn(false))
        return std::nullopt;
    return m_engine.findMember(makeKeyUpdateMemberName(m_controller.tokenSerial(), keySerial, keyId));
}

// A target of 0 stands for the current token. If the login fails it stays 0: `total` is still
// counted, but the result is false. `total` covers updates for all targets, while the result tells
// whether one is for this target.
bool KeyTransfers::countUpdates(std::uint32_t target, std::size_t& total)
{
    if (target == 0 && m_controller.ensureLoggedIn(false))
        target = m_controller.tokenSerial();
    const std::string forTarget = std::string(kUpdatePrefix) + hex8(target) + "_";
    total = 0;
    bool any = false;
    for (const std::size_t i : transfersOf(true)) {
        ++total;
        any = any || (target != 0 && m_engine.memberName(i).rfind(forTarget, 0) == 0);
    }
    return any;
}

// Builds the list, updates first and then requests, and notes whether an update for this token
// brings a key it lacks. It shows no messages; members without a usable record are left out.
TransferSummary KeyTransfers::refreshTransfers()
{
    TransferSummary summary;
    const bool loggedIn = m_controller.ensureLoggedIn(false);
    for (const bool updates : {true, false}) {
        for (const std::size_t i : transfersOf(updates)) {
            const auto record = readMemberRecord(m_engine.member(i).extra);
            // The name prefix and the record must agree on the kind, since the code below reads
            // the part of the record that belongs to that kind.
            if (!record || record->kind != (updates ? kind::KeyUpdate : kind::KeyRequest))
                continue;
            TransferListRow r;
            r.member = i;
            r.row.request = !updates;
            if (updates) {
                const auto& u = record->update;
                r.row.name = nameOf(u.keyName, sizeof u.keyName);
                r.row.target = u.targetSerial;
                r.row.keySerial = u.keySerial;
                r.row.keyId = u.keyId;
                r.groupCode = u.groupCode;
                r.algorithm = u.algorithm;
                // The target name is read only if the extra data has the full update record size;
                // otherwise the row keeps its default.
                if (m_engine.member(i).extra.size() == kUpdateRecordSize)
                    r.targetName = nameOf(u.targetName, sizeof u.targetName);
                if (loggedIn && u.targetSerial == m_controller.tokenSerial()) {
                    // An update stored by someone without its key names no key: the record it
                    // holds does.
                    std::uint32_t keySerial = u.keySerial;
                    std::uint16_t keyId = u.keyId;
                    // Extraction is done only when the record gives no key serial. The values
                    // found serve the lookup below; the row keeps what the member's record says.
                    if (keySerial == 0)
                        if (const auto stored = storedTransfer(i, false)) {
                            keySerial = loadLe32(stored->data() + off::KeyId);
                            keyId = loadLe16(stored->data() + off::KeySubId);
                        }
                    std::uint8_t slot = 0;
                    // Only the status for a missing key raises the flag; other errors leave it
                    // alone. One such update is enough, and later ones cannot clear it.
                    if (Zxp_FindEncryptionKey(m_controller.tokenSerial(), keySerial, keyId, &slot) == kKeyMissing)
                        summary.updateWaiting = true;
                }
            } else {
                const auto& q = record->request;
                r.row.name = nameOf(q.requesterName, sizeof q.requesterName);
                r.row.keySerial = q.requesterSerial;
                r.groupCode = q.groupCode;
            }
            summary.rows.push_back(std::move(r));
        }
    }
    return summary;
}

// The engine argument is unused: `index` is applied to this object's own engine. True means that
// the user did not cancel, not that the key was imported.
bool KeyTransfers::applyUpdate(ArchiveEngine&, std::size_t index)
{
    return applyTransfer(index, false) == Applied::Ended;
}

} // namespace zxp::archive::ops
