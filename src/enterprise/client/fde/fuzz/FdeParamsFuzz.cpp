// The full-disk commands' parameter areas as the server could send them: the first byte picks the
// reader (even: the user commands' binary layout, odd: the start and decryption commands' JSON),
// the rest is the area. Readers never read outside the area, never throw, and what they accept
// reads back the same.
#include "enterprise/client/core/FdeCommandRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace zxp::enterprise;

void binary(std::span<const std::uint8_t> area)
{
    FdeUserCommandParameters read;
    if (ReadFdeUserCommandParameters(area, read) != 0)
        return;
    if (!IsFdeName(read.adminName) || !IsFdeName(read.userName) || !IsFdeName(read.newUserName))
        std::abort();
    const std::vector<std::uint8_t> again = WriteFdeUserCommandParameters(read);
    FdeUserCommandParameters reread;
    if (ReadFdeUserCommandParameters(again, reread) != 0 || reread.userName != read.userName ||
        reread.targetSerial != read.targetSerial || reread.recoveryUses != read.recoveryUses)
        std::abort();
}

void json(std::span<const std::uint8_t> area)
{
    Json::Value params;
    if (ParseFdeJsonParameters(area, params) != 0)
        return;
    // Every member the start and decryption commands read, the document standing in for the
    // report as well.
    (void)FdePartitionMask(params);
    (void)CompareFdeDiskInfoHash(params, params, false);
    std::uint32_t scheme = 0;
    const std::uint32_t disk = FdeUint(FdeGet(params, {"Disk", "DiskNumber"}));
    if (FdeSchemeFromReport(params, disk, 0xFFFFFFFF, scheme) == 0 && scheme != 0 && scheme != 7)
        std::abort();
    const Json::Value& user = FdeFirst(FdeGet(params, "Users"));
    for (const Json::Value* digest : {&FdeGet(params, {"Administrator", "Password", "Hash64"}),
                                      &FdeGet(user, {"Password", "Hash64"}), &FdeGet(user, {"Recovery", "Hash64"})}) {
        zxp::SecureBuffer out;
        if (DecodeFdeDigest(*digest, out, u"Fuzz") == 0 && out.size() != 20 && out.size() != 32)
            std::abort();
    }
    for (const char* key : {"Flags", "StartFDEMode", "RebootCount", "Keyboard"})
        (void)FdeUint(FdeGet(params, key));
    for (const char* key : {"UserType", "UserRights", "UserTarget", "PasswordStrength", "PasswordConfig"})
        (void)FdeUint(FdeGet(user, key));
    (void)FdeUint(FdeGet(params, {"Options", "SafeStart"}));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> area(data + 1, size - 1);
    if ((data[0] & 1) == 0)
        binary(area);
    else
        json(area);
    return 0;
}
