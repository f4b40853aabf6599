#pragma once
// Pieces the controller's operations share: the logout block and key-context leases held for
// exactly one operation, and the close after a failure.
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/KeyRecords.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/PackTexts.h"
#include "clients/service/ZxpComm.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zxp::archive::ops::detail {

// The front end may not log the user out while an operation needs the token's key contexts.
class LogoutBlock
{
public:
    explicit LogoutBlock(ArchivePrompts& prompts) : m_prompts(prompts), m_held(prompts.acquireLogoutBlock() == 0) {}
    ~LogoutBlock()
    {
        if (m_held)
            m_prompts.releaseLogoutBlock();
    }
    LogoutBlock(const LogoutBlock&) = delete;
    LogoutBlock& operator=(const LogoutBlock&) = delete;

private:
    ArchivePrompts& m_prompts;
    bool m_held;
};

// A list row's member name: the folder shown, "\", the row's name and, for a folder, a final "\";
// no leading "\".
inline std::string memberPath(const std::string& shown, const ArchiveController::Row& row)
{
    std::string name = shown.empty() ? row.name : shown + "\\" + row.name;
    if (row.folder)
        name += "\\";
    name.erase(0, std::min(name.find_first_not_of('\\'), name.size()));
    return name;
}

// A close that writes nothing, after a failure; its own failure has nothing left to tell.
inline void closeAfterFailure(ArchiveEngine& engine)
{
    try {
        engine.close(CloseMode::AfterException);
    } catch (const std::exception&) {
    }
}

// A key context of the token agent for one operation, released on every path.
class KeyContextLease
{
public:
    explicit KeyContextLease(std::uint64_t tokenContext) : m_token(tokenContext) {}
    ~KeyContextLease()
    {
        if (m_key != 0)
            ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(m_token, m_key);
    }
    KeyContextLease(const KeyContextLease&) = delete;
    KeyContextLease& operator=(const KeyContextLease&) = delete;

    bool acquire(std::uint16_t slot, const std::uint8_t* hash)
    {
        ZpkPassphraseKeyRequest request;
        if (hash != nullptr)
            std::memcpy(request.passphraseHash, hash, sizeof request.passphraseHash);
        const std::uint32_t status = ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(
            m_token, slot, &m_key, hash != nullptr ? reinterpret_cast<const std::uint8_t*>(&request) : nullptr);
        secureWipe(request.passphraseHash, sizeof request.passphraseHash);
        if (status != 0)
            m_key = 0;
        return status == 0 && m_key != 0;
    }
    std::uint64_t key() const { return m_key; }

private:
    std::uint64_t m_token;
    std::uint64_t m_key = 0;
};

} // namespace zxp::archive::ops::detail
