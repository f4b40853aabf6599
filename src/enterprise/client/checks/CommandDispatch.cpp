// The answer callback and the processing of workstation updates.
#include "base/ByteOrder.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <cstring>

namespace zxp::enterprise {

namespace {

// Replies of this size or more carry flag bits in the word at 16. Only longer ones also get their
// length written at 28, so a reply of exactly 4096 bytes has the flags alone.
constexpr std::size_t kLongReply = 4096;
constexpr std::uint32_t kReplyFlagsDone = 0x08;
constexpr std::uint32_t kReplyFlagsLength = 0x10;

// These statuses clear the item's done flag, so the reply goes out with state 0 and the update
// stays open at the server. Any other status leaves the flag as the handler left it.
bool keepsUpdateOpen(std::uint32_t status)
{
    return status == kPostponed || status == 0x400B0007 || status == 0x400B000F || status == kNoToken;
}

std::u16string updateName(const CEnterpriseProxyCallbackItem& item)
{
    if (item.kind == 2 || item.kind == 3)
        return u"UPDATE_CMD_ES_COMMAND";
    char text[40];
    // The longest text is 27 characters and its NUL, which fits the 40 bytes.
    std::snprintf(text, sizeof text, "Unknown [%08X:%08X]", item.kind, item.updateType);
    return platform::toUtf16Lossy(text);
}

} // namespace

// Writes bytes 0 to 47 of the header: at most 36 of the id, then three little-endian words. A
// shorter id leaves the rest of its field as it was, so callers pass a header that starts zeroed.
// Whatever a command handler put into these 48 bytes is replaced, because this runs after it.
void FillReplyHeader(std::array<std::uint8_t, 85>& header, std::string_view messageId, std::uint32_t category,
                     std::uint32_t command, std::uint32_t status)
{
    std::memcpy(header.data(), messageId.data(), std::min<std::size_t>(messageId.size(), 36));
    storeLe32(header.data() + 36, category);
    storeLe32(header.data() + 40, command);
    storeLe32(header.data() + 44, status);
}

// Handed to the proxy as a plain function, so the object is found through the item's context. With
// no context nothing is processed and the result is 0, but the response text is still filled in.
std::uint32_t ServerChecks::EPMCallback(CEnterpriseProxyCallbackItem& item)
{
    auto* context = static_cast<Context*>(item.context);
    ServerChecks* checks = context != nullptr ? context->checks : nullptr;
    std::uint32_t result = 0;
    if (checks != nullptr) {
        // Set before the switch, so that a processing method can clear it again to keep its update
        // open.
        item.handled = 1;
        switch (item.kind) {
        case 0:
            if (item.updateType == kNoticeListBegins)
                ++checks->m_updatesProcessed;
            break;
        case 1:
            result = checks->ProcessEnrolmentUpdate(item);
            break;
        case 2:
            result = checks->ProcessUserUpdate(item);
            break;
        case 3:
            result = checks->ProcessWorkstationUpdate(item);
            break;
        case 4:
            checks->m_ui.AddLogItem(item.itemId, 4, u"Mark Done", item.result);
            break;
        case 5:
            result = checks->CompleteRegistration(item);
            break;
        case 6:
            checks->m_ui.AddLogItem(item.itemId, 6, u"Status", item.result);
            break;
        default:
            break;
        }
    }
    if (item.strResponse.empty())
        item.strResponse = "CDeployDlg::EPMCallback: pItem->strResponse.IsEmpty";
    return result;
}

// Passes the same callback and context on with the reply, so whatever the proxy reports about it
// comes back to the same object. Without a proxy or a work item there is nothing to address the
// reply with, and kEsFailed is returned.
std::uint32_t ServerChecks::SendReply(CEnterpriseProxyCallbackItem& item, std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> data, std::uint32_t replyState, bool done)
{
    if (m_epm == nullptr || item.item == nullptr)
        return kEsFailed;
    const CEnterpriseProxyWorkItem& work = *item.item;
    return m_epm->SendStatusReply(work.companyKey, work.userId, work.workstationNumber, item.messageId, replyState,
                                  header, data, work.Guid(), &EPMCallback, item.context, &item.strResponse, done);
}

// Works in stages, each of which runs only while status is 0: length check, decryption, type,
// parameters, command. A failure in any of them still falls through to the reply, which carries
// the status in its header. The one way out without a reply is kDeliberatelyIgnored.
std::uint32_t ServerChecks::ProcessWorkstationUpdate(CEnterpriseProxyCallbackItem& item)
{
    std::array<std::uint8_t, 85> header{};
    std::uint32_t replyState = 1;
    std::uint32_t category = 4;
    std::uint32_t code = 0;
    std::uint32_t status = 0;
    std::vector<std::uint8_t> reply;
    std::function<std::uint32_t(CEnterpriseProxyCallbackItem&)> postProcess;
    // The decrypted copy is wiped when it goes: it may carry passwords' digests.
    SecureBuffer payload(item.payload.data(), item.payload.size());

    // Every length the server sent is checked against what arrived before anything is read by it.
    const std::uint64_t regionLength = payload.size() >= 16 ? loadLe32(payload.data() + 12) : 0;
    // 40 is the distance from the region's start to the command block, so the type word at 189 is
    // inside any region that passes. The sum is made in 64 bits and can't wrap. A payload of 222
    // bytes takes a region of up to 69, as 153 + 69 = 222.
    const bool regionFits = regionLength >= 40 && kPayloadRegion + regionLength <= payload.size();
    std::span<std::uint8_t> region;
    if (!regionFits) {
        LogPrintf(u"Workstation Update %S: region length %u does not fit the payload (%u)\n", item.messageId.c_str(),
                  static_cast<unsigned>(regionLength), static_cast<unsigned>(payload.size()));
        status = kBadLength;
    } else {
        region = std::span(payload.data() + kPayloadRegion, static_cast<std::size_t>(regionLength));
        status = m_calls.decryptWorkstationUpdate(item.messageId, region);
        if (status != 0)
            LogPrintf(u"Workstation Update %S could not be decrypted : %08X\n", item.messageId.c_str(), status);
    }
    if (status == 0) {
        // This word lies inside the region, so it means something only once decryption has
        // succeeded.
        item.updateType = loadLe32(payload.data() + kPayloadUpdateType);
        if (item.updateType != kUpdateEsCommand) {
            LogPrintf(u"Workstation Update: 0x%X (%d) is not an ES_COMMAND.\n", item.updateType, item.updateType);
            status = kNotEsCommand;
        }
    }
    std::span<std::uint8_t> block;
    std::span<std::uint8_t> params;
    if (status == 0) {
        block = region.subspan(kPayloadBlock - kPayloadRegion);
        // A block too short for its fixed fields gives length 0 here and is refused by the next
        // test. The smallest region that passes is 69 bytes: 40 before the block and 29 of fields,
        // with no parameters.
        const std::uint64_t paramLength = block.size() >= kBlockParams ? loadLe32(block.data() + kBlockParamLength) : 0;
        if (block.size() < kBlockParams || kBlockParams + paramLength > block.size()) {
            LogPrintf(u"Workstation Update %S: parameter length does not fit the command\n", item.messageId.c_str());
            status = kBadLength;
        } else {
            params = block.subspan(kBlockParams, static_cast<std::size_t>(paramLength));
        }
    }
    std::u16string name;
    if (status == 0) {
        code = loadLe32(block.data() + kBlockCode);
        name = updateName(item);
        const std::u16string command = EsCommandName(code);
        m_ui.AddLogItem(item.itemId, 3, name + u":" + command, item.result);
        LogPrintf(u"Workstation Update: %s 0x%08X (%d) : %s\n", name.c_str(), code, code, command.c_str());
        const std::uint32_t version = loadLe32(block.data() + kBlockVersion);
        // The high half is the major number and the low half the minor, so 0x00010002 is 1.2. Only
        // codes 23 and 35 ask for it; other commands run whatever version the block states.
        if (version < 0x00010002 && (code == 23 || code == 35)) {
            LogPrintf(u"Received command with version %d.%d.  This client requires %d.%d to execute %s.  Update your "
                      u"enterprise server.",
                      version >> 16, version & 0xFFFF, 1, 2, command.c_str());
            status = kVersionTooOld;
        } else if (const CommandEntry* entry = m_commands.Find(code); entry == nullptr) {
            status = kNotEsCommand;
        } else {
            category = entry->category;
            // The call holds references to the item and header and views into the payload, so it
            // must not outlive this method. What the handler leaves in it is moved out before it
            // goes.
            CommandCall call{*this, item, block, params, header, {}, {}};
            if (m_calls.setCommandMessageId)
                (void)m_calls.setCommandMessageId(item.messageId);
            status = entry->handler(call);
            if (m_calls.setCommandMessageId)
                (void)m_calls.setCommandMessageId({});
            reply = std::move(call.reply);
            postProcess = std::move(call.postProcess);
        }
        // The handler has a writable view of the block, so the code that is reported is read again
        // after it ran.
        code = loadLe32(block.data() + kBlockCode);
        // Neither a reply nor a post-process step follows. The reply data is wiped here because
        // the wipe at the end is not reached.
        if (status == kDeliberatelyIgnored) {
            item.handled = 0;
            secureWipe(reply.data(), reply.size());
            LogPrintf(u"Update %s (Cmd : %X) has been deliberately ignored\n", name.c_str(), code);
            return 0;
        }
        if (keepsUpdateOpen(status))
            item.handled = 0;
    }
    FillReplyHeader(header, item.messageId, category, code, status);

    // The size test comes first and keeps the reads at 16 and 28 within the reply. A handler that
    // filled in its own length keeps it. For a reply of 5000 bytes with 0 there, 4968 is written,
    // the 32 bytes before the data left out.
    if (reply.size() > kLongReply && loadLe32(reply.data() + 28) == 0) {
        storeLe32(reply.data() + 16, loadLe32(reply.data() + 16) | kReplyFlagsLength);
        storeLe32(reply.data() + 28, static_cast<std::uint32_t>(reply.size() - 32));
    }
    if (item.handled != 0) {
        if (reply.size() >= kLongReply && code != 40)
            storeLe32(reply.data() + 16, loadLe32(reply.data() + 16) | kReplyFlagsDone);
    } else {
        replyState = 0;
        if (reply.size() >= kLongReply)
            storeLe32(reply.data() + 16, loadLe32(reply.data() + 16) & ~kReplyFlagsDone);
    }
    // An update that leaves no data, a failed one included, is answered with a system report. It
    // is filled in after the flag steps above, so they don't touch its text. If the report can't
    // be made either, the header goes alone.
    if (reply.empty()) {
        const bool startFde = code == 1 && block.size() >= kBlockParams && (loadLe32(block.data() + kBlockFlags) & 1);
        std::string text;
        const std::uint32_t made = m_calls.systemReport(4095, startFde ? 256 : 0, text);
        LogPrintf(u"Sending system information : %x\n", made);
        if (made == 0)
            reply.assign(text.begin(), text.end());
    }

    const std::uint32_t sent = SendReply(item, header, reply, replyState, item.handled != 0);
    // The step runs after the reply because it is told how the sending went: item.result holds
    // that status during the call and gets its earlier value back afterwards.
    if (postProcess) {
        const std::uint32_t kept = item.result;
        item.result = sent;
        LogPrintf(u"Running post-process operation : Calling with status from ssts_mud = %08X\n", sent);
        const std::uint32_t after = postProcess(item);
        LogPrintf(u"Post-process operation : %08X\n", after);
        item.result = kept;
    }
    secureWipe(reply.data(), reply.size());
    if (item.handled != 0 && code == 1) {
        const std::uint32_t reset = m_calls.resetSafeStart();
        LogPrintf(
            u"Completed StartFDE with response %08X, reset SafeStart returned %08X (does not necessarily indicate "
            u"a problem)\n",
            status, reset);
    }
    // This is the result of sending. The command's own status travels in the header and in the
    // log.
    return sent;
}

std::uint32_t ServerChecks::CompleteRegistration(CEnterpriseProxyCallbackItem& item)
{
    m_ui.AddLogItem(item.itemId, 5, u"Register Client", item.result);
    // A failed request must not start the countdown to the regular checks. Its result is only
    // logged, and the method returns 0 either way.
    if (item.result != 0)
        return 0;
    StartCheckCountdown();
    m_ui.AddLogItem(0, 0, u"Started background task", 0);
    return 0;
}

} // namespace zxp::enterprise
