#pragma once
// The driver host's requests behind the full-disk calls the enterprise client makes for its
// server: users with recovery companions, renames, forced password changes, a user recovered with
// its companion's data, the companion identities, the adoption of users, the system data's
// removal and the conversion of a fixed login. Each builds the host's record from values the
// service has already checked and returns the host's result (or the service's code for a request
// that was refused or not answered).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "clients/service/FdeRecords.h"
#include "clients/service/ServiceProtocol.h"
#include "platform/SecureBuffer.h"
#include "services/service/FdeControl.h"

namespace zxp::service {

// A pre-boot user beside its recovery companion, as the host's paired add takes it. Counts are
// the pre-boot side's bytes (255: not counted); option bytes are the password rule (minimum
// length, class bits).
struct FdeUserPair
{
    std::array<std::uint8_t, 20> name{};
    SecureBuffer digest{kDigestField};
    std::uint32_t type = 0;
    std::uint32_t rights = 0;
    std::uint8_t retries = 255;
    std::uint8_t uses = 255;
    SecureBuffer recoveryDigest{kDigestField};
    std::uint8_t recoveryRetries = 255;
    std::uint8_t recoveryUses = 255;
    std::uint8_t optionHigh = 0;
    std::uint8_t optionLow = 0;
};

// A pre-boot user name: printable ASCII, 1 to 20 characters, in its 20-byte field. The pre-boot
// side types and compares names byte by byte, so nothing else could ever log on.
std::optional<std::array<std::uint8_t, 20>> preBootName(std::u16string_view name);

// The checked form of a record's user, or the reason it is refused (0xC0010002): names printable
// ASCII of 1 to 20 bytes, digests not empty, counts that fit a byte (0 meaning "not counted"), a
// user type the call may create (0 ordinary, 2 automatic login, 4 single sign-on).
std::uint32_t readUserPair(const FdeUserRecord& record, FdeUserPair& pair);
// A name field of a record: printable ASCII up to the first NUL, nothing but NULs after it.
bool recordName(const char (&field)[kFdeRecordNameBytes], bool mayBeEmpty, std::array<std::uint8_t, 20>& name);
// A count from a record: 0 is "not counted" (255); above 255 does not fit.
bool recordCount(std::uint32_t value, std::uint8_t& count);
// A digest field: not all zero (a zero digest would open for anybody who knows the layout).
bool recordDigest(const std::uint8_t (&field)[kFdeRecordDigestBytes], SecureBuffer& digest);

// User administration "add with companion", authorised by the first administrator's digest.
std::uint32_t fdeAddUserPair(FdeControl& control, const FdeUserPair& pair, const SecureBuffer& adminDigest);
// The user's new name; the first administrator's digest authorises it.
std::uint32_t fdeRenameUser(FdeControl& control, const std::array<std::uint8_t, 20>& name,
                            const std::array<std::uint8_t, 20>& newName, const SecureBuffer& adminDigest);
// The user in that slot changes the password at the next pre-boot login.
std::uint32_t fdeForcePasswordChange(FdeControl& control, std::uint32_t slot, const SecureBuffer& adminDigest);
// The identity of the recovery companion stored in that slot; 0xC0010003 when the slot holds none.
std::uint32_t fdeCompanionIdentity(FdeControl& control, std::uint32_t slot, std::array<std::uint8_t, 16>& identity);

// A user recovered with its companion's data, as the pre-boot manager does after a recovery login:
// the companion (found by its identity's text) authorises with its digest, the user's block is
// rebuilt from the companion's key material under the new digest, and the companion is set up again
// with the same digest and `recoveryUses`.
struct FdeRecovery
{
    std::u16string_view identityText; // with or without braces
    SecureBuffer recoveryDigest{kDigestField};
    SecureBuffer newDigest{kDigestField};
    std::uint8_t recoveryUses = 255;
    std::uint8_t userRetries = 255;
    std::uint32_t userRights = 0;
};
std::uint32_t fdeRecoverUser(FdeControl& control, const FdeRecovery& recovery);

// The machine's system data block removed (the host refuses while its pre-boot file system is in use).
std::uint32_t fdeRemoveSystemData(FdeControl& control);
// The host's companion replacement for up to 32 adopted users: `data` (32 bytes) is the adoption
// data the server sent (the first administrator's digest field the host checks), each 36-byte
// record carries the host's 32-byte entry from its byte 4. The result of the batch's last record.
std::uint32_t fdeAdoptUsers(FdeControl& control, std::span<const std::uint8_t, adoption::kDataSize> data,
                            std::span<const std::uint8_t> records);

// The enrolment's conversion of a fixed login: the user (with companion) added on the machine
// administrator's authority, then the real administrator put in its place.
struct FdeFixedLoginConversion
{
    std::array<std::uint8_t, 20> adminName{};
    SecureBuffer adminDigest{kDigestField};
    std::uint8_t adminRetries = 255;
    FdeUserPair user;
};
inline constexpr std::size_t kConvertAutoRequestSize = 216;
// The enrolment's 216-byte request read and checked (0xC0010002 when it does not hold).
std::uint32_t readConvertAuto(std::span<const std::uint8_t, kConvertAutoRequestSize> request,
                              FdeFixedLoginConversion& conversion);
// 1 when the machine has no fixed login to convert.
std::uint32_t fdeConvertFixedLogin(FdeControl& control, const FdeFixedLoginConversion& conversion);

} // namespace zxp::service
