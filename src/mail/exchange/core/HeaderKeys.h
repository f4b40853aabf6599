#pragma once
// Which key a key header is written with and read with, and the key check: shared by the message
// and the file codec, so that a header always names the key its data was encrypted with.
#include "file-api/EncFormat.h"
#include "mail/exchange/core/ExchRecords.h"
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::exch {

// Fills the header's token identifier and key reference for the caller's key-use record: its
// token, and for a key the algorithm and attribute word the token reports for it (KeyNotHeld when
// the token has no such key). A password leaves the reference zero but for `passwordAlgorithm`.
std::uint32_t NameKeyInHeader(const KeyUseRecord& use, std::uint32_t passwordAlgorithm, maf::ZxpEncHeader& header);

// The key of a header being read: the caller's record, else a password the user gives (prompt
// text `promptId`, owned by `owner`), else the header's key on the logged-in token.
std::uint32_t KeyForHeader(const maf::ZxpEncHeader& header, const KeyUseRecord* use, std::uint32_t promptId,
                           WindowHandle owner, KeyUseRecord& record);

// The key check: 0, DecryptFailed when the cipher call fails, else WrongPassword for a password
// header, WrongKeyFileKey on a key-file token, WrongKey otherwise.
std::uint32_t CheckHeaderKey(const maf::ZxpEncHeader& header, const KeyUseRecord& record);

} // namespace zxp::exch
