#pragma once
// What the library does with the caller's key-file: make a request, answer one with an update
// for the requester, import an update. Every question to the user goes through TransferUi, which
// the Qt dialogs implement and tests replace. Results are the suite's status codes.
#include "clients/keytransfer/TransferRecord.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zxp::ktw {

namespace status {
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t Cancelled = 0x401C000A;      // the user said no, or nothing to do
inline constexpr std::uint32_t GeneralFailure = 0xC01C0001; // bad arguments
inline constexpr std::uint32_t Refused = 0xC01C0005;        // addressed to another key-file; key held differently
inline constexpr std::uint32_t NoMemory = 0xC01C0008;
inline constexpr std::uint32_t NotValid = 0xC01E0013;        // not a transfer; no key to give or take
inline constexpr std::uint32_t IntegrityFailed = 0xC01E0014; // damaged or altered
} // namespace status

struct KeyChoice
{
    unsigned slot = 0;
    std::u16string name;
    std::uint32_t algorithm = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    bool isDefault = false;
};

struct RequestView
{
    std::u16string requesterName;
    std::uint32_t requesterSerial = 0;
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
    std::u16string senderAddress; // empty when the caller gave none
};

struct UpdateView
{
    std::u16string keyName;
    std::uint32_t algorithm = 0;
    std::uint32_t keyLength = 0;
    std::u16string issuerName;
    std::uint32_t issuerSerial = 0;
    std::u16string senderAddress;
};

class TransferUi
{
public:
    virtual ~TransferUi() = default;
    // The slot to send, or nullopt when the user cancels.
    virtual std::optional<unsigned> pickKey(WindowHandle owner, const RequestView& request,
                                            const std::vector<KeyChoice>& keys) = 0;
    virtual bool confirmImport(WindowHandle owner, const UpdateView& update) = 0;
};

// The Qt dialogs; a test puts its own in (nullptr: the dialogs again).
TransferUi& transferUi();
void setTransferUi(TransferUi* ui);

std::u16string algorithmName(std::uint32_t algorithm);

// A request for the key-file's keys, from the key-file `serial` (logged in).
std::uint32_t makeRequest(std::uint32_t serial, Record& out);
// The update that answers `request`; Cancelled and no record when the user picks nothing, NotValid
// when the key-file holds no key.
std::uint32_t answerRequest(std::uint32_t serial, WindowHandle owner, std::span<const std::uint8_t> request,
                            const std::u16string& senderAddress, Record& out);
// Imports the key an update carries, after the user agreed.
std::uint32_t importUpdate(std::uint32_t serial, WindowHandle owner, std::span<const std::uint8_t> update,
                           const std::u16string& senderAddress);

// The status a record error gives.
std::uint32_t statusOf(RecordError error);

} // namespace zxp::ktw
