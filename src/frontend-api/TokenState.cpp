// Which token is present and logged in, and the disk-encryption state of the machine.
#include "base/ByteOrder.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/ServiceClient.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"

#include <new>
#include <vector>

namespace zxp::feapi {

// Finds the flags of the user named in the hook information by looking that index up in the
// service's user list. flags is written only on code::Ok; every other return leaves the caller's
// value alone.
std::uint32_t currentFdeUserFlags(std::uint32_t& flags)
{
    ServiceClient& service = serviceClient();
    if (service.fdeCheckUninstallConditions() == 0)
        return fde::kResultNoStatusBlock;
    (void)service.fdeGetRecoveryState();
    std::uint8_t hook[kHookInfoSize] = {};
    if (const std::uint32_t st = service.fdeGetHookInfo(hook); st != 0)
        return st;
    // A failed limit query is not fatal: 254 entries are assumed. A reported limit of 0x10000
    // still passes the check below, 0x10001 does not.
    std::uint32_t limit = 0;
    if (service.fdeGetUserLimit(&limit) != 0)
        limit = 254;
    // A service that names an absurd number of users gets no absurd buffer.
    if (limit > 0x10000)
        return code::NoMemory;
    std::vector<std::uint8_t> list;
    try {
        // The limit is widened to size_t before the multiplication, and the slack leaves room
        // beyond the entries themselves. The zero fill gives unwritten bytes a defined value.
        list.assign(static_cast<std::size_t>(limit) * kUserEntrySize + kUserListSlack, 0);
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
    // In: the buffer's capacity. Out: the size the service reports.
    std::uint32_t size = static_cast<std::uint32_t>(list.size());
    if (const std::uint32_t st = service.fdeGetUserList(list.data(), &size); st != 0)
        return st;
    // Only what the service says it wrote, and never more than the buffer holds.
    const std::size_t filled = std::min<std::size_t>(size, list.size());
    // The length test must come first, since the tag may only be read once a whole list head is
    // known to be there.
    if (filled < kUserListHead || loadLe32(list.data()) != kUserListTag)
        return fde::kResultNotUserBlock;
    const std::uint32_t count = loadLe32(list.data() + 8);
    // The count comes from the service, so it is capped by the number of whole entries in the
    // filled bytes. With a count of 10 but room for 3 and a half entries, the walk stops after 3.
    const std::size_t fits = (filled - kUserListHead) / kUserEntrySize;
    const std::size_t walk = std::min<std::size_t>(count, fits);
    for (std::size_t i = 0; i < walk; ++i) {
        const std::uint8_t* entry = list.data() + kUserListHead + i * kUserEntrySize;
        // An entry not in use is skipped even if its index matches.
        if (loadLe32(entry + kUserEntryInUse) != 0 && entry[kUserEntryIndex] == hook[kHookInfoUserIndex]) {
            flags = loadLe32(entry + kUserEntryFlags);
            return code::Ok;
        }
    }
    return fde::kResultUserNotFound;
}

} // namespace zxp::feapi

using namespace zxp::feapi;

extern "C" {

// Looks for a logged-in token, and enables the default key-file token only when no token is found
// at all. If tokens exist but none is logged in, both outputs are 0 and the result is still Ok.
// Either output pointer may be null.
std::uint32_t ZxpFEApi_InsertSWTokenAndResolveLoginState(std::uint32_t* insertedSerial, std::uint32_t* loggedInSerial)
{
    TokenCalls& tokens = tokenCalls();
    startupLog(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - In.\n");
    std::uint32_t inserted = 0, loggedIn = 0, result = code::Ok;
    std::uint32_t serial = 0;
    if (tokens.findFirstToken(&serial) != 0) {
        startupLog(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - Inserting default token.\n");
        result = tokens.enableKeyFileToken();
        if (result != 0) {
            startupLogf(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - Insert default token failed - %08X.\n",
                        result);
        } else {
            startupLog(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - Inserted default token.\n");
            // The enable call returns only a status, so a second search supplies the serial. If
            // that search finds nothing, inserted stays 0 while the result remains 0. The new
            // token is not tested for login.
            if (tokens.findFirstToken(&serial) == 0) {
                startupLogf(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - Found default token. %08X.\n",
                            serial);
                inserted = serial;
            }
        }
    } else {
        startupLogf(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - Found an inserted token. %08X.\n", serial);
        // The first search already delivered a serial, so it is tested before moving on; the first
        // logged-in token wins.
        do {
            if (tokens.isTokenLoggedIn(serial) == 0) {
                startupLogf(true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - Found a logged in token. %08X.\n",
                            serial);
                loggedIn = serial;
                break;
            }
        } while (tokens.findNextToken(&serial) == 0);
    }
    if (insertedSerial != nullptr)
        *insertedSerial = inserted;
    if (loggedInSerial != nullptr)
        *loggedInSerial = loggedIn;
    startupLogf(
        true, u"ZxpFEApi_InsertSWTokenAndResolveLoginState() - returning 0x%08X (inserted:0x%08X, loggedin:0x%08X).\n",
        result, inserted, loggedIn);
    return result;
}

// Prefers the first logged-in token and falls back to the first token found. With tokens A and B,
// B logged in gives B and TRUE; neither logged in gives A and FALSE. The status is that of the
// first search alone, so 0 means a token is present, not that one is logged in.
std::uint32_t ZxpFEApi_GetLoggedInToken(std::uint32_t* serial, BOOL* loggedIn)
{
    TokenCalls& tokens = tokenCalls();
    std::uint32_t first = 0, found = 0;
    BOOL isLoggedIn = FALSE;
    const std::uint32_t status = tokens.findFirstToken(&first);
    if (status == 0) {
        found = first;
        std::uint32_t s = first;
        do {
            if (tokens.isTokenLoggedIn(s) == 0) {
                found = s;
                isLoggedIn = TRUE;
                break;
            }
        } while (tokens.findNextToken(&s) == 0);
    }
    if (serial != nullptr)
        *serial = found;
    if (loggedIn != nullptr)
        *loggedIn = isLoggedIn;
    return status;
}

BOOL ZxpFEApi_HaveSetupToken(void)
{
    std::uint32_t serial = 0;
    // Only the first token found is examined. The short circuit keeps isTokenSetup from being
    // asked about a serial that was never filled in.
    return tokenCalls().findFirstToken(&serial) == 0 && tokenCalls().isTokenSetup(serial) == 0 ? TRUE : FALSE;
}

std::uint32_t ZxpFEApi_QueryFDEState(BOOL* inUse, BOOL* recovery)
{
    ServiceClient& service = serviceClient();
    if (service.fdeCheckUninstallConditions() == 0) {
        if (inUse != nullptr)
            *inUse = FALSE;
        if (recovery != nullptr)
            *recovery = FALSE;
        return code::Ok;
    }
    if (inUse != nullptr)
        *inUse = TRUE;
    // This status is both the source of recovery (TRUE only for 0) and the return value, so a
    // non-zero return still comes with the requested outputs written.
    const std::uint32_t st = service.fdeGetRecoveryState();
    if (recovery != nullptr)
        *recovery = st == 0 ? TRUE : FALSE;
    return st;
}

std::uint32_t ZxpFEApi_QueryCurrentFDEUserFlags(std::uint32_t* flags)
{
    std::uint32_t f = 0;
    const std::uint32_t st = currentFdeUserFlags(f);
    // On failure the caller's word stays untouched, so the status has to be checked before using
    // it.
    if (st == code::Ok && flags != nullptr)
        *flags = f;
    return st;
}

std::uint32_t ZxpFEApi_CheckForFDEForceChangePassword(void)
{
    std::uint32_t flags = 0;
    const std::uint32_t st = currentFdeUserFlags(flags);
    // Bit 0 of the flags starts the password change program. The return value reports the flag
    // lookup only, not whether that program started.
    if (st == code::Ok && (flags & 1))
        ZxpFEApi_ChangeFDEUserPassword();
    return st;
}

} // extern "C"
