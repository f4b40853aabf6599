/*
 * Moves an encryption key between two key-files in two records: a request carries the requester's
 * public key out, and an update brings the key back sealed for it. Each operation parses its
 * input, checks the login, asks the user where a decision is needed, and only then has the key API
 * seal or import. Output records are assigned as the last step, so a failed call leaves them
 * untouched. The one piece of shared state is the replaceable user interface pointer, which must
 * be set before an operation that should use it.
 */
#include "clients/keytransfer/Transfer.h"

#include "clients/zxpapi/zxpapi.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zxp::ktw {

namespace {

TransferUi* g_ui = nullptr;

constexpr std::uint32_t kExtAccessDenied = 0xC0070005;
constexpr std::uint32_t kExtAlreadyExists = 0xC00700B7;
constexpr std::uint32_t kExtKeyFileDamaged = 0xC0070570;
constexpr std::uint32_t kNoPairToOpenWith = 0xC01C0002; // the agent's NotFound, with nothing added

// The agent's refusals of an import, as this library reports them.
std::uint32_t importStatus(std::uint32_t result)
{
    // The reason for a refusal comes from the last error, not from result, so no other API call
    // should come between the import and this function.
    if (result == 0)
        return status::Ok;
    switch (Internal_Zxp_GetLastError()) {
    case kExtKeyFileDamaged:
        return status::IntegrityFailed;
    case kNoPairToOpenWith:
        return status::NotValid; // the key the update needs is not in this key-file
    case kExtAccessDenied:
    case kExtAlreadyExists:
        return status::Refused;
    default:
        // Errors without a mapping pass through unchanged, which lets the wizard show their code.
        return result;
    }
}

// An empty string stands for a failed lookup, so callers carry on without a name. The length is
// measured within the 17-element buffer.
std::u16string tokenName(std::uint32_t serial)
{
    std::array<char16_t, 17> name{};
    if (Zxp_GetTokenNameW(serial, name.data(), static_cast<std::uint32_t>(name.size())) != 0)
        return {};
    return std::u16string(name.data(), platform::boundedLength(name.data(), name.size()));
}

std::vector<KeyChoice> keysOf(std::uint32_t serial, std::uint32_t& result)
{
    std::vector<KeyChoice> keys;
    std::uint32_t count = 0;
    result = Zxp_GetNumEncryptionKeys(serial, &count);
    // Slots count from 1, and a failed count call skips the loop because result is already
    // nonzero. The cap keeps the cast to eight bits exact: with a count of 200, the loop stops
    // after slot 127.
    for (std::uint32_t slot = 1; result == 0 && slot <= count && slot <= 0x7F; ++slot) {
        std::array<char16_t, 17> name{};
        std::uint32_t isDefault = 0, algorithm = 0, keyId = 0;
        std::uint16_t subId = 0;
        if (Zxp_GetEncryptionKeyInformationForSlotW(serial, static_cast<std::uint8_t>(slot), name.data(),
                                                    static_cast<std::uint32_t>(name.size()), &isDefault, &algorithm,
                                                    nullptr, nullptr, &keyId, &subId, nullptr, nullptr) != 0)
            continue; // a free slot
        keys.push_back({slot, std::u16string(name.data(), platform::boundedLength(name.data(), name.size())), algorithm,
                        keyId, subId, isDefault != 0});
    }
    return keys;
}

} // namespace

TransferUi& qtTransferUi(); // TransferDialogs.cpp

TransferUi& transferUi()
{
    return g_ui != nullptr ? *g_ui : qtTransferUi();
}

void setTransferUi(TransferUi* ui)
{
    // Only the address is kept and nothing here deletes it, so the object has to outlive its use
    // or be replaced with null first.
    g_ui = ui;
}

std::u16string algorithmName(std::uint32_t algorithm)
{
    switch (algorithm) {
    case 1:
        return u"Blowfish";
    case 2:
        return u"3DES";
    case 3:
        return u"AES";
    default:
        return u"?";
    }
}

std::uint32_t statusOf(RecordError error)
{
    // Everything but Damaged gives NotValid, even None, so callers must test for None before
    // asking.
    return error == RecordError::Damaged ? status::IntegrityFailed : status::NotValid;
}

std::uint32_t makeRequest(std::uint32_t serial, Record& out)
{
    if (const std::uint32_t s = Zxp_IsTokenLoggedIn(serial); s != 0)
        return s;
    Request q;
    q.requesterSerial = serial;
    q.requesterName = fitName(tokenName(serial));
    std::uint32_t hasCode = 0;
    // A group code that can't be read is not fatal: the request goes out marked as having none,
    // with the value zeroed so that nothing left in the field gets into the record.
    if (Zxp_GetTokenGroupCode(serial, &hasCode, &q.groupCode) != 0)
        hasCode = 0;
    q.hasGroupCode = hasCode != 0;
    if (!q.hasGroupCode)
        q.groupCode = 0;
    if (const std::uint32_t s = Internal_Zxp_GetTransferPublicKey(serial, q.publicKey.data()); s != 0)
        return s;
    out = makeRecord(q);
    return status::Ok;
}

