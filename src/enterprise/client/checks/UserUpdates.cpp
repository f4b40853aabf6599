// User updates: the server's key-file commands, encrypted for the logged-in key-file.
#include "base/ByteOrder.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/SecureBuffer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <strings.h>

namespace zxp::enterprise {

namespace {

// These are byte offsets from the start of the payload. The first wrapped block covers 20 to 147.
constexpr std::size_t kKeyBlock = 20;
// Lies inside the first key block, 42 bytes in (62 - 20), so the 32 key bytes here mean nothing
// until that block has been unwrapped in place.
constexpr std::size_t kRegionKey = 62;
constexpr std::size_t kKeyFileFlags = 205;
// Covers 273 to 400. Once unwrapped, its first 32 bytes (273 to 304) are the key-file's AES key,
// and the 16 bytes after them, at kKeyFileIv (273 + 32 = 305), are the IV.
constexpr std::size_t kSecondKeyBlock = 273;
constexpr std::size_t kKeyFileIv = 305;
constexpr std::size_t kKeyFileData = 1217;
constexpr std::uint32_t kKeyFileForceOp = 0x2;
constexpr std::uint32_t kPasswordChangeCancelled = 0x401C000A;
constexpr std::uint32_t kUpdateKeyFile = 19;
constexpr std::uint32_t kForcePasswordChange = 21;

// AES-256 in CFB mode with 128-bit feedback, in place.
bool decryptCfb(const std::uint8_t* key, const std::uint8_t* iv, std::span<std::uint8_t> data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    int out = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv) == 1;
    // EVP_DecryptUpdate takes an int length, so the data goes through in pieces of at most 1 MiB:
    // 2,621,440 bytes make two pieces of 1,048,576 and one of 524,288. The context carries the
    // feedback from piece to piece. Empty data skips the loop and succeeds if the init did; a
    // failure midway leaves the earlier pieces already decrypted.
    for (std::size_t done = 0; ok && done < data.size();) {
        const int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, 1u << 20));
        // CFB works as a stream and adds no padding, so each call must yield as many bytes as it
        // took, and no final call is needed.
        ok = EVP_DecryptUpdate(ctx, data.data() + done, &out, data.data() + done, piece) == 1 && out == piece;
        done += static_cast<std::size_t>(piece);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Must stay the same derivation as in decryptWorkstationUpdate: the first 16 bytes of SHA-256 over
// the id's characters as received. The comparison in ProcessUserUpdate ignores letter case, but
// this hash does not.
std::array<std::uint8_t, 16> counterFor(std::string_view messageId)
{
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(messageId.data()), messageId.size(), digest);
    std::array<std::uint8_t, 16> counter{};
    std::memcpy(counter.data(), digest, counter.size());
    return counter;
}

} // namespace

