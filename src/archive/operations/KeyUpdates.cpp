// Key updates stored in the old 89-byte record form, rewritten in the current form once the
// archive is open under its key. The new copy goes in before the old one is made dead, so an
// update is never lost half-way.
#include "archive/engine/KeyRecords.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/Members.h"

#include <cstring>

namespace zxp::archive::ops {

bool ArchiveController::upgradeUpdate(std::size_t index)
{
    const MemberHeader old = m_engine.member(index);
    auto record = readMemberRecord(old.extra);
    if (!record || record->kind != kind::KeyUpdate || old.extra.size() != kOldUpdateRecordSize)
        return false;
    std::vector<std::uint8_t> content;
    MemberHeader header = old;
    try {
        m_engine.setKeyContext(ZpkKeyContext{}); // transfers are stored without the archive's key
        if (!m_engine.extractToMemory(index, content))
            return false;
        // The old form ends before the target's name: the new one carries it empty.
        std::memset(record->update.targetName, 0, sizeof record->update.targetName);
        header.extra = makeTransferMemberRecord(*record);
        if (!m_engine.beginMember(header, -1))
            return false;
        if (!m_engine.writeMember(content.data(), static_cast<std::uint32_t>(content.size()))) {
            m_engine.endMember(true);
            return false;
        }
        return m_engine.endMember(false);
    } catch (const std::exception&) {
        m_engine.closeMember(true);
        m_damaged = true;
        return false;
    }
}

std::size_t ArchiveController::upgradeOldUpdates()
{
    if (!isOpen() || m_readOnly)
        return 0;
    std::vector<std::size_t> old;
    for (std::size_t i = 0; i < m_engine.memberCount(); ++i) {
        const MemberHeader& h = m_engine.member(i);
        if (h.extra.size() != kOldUpdateRecordSize || isDeadName(h.name))
            continue;
        const auto record = readMemberRecord(h.extra);
        if (record && record->kind == kind::KeyUpdate)
            old.push_back(i);
    }
    if (old.empty())
        return 0;
    std::vector<std::size_t> upgraded;
    {
        // The conversion runs on this thread: the window takes no commands meanwhile and says why.
        BusyScope busy(*this, "Converting Key Updates");
        m_prompts.message("This archive contains key updates that were stored using an older format.\nThey will now "
                          "be upgraded.",
                          MessageIcon::Information);
        for (const std::size_t i : old)
            if (upgradeUpdate(i))
                upgraded.push_back(i);
        try {
            markDead(m_engine, upgraded);
        } catch (const std::exception&) {
            m_engine.closeMember(true);
            m_damaged = true;
        }
    }
    m_prompts.refreshView();
    return upgraded.size();
}

} // namespace zxp::archive::ops
