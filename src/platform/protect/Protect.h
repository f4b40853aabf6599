#pragma once
// Protected values: secrets the system keeps in settings (login records, protected registry values) are
// sealed with AES-256-GCM under a key that only this user (or the machine's service account) can read,
// so that a copied settings file is useless elsewhere and any change to a blob is detected.
//
// Blob layout (little-endian):
//   0  4  magic "ZXPD"
//   4  1  format version (1)
//   5  1  scope: 1 user, 2 machine
//   6  2  description length in bytes (UTF-16LE, even)
//   8  8  key id: the first 8 bytes of SHA-256("zxp-protect-key-id" || key)
//  16 12  nonce (random per blob)
//  28  n  description, UTF-16LE, in clear
//  28+n   ciphertext, as long as the data
//  end-16 16 GCM tag
// Everything before the ciphertext, followed by the caller's entropy, is authenticated data.
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::win {

struct DATA_BLOB
{
    DWORD cbData;
    BYTE* pbData;
};

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// The blob was sealed under a key this user or machine does not have.
inline constexpr LSTATUS NTE_BAD_KEY_STATE = static_cast<LSTATUS>(0x8009000Bu);
// The key file exists but is unusable (wrong size, readable by others, not owned by this user, not a
// plain file); it is left as it is for someone to look at, never replaced.
inline constexpr LSTATUS NTE_KEYSET_ENTRY_BAD = static_cast<LSTATUS>(0x8009001Au);

// The shapes of the Windows calls. The prompt structure and reserved pointer are ignored; of the flags
// only CRYPTPROTECT_LOCAL_MACHINE matters. The output buffers are freed with freeDataBlob and
// freeDataDescription; a failure leaves its status in protectLastError().
BOOL CryptProtectData(const DATA_BLOB* pDataIn, const char16_t* szDataDescr, const DATA_BLOB* pOptionalEntropy,
                      void* pvReserved, void* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, char16_t** ppszDataDescr, const DATA_BLOB* pOptionalEntropy,
                        void* pvReserved, void* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
// Wipes and frees the output of the two calls above.
void freeDataBlob(DATA_BLOB* blob);
void freeDataDescription(char16_t* description);
// The status of this thread's last call above (the same value GetLastError() gives).
LSTATUS protectLastError();

} // namespace zxp::win

namespace zxp::platform {

enum class ProtectScope : std::uint8_t
{
    User = 1,    // key in the user-state place: only this user can unprotect
    Machine = 2, // key in the machine-state place: only the machine's owner of that place can unprotect
};

// The key file of a scope. Created on first protect (mode 0600, never overwritten).
std::filesystem::path protectKeyPath(ProtectScope scope);

// Seals `data`. `entropy` must be given again, byte for byte, to unprotect; `description` is kept in
// clear inside the blob. ERROR_INVALID_PARAMETER for a description over 32,767 characters.
[[nodiscard]] win::LSTATUS protectData(std::span<const std::uint8_t> data, ProtectScope scope,
                                       std::vector<std::uint8_t>& blob, std::span<const std::uint8_t> entropy = {},
                                       std::u16string_view description = {});

// Opens a blob made by protectData. The scope comes from the blob. Results:
//   ERROR_INVALID_DATA   truncated, malformed, altered, or the entropy differs
//   ERROR_NOT_SUPPORTED  a format version this build does not know
//   NTE_BAD_KEY_STATE    sealed under another key (another user, another machine, a replaced key file)
//   NTE_KEYSET_ENTRY_BAD the key file is unusable
// On any failure `data` is empty.
[[nodiscard]] win::LSTATUS unprotectData(std::span<const std::uint8_t> blob, SecureBuffer& data,
                                         std::span<const std::uint8_t> entropy = {},
                                         std::u16string* description = nullptr, ProtectScope* scope = nullptr);

} // namespace zxp::platform
