#pragma once
// Opening and sealing a pre-boot user block with a user's credential digest: the encrypted part
// (bytes 112..495) under AES-128-CFB, its key the digest itself or, in blocks with the PBKDF2 flag,
// derived from it with the block's salt and iteration word. The driver host writes blocks this way;
// the service opens a copy to read a user's own settings with the digest the user proved.
#include <cstdint>

namespace zxp::disk::userblock {

// The 16-byte key of the block's encrypted part for the 20-byte digest.
void DeriveKey(const std::uint8_t* block, const std::uint8_t* digest, std::uint8_t* key16);
// Decrypts the block in place; true when the check value comes out. On false the block is put back
// as it was.
bool OpenInPlace(std::uint8_t* block, const std::uint8_t* digest);
// Writes the check value, encrypts the block's encrypted part in place and stores its check word.
void SealInPlace(std::uint8_t* block, const std::uint8_t* digest);

} // namespace zxp::disk::userblock