// Opens the update in layers: the token unwraps the key block, that key decrypts the region, and
// the id inside must match the item's. Only then is a command run. Deferred, refused and executed
// updates all go on to one reply with the outcome and a system report; a failed first unwrap
// returns 1 before any reply. item.handled decides whether the reply closes the update.
std::uint32_t ServerChecks::ProcessUserUpdate(CEnterpriseProxyCallbackItem& item)
{
    std::array<std::uint8_t, 85> header{};
    std::uint32_t category = 0;
    std::uint32_t command = 0;
    std::uint32_t status = 0;
    SecureBuffer payload(item.payload.data(), item.payload.size());
    const std::uint32_t serial = m_calls.currentSerial();
    const auto* context = static_cast<const Context*>(item.context);

    if (serial == 0) {
        // Nothing can open the update without the key-file it was made for: it stays open at the
        // server until a key-file is there.
        LogPrintf(u"User Update %S deferred: no current key-file\n", item.messageId.c_str());
        category = 6;
        status = kNoToken;
        item.handled = 0;
    } else {
        // The size test has to stand first: the || then stops a payload shorter than kPayloadBlock
        // before a key block is taken from it.
        if (payload.size() < kPayloadBlock ||
            m_calls.unwrapKeyBlock(serial, std::span<std::uint8_t, 128>(payload.data() + kKeyBlock, 128)) != 0) {
            LogPrintf(u"FAIL: User Update: %S : Failed RSADecryptData\n", item.messageId.c_str());
            return 1;
        }
        // Held in 64 bits so that adding kPayloadRegion to a claimed length as large as 0xFFFFFFFF
        // cannot wrap and slip past the bound. The minimum of 40 leaves room for the 36 id
        // characters and a four-byte update type.
        const std::uint64_t length = loadLe32(payload.data() + 12);
        if (length < 40 || kPayloadRegion + length > payload.size()) {
            category = 6;
            status = kBadLength;
        } else {
            const auto counter = counterFor(item.messageId);
            DecryptAesCtr(std::span<const std::uint8_t, 32>(payload.data() + kRegionKey, 32), counter,
                          std::span(payload.data() + kPayloadRegion, static_cast<std::size_t>(length)));
            const std::string_view inside(reinterpret_cast<const char*>(payload.data() + kPayloadRegion), 36);
            // Counter mode decrypts to something under a wrong key too and reports no error.
            // Finding the expected id inside shows that key, counter and update belong together.
            // The size is tested first because strncasecmp reads up to 36 characters from both
            // sides.
            if (item.messageId.size() != 36 || ::strncasecmp(inside.data(), item.messageId.data(), 36) != 0) {
                category = 6;
                status = kForeignMessageId;
            }
        }
        if (status == 0) {
            command = loadLe32(payload.data() + kPayloadUpdateType);
            item.updateType = command;
            if (command == kUpdateKeyFile) {
                // The key-file data follows the second key block; a region too short for it is refused
                // rather than read backwards.
                const bool fits = length >= kKeyFileData - kPayloadRegion;
                // The order matters. Without the length test the data size would wrap below zero;
                // the second block must be unwrapped before decryptCfb reads its key and IV from
                // it. If the region ends at 1500, the key-file data is 1500 - 1217 = 283 bytes.
                if (!fits ||
                    m_calls.unwrapKeyBlock(serial,
                                           std::span<std::uint8_t, 128>(payload.data() + kSecondKeyBlock, 128)) != 0 ||
                    !decryptCfb(payload.data() + kSecondKeyBlock, payload.data() + kKeyFileIv,
                                std::span(payload.data() + kKeyFileData,
                                          static_cast<std::size_t>(kPayloadRegion + length - kKeyFileData)))) {
                    LogPrintf(u"cfb_obj.ProcessString : EXCEPTION : %08lX\n", 0x0000000CUL);
                    category = 2;
                    // The reply header then carries this value as the command, while
                    // item.updateType keeps the 19 set above.
                    command = 0xFFFFFFFF;
                    status = kKeyFileNotDecrypted;
                }
            }
        }
        if (status == 0) {
            const std::u16string name = EsCommandName(command);
            LogPrintf(u"User Update: %s : %S\n", name.c_str(), item.messageId.c_str());
            m_ui.AddLogItem(item.itemId, 2, name, item.result);
            if (command == kUpdateKeyFile) {
                category = 3;
                // An item may come without a context, hence the null test. During a login check
                // the flag is set in the payload itself, where CommandUpdateKeyFile looks for it,
                // so the update goes in without asking the user.
                if (context != nullptr && (context->flags & kCheckLogin) != 0) {
                    LogPrintf(u"ES_COMMAND_UPDATEKEYFILE on login.  Set KEYFILE_FLAG_FORCEOP\n");
                    storeLe32(payload.data() + kKeyFileFlags,
                              loadLe32(payload.data() + kKeyFileFlags) | kKeyFileForceOp);
                }
                // The span ends where the region ends, so bytes that follow it in the payload are
                // not taken for key-file data.
                status =
                    CommandUpdateKeyFile(std::span(payload.data(), static_cast<std::size_t>(kPayloadRegion + length)));
            } else if (command == kForcePasswordChange) {
                category = 3;
                status = CommandForceKeyFilePasswordChange();
            } else {
                category = 6;
                status = kNotEsCommand;
            }
            // These three results keep the update open at the server. Other failures leave
            // item.handled as the caller set it, so they can close the update.
            if (status == kPostponed || status == 0x400B0007 || status == 0x400B000F)
                item.handled = 0;
        }
    }
    FillReplyHeader(header, item.messageId, category, command, status);
    std::string report;
    const std::uint32_t made = m_calls.systemReport(4095, 0, report);
    LogPrintf(u"Sending system information : %x\n", made);
    // If gathering failed, the reply still goes out, with its status but no report data.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(report.data()),
                                             made == 0 ? report.size() : 0);
    SendReply(item, header, data, item.handled != 0 ? 1 : 0, item.handled != 0);
    return 0;
}

// The payload must be decrypted and reach at least kKeyFileData, which the caller's length test
// ensures; subspan would otherwise start beyond its end.
std::uint32_t ServerChecks::CommandUpdateKeyFile(std::span<std::uint8_t> payload)
{
    const bool force = (loadLe32(payload.data() + kKeyFileFlags) & kKeyFileForceOp) != 0;
    if (!force) {
        const int button = m_ui.KeyFileUpdateTaskDialog();
        if (button < 0) {
            LogPrintf(u"Failed to create task dialog un CDeployDlg::_Command_UpdateKeyFile : %x\n", 0u);
            return kEsFailed;
        }
        if (button != kButtonUpdateKeyFile) {
            LogPrintf(u"User postponed updatekeyfile\n");
            return kPostponed;
        }
    }
    const std::uint32_t poked = m_calls.pokeNewContents(payload.subspan(kKeyFileData));
    // Read after the write, so the notice goes to the token that is current by then. Its result is
    // dropped: the returned status tells only how the write went.
    const std::uint32_t serial = m_calls.currentSerial();
    if (poked == 0 && serial != 0)
        m_calls.keyFileChanged(serial);
    return poked;
}

std::uint32_t ServerChecks::CommandForceKeyFilePasswordChange()
{
    const std::uint32_t serial = m_calls.currentSerial();
    if (serial == 0) {
        LogPrintf(u"No token object! : ZXP_ERROR_ZXPLOY2_POSTPONED \n");
        return kPostponed;
    }
    const std::uint32_t changed = m_calls.changeKeyFilePassword(serial);
    if (changed == 0) {
        LogPrintf(u"User changed KF password\n");
        return 0;
    }
    // Cancelling ends the token's login and returns kPostponed, which makes ProcessUserUpdate keep
    // the update open. Other errors go back unchanged, with the token left logged in.
    if (changed == kPasswordChangeCancelled) {
        m_calls.logout(serial);
        LogPrintf(u"User did not change KF password : ZXP_ERROR_ZXPLOY2_POSTPONED \n");
        return kPostponed;
    }
    LogPrintf(u"Change KF password failed : %08X \n", changed);
    return changed;
}

} // namespace zxp::enterprise
