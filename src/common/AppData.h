#pragma once
// Whose the tools act for, and where they keep their logs and crash reports.
//
// The SID block names the caller's account as "S-1-22-1-<uid>" (the Unix-user authority), the one
// form the tools hand the service client library and write as a user's SID text. The service takes
// the caller from its socket anyway; the block only has to be well formed.
//
// The application-data folder is "<machine state>/Zentrox+" for programs running as root (made
// 0755: only root writes there, everyone may read the logs) and "<user state>/Zentrox+" (0700) for
// programs running as a user, with the same file names in both. No folder is shared between
// accounts for writing, so nobody can leave a link or a pipe where another account's log goes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace zxp::common {

// A process token as the tools open it: whose it is, and whether it was opened for queries.
struct UserToken
{
    std::uint32_t user = 0;
    bool canQuery = false;
};

// This process's token (its effective user), opened for queries.
UserToken OpenOwnToken();

// Points the destination at a new block holding the token user's SID; the caller frees it with
// FreeTokenUserSid. FALSE (and nothing to free) for a null destination or a token without query
// access.
win::BOOL CopyTokenUserSid(const UserToken* token, void** destination);
void FreeTokenUserSid(void* sid);

// The binary SID S-1-22-1-<uid> (16 bytes) and its text.
std::vector<std::uint8_t> unixUserSid(std::uint32_t uid);
std::u16string unixUserSidText(std::uint32_t uid);

// Stores the folder (made when missing, no trailing separator) in `folder`; FALSE and `folder`
// unchanged when it cannot be made or is not a folder of this account's own.
win::BOOL CreateCommonAppDataFolder(std::u16string& folder);

// The same as a path, and its subfolder `name` (made 0700) for files only this account may read.
bool commonAppDataFolder(std::filesystem::path& folder);
bool privateSubfolder(const std::filesystem::path& parent, const char* name, std::filesystem::path& folder);

} // namespace zxp::common