std::uint32_t answerRequest(std::uint32_t serial, WindowHandle owner, std::span<const std::uint8_t> request,
                            const std::u16string& senderAddress, Record& out)
{
    Request q;
    if (const RecordError e = readRequest(request, q); e != RecordError::None)
        return statusOf(e);
    if (const std::uint32_t s = Zxp_IsTokenLoggedIn(serial); s != 0)
        return s;
    std::uint32_t result = 0;
    const std::vector<KeyChoice> keys = keysOf(serial, result);
    if (result != 0)
        return result;
    if (keys.empty())
        return status::NotValid;

    // The lossy conversion is for display only; the update is later addressed with the requester's
    // name as it stood in the request.
    RequestView view{platform::toUtf16Lossy(q.requesterName), q.requesterSerial, q.hasGroupCode, q.groupCode,
                     senderAddress};
    const std::optional<unsigned> slot = transferUi().pickKey(owner, view, keys);
    if (!slot)
        return status::Cancelled;
    // The answer from the interface is checked against the offered list before it is narrowed to
    // eight bits, so an unknown slot counts as a cancel and nothing is sealed.
    const auto chosen = std::find_if(keys.begin(), keys.end(), [&](const KeyChoice& k) { return k.slot == *slot; });
    if (chosen == keys.end())
        return status::Cancelled;

    ZxpSealedTransferKey sealed{};
    if (const std::uint32_t s = Internal_Zxp_SealKeyForTransfer(serial, static_cast<std::uint8_t>(*slot),
                                                                q.requesterSerial, q.publicKey.data(), &sealed);
        s != 0)
        return s;
    // Only the group code is wanted here, so the other outputs are null. Zero doubles as "no group
    // code", which is also what a failed lookup becomes.
    std::uint32_t groupCode = 0;
    if (Zxp_GetEncryptionKeyInformationForSlotW(serial, static_cast<std::uint8_t>(*slot), nullptr, 0, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, &groupCode, nullptr) != 0)
        groupCode = 0;

    Update u;
    u.targetName = q.requesterName;
    // The key's parameters are taken from the sealed result and not from the list shown to the
    // user, so they describe what was actually sealed.
    u.targetSerial = sealed.targetSerial;
    u.algorithm = sealed.algorithm;
    u.keyLength = sealed.keyLength;
    u.keyId = sealed.keyId;
    u.keySubId = sealed.keySubId;
    u.hasGroupCode = groupCode != 0;
    u.groupCode = groupCode;
    u.keyName = fitName(chosen->name);
    u.slot = static_cast<std::uint8_t>(*slot);
    u.issuerSerial = serial;
    u.issuerName = fitName(tokenName(serial));
    std::memcpy(u.ephemeral.data(), sealed.ephemeral, u.ephemeral.size());
    std::memcpy(u.nonce.data(), sealed.nonce, u.nonce.size());
    std::memcpy(u.sealed.data(), sealed.ciphertext, u.sealed.size());
    std::memcpy(u.tag.data(), sealed.tag, u.tag.size());
    out = makeRecord(u);
    return status::Ok;
}

std::uint32_t importUpdate(std::uint32_t serial, WindowHandle owner, std::span<const std::uint8_t> update,
                           const std::u16string& senderAddress)
{
    Update u;
    if (const RecordError e = readUpdate(update, u); e != RecordError::None)
        return statusOf(e);
    if (const std::uint32_t s = Zxp_IsTokenLoggedIn(serial); s != 0)
        return s;
    // Not ours: refused before anyone is asked.
    if (u.targetSerial != serial)
        return status::Refused;
    const UpdateView view{platform::toUtf16Lossy(u.keyName),    u.algorithm,    u.keyLength,
                          platform::toUtf16Lossy(u.issuerName), u.issuerSerial, senderAddress};
    if (!transferUi().confirmImport(owner, view))
        return status::Cancelled;

    // The reverse of the copying in answerRequest: a field added to the sealed key has to be
    // carried in both places.
    ZxpSealedTransferKey sealed{};
    sealed.targetSerial = u.targetSerial;
    sealed.algorithm = u.algorithm;
    sealed.keyLength = u.keyLength;
    sealed.keyId = u.keyId;
    sealed.keySubId = u.keySubId;
    std::memcpy(sealed.ephemeral, u.ephemeral.data(), u.ephemeral.size());
    std::memcpy(sealed.nonce, u.nonce.data(), u.nonce.size());
    std::memcpy(sealed.ciphertext, u.sealed.data(), u.sealed.size());
    std::memcpy(sealed.tag, u.tag.data(), u.tag.size());
    const std::u16string name = platform::toUtf16Lossy(u.keyName);
    // The call reports the slot and whether a key was added; both are received and dropped, since
    // only the status is passed on.
    std::uint8_t slot = 0;
    std::uint32_t added = 0;
    return importStatus(Internal_Zxp_ImportTransferredKey(serial, &sealed, name.data(),
                                                          static_cast<std::uint32_t>(name.size()),
                                                          u.hasGroupCode ? u.groupCode : 0, &slot, &added));
}

} // namespace zxp::ktw
