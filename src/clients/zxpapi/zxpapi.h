#pragma once
/*
 * zxpapi: the token and key library. Programs call these functions with C linkage; the token, the
 * login and the key material live in the user's token agent (zxptokend), which the library starts
 * on demand, so every process of the session sees the same logged-in token and gets every token
 * event. Results are 0 or one of the codes of clients/zxpapi/Codes.h; the extended code of the
 * last failure on the calling thread comes from Internal_Zxp_GetLastError.
 *
 * Conventions: slots count from 1; names hold at most 16 UTF-16 units and are written to caller
 * buffers NUL-terminated within the capacity given; output pointers may be NULL unless said
 * otherwise; IVs are 20 bytes, of which each cipher reads the first 8 (Blowfish, 3DES) or 16 (AES).
 */
#include <stdint.h>
#include <uchar.h>

#if defined(ZXPAPI_BUILDING)
#define ZXPAPI_EXPORT __attribute__((visibility("default")))
#else
#define ZXPAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ZXP_STATUS;
/* Called on a library thread: (token serial, event code, context). */
typedef void (*ZxpTokenEventCallback)(uint32_t serial, uint32_t event, void* context);

/* Session, errors, environment */
ZXPAPI_EXPORT int32_t Zxp_Initialise(void);
ZXPAPI_EXPORT void Zxp_Uninitialise(void);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_WaitForServiceStart(void);
ZXPAPI_EXPORT uint32_t Internal_Zxp_GetLastError(void);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_GetContextForSerial(uint32_t serial, uint64_t* context);
/* For the service client's token calls. CheckTokenPassword proves the password of a set-up key-file
 * without logging in and without events; a wrong one counts towards the lock-out. ConfigureToken gives
 * a blank key-file its name (empty: the usual first name) and password in one write and then logs
 * in with it. GenerateTokenKeyPair makes the logged-in key-file's RSA pair unless it has one. */
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_CheckTokenPassword(uint32_t serial, const uint8_t digest[20]);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_ConfigureToken(uint32_t serial, const uint8_t digest[20], const char16_t* name,
                                                     uint32_t length);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_GenerateTokenKeyPair(uint32_t serial);
ZXPAPI_EXPORT int Zxp_IsTerminalServerSession(void);
ZXPAPI_EXPORT int Zxp_GetRemoteSessionInfo(void* first, void* second);

/* Token enumeration, state and properties */
ZXPAPI_EXPORT ZXP_STATUS Zxp_FindFirstToken(uint32_t* serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_FindNextToken(uint32_t* serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_IsTokenSetup(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_IsTokenLoggedIn(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_IsTokenUnlocked(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetTokenNameW(uint32_t serial, char16_t* name, uint32_t capacity);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetTokenNameA(uint32_t serial, char* name, uint32_t capacity);
ZXPAPI_EXPORT ZXP_STATUS Zxp_RenameTokenW(uint32_t serial, const char16_t* name, uint32_t length);
ZXPAPI_EXPORT ZXP_STATUS Zxp_CanRenameToken(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetTokenGroupCode(uint32_t serial, uint32_t* hasCode, uint32_t* code);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetPasswordExpirationDetails(uint32_t serial, uint32_t* ageLimitDays,
                                                          uint64_t* lastChange);
ZXPAPI_EXPORT int32_t Zxp_GetKeyFileLicenceFlags(uint32_t serial, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                                                 uint32_t reserved);
ZXPAPI_EXPORT int32_t Zxp_GetKeyFileLicencePasswordOptions(uint32_t serial, uint32_t* strength, uint32_t* configFlags);
ZXPAPI_EXPORT ZXP_STATUS Zxp_CanChangeUserPassword(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_CanCreateEncryptionKeys(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_CanDeleteEncryptedFolders(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_CanEncryptFolders(uint32_t serial);

/* Login and password */
ZXPAPI_EXPORT ZXP_STATUS Zxp_LoginWithPasswordW(uint32_t serial, const char16_t* password, uint32_t length);
ZXPAPI_EXPORT ZXP_STATUS Zxp_Login(uint32_t serial, const uint8_t digest[20]);
/* A blank (not set-up) key-file gets its first password and an empty key body; the file is replaced
 * atomically and TokenChanged is sent. Refused (extended AlreadyExists) for a key-file that is set
 * up already; it is never written over. Does not log in. */
ZXPAPI_EXPORT ZXP_STATUS Zxp_SetUpTokenWithPasswordW(uint32_t serial, const char16_t* password, uint32_t length);
ZXPAPI_EXPORT ZXP_STATUS Zxp_Logout(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_ChangeTokenPassword(uint32_t serial, const uint8_t oldDigest[20],
                                                 const uint8_t newDigest[20]);

/* Key-file token attach and location */
ZXPAPI_EXPORT ZXP_STATUS Zxp_EnableKeyFileTokenA(const char* reserved);
ZXPAPI_EXPORT ZXP_STATUS Zxp_EnableKeyFileTokenW(const char16_t* reserved);
/* Writes a blank key-file at the key-file location and attaches it (TokenArrived). Refused (extended
 * AlreadyExists) when a key-file is attached or any file is already there. */
ZXPAPI_EXPORT ZXP_STATUS Zxp_CreateBlankKeyFileToken(void);
ZXPAPI_EXPORT ZXP_STATUS Zxp_DisableKeyFileTokenA(const char* path);
ZXPAPI_EXPORT ZXP_STATUS Zxp_DisableKeyFileTokenW(const char16_t* path);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetDefaultPathToTokenStoreW(char16_t* buffer, uint32_t capacity, uint32_t fullPath);

/* Keys and slots */
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetNumEncryptionKeys(uint32_t serial, uint32_t* count);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetEncryptionKeyInformationForSlotW(uint32_t serial, uint8_t slot, char16_t* name,
                                                                 uint32_t capacity, uint32_t* isDefault,
                                                                 uint32_t* algorithm, uint32_t* keyLength,
                                                                 uint32_t* terminator, uint32_t* keyIdHigh,
                                                                 uint16_t* keySubIdLow, uint32_t* groupCode,
                                                                 uint32_t* extraWord);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetEncryptionKeyInformationForSlotA(uint32_t serial, uint8_t slot, char* name,
                                                                 uint32_t capacity, uint32_t* isDefault,
                                                                 uint32_t* algorithm, uint32_t* keyLength,
                                                                 uint32_t* terminator, uint32_t* keyIdHigh,
                                                                 uint16_t* keySubIdLow, uint32_t* groupCode,
                                                                 uint32_t* extraWord);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetEncryptionKeyInformationW(uint32_t serial, uint32_t keyId, uint16_t keySubId,
                                                          uint8_t* slot, char16_t* name, uint32_t capacity,
                                                          uint32_t* isDefault, uint32_t* algorithm, uint32_t* keyLength,
                                                          uint32_t* terminator, uint32_t* keyIdHigh,
                                                          uint16_t* keySubIdLow, uint32_t* groupCode,
                                                          uint32_t* extraWord);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetEncryptionKeyInformationA(uint32_t serial, uint32_t keyId, uint16_t keySubId,
                                                          uint8_t* slot, char* name, uint32_t capacity,
                                                          uint32_t* isDefault, uint32_t* algorithm, uint32_t* keyLength,
                                                          uint32_t* terminator, uint32_t* keyIdHigh,
                                                          uint16_t* keySubIdLow, uint32_t* groupCode,
                                                          uint32_t* extraWord);
ZXPAPI_EXPORT ZXP_STATUS Zxp_FindEncryptionKey(uint32_t serial, uint32_t keyId, uint16_t keySubId, uint8_t* slot);
ZXPAPI_EXPORT ZXP_STATUS Zxp_FindEncryptionKeyByNameW(uint32_t serial, const char16_t* name, void* reserved1,
                                                      void* reserved2, void* reserved3);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetDefaultEncryptionKey(uint32_t serial, uint8_t* slot);
ZXPAPI_EXPORT ZXP_STATUS Zxp_SetDefaultEncryptionKey(uint32_t serial, uint8_t slot);
ZXPAPI_EXPORT ZXP_STATUS Zxp_IsEncryptionKeySlotFree(uint32_t serial, uint8_t slot);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetFirstFreeEncryptionKeySlot(uint32_t serial, uint8_t* slot);
ZXPAPI_EXPORT ZXP_STATUS Zxp_AreAllEncryptionKeySlotsFree(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Zxp_CreateEncryptionKeyW(uint32_t serial, uint8_t slot, char16_t* name, uint32_t capacity,
                                                  uint32_t algorithm, uint32_t makeDefault);
ZXPAPI_EXPORT ZXP_STATUS Zxp_DeleteEncryptionKey(uint32_t serial, uint32_t keyIdHigh, uint16_t keySubIdLow,
                                                 uint32_t reserved);
ZXPAPI_EXPORT ZXP_STATUS Zxp_RenameEncryptionKeyW(uint32_t serial, uint8_t slot, const char16_t* name, uint32_t length);
/* transferRecord: a record parsed by the key-transfer library; the name it carries for the person. */
ZXPAPI_EXPORT ZXP_STATUS Zxp_GetEncryptionKeyTransferInformationW(const void* transferRecord, void* reserved1,
                                                                  void* reserved2, void* reserved3, void* reserved4,
                                                                  void* reserved5, char16_t* name, uint32_t capacity);

/* Key transfers, for the key-transfer library. A key travels sealed to the receiving key-file's
 * X25519 public key; the sealing and the unwrapping happen inside the agent, so key material never
 * reaches a caller. GetTransferPublicKey makes the key-file's pair on first use (logged in). */
typedef struct ZxpSealedTransferKey
{
    uint32_t targetSerial;
    uint32_t algorithm;
    uint32_t keyLength;
    uint32_t keyId;
    uint16_t keySubId;
    uint8_t ephemeral[32];
    uint8_t nonce[12];
    uint8_t ciphertext[32];
    uint8_t tag[16];
} ZxpSealedTransferKey;
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_GetTransferPublicKey(uint32_t serial, uint8_t publicKey[32]);
/* A 128-byte block the enterprise server encrypted for the logged-in key-file's RSA pair (PKCS #1
 * v1.5), opened in place: the plaintext left-aligned, the rest zero. And the announcement that the
 * key-file's contents were replaced (TokenChanged to every holder). */
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_UnwrapKeyBlock(uint32_t serial, uint8_t block[128]);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_AnnounceKeyFileChange(uint32_t serial);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_SealKeyForTransfer(uint32_t serial, uint8_t slot, uint32_t targetSerial,
                                                         const uint8_t publicKey[32], ZxpSealedTransferKey* out);
/* Refused (extended AccessDenied) for a key addressed to another key-file, (KeyFileDamaged) for one
 * that does not unwrap, (AlreadyExists) when the key-file holds that key id and sub-id with other
 * material; NotFound (extended NotFound) when the key-file has no transfer pair of its own to
 * open it with; the same key again answers 0 with *added 0. */
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_ImportTransferredKey(uint32_t serial, const ZxpSealedTransferKey* key,
                                                           const char16_t* name, uint32_t nameLength,
                                                           uint32_t groupCode, uint8_t* slot, uint32_t* added);

/* Key contexts for archives: a handle the agent keeps for one key of the logged-in token (zero-based
 * slot) or, with slot 0xFFFF, for a passphrase digest; the key never leaves the agent. A context
 * ends at release, logout or when the key-file goes; afterwards its calls answer NotFound. The
 * transform is that of Zxp_Encrypt (a token key) or Zxp_EncryptUsingPassphraseHash (a passphrase):
 * in place, length-preserving and its own inverse for a vector and byte offset. */
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_AcquireKeyContext(uint32_t serial, uint16_t slot, const uint8_t* digest,
                                                        uint64_t* context);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_ReleaseKeyContext(uint32_t serial, uint64_t context);
ZXPAPI_EXPORT ZXP_STATUS Internal_Zxp_EncryptWithKeyContext(uint32_t serial, uint64_t context, const uint8_t iv[20],
                                                            uint64_t byteOffset, uint8_t* data, uint32_t length);

/* Cipher, IV, hash. The transforms are their own inverse; in may equal out; outLength >= inLength. */
ZXPAPI_EXPORT ZXP_STATUS Zxp_Encrypt(uint32_t serial, uint32_t keyId, uint16_t keySubId, const uint8_t* iv,
                                     uint64_t byteOffset, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                     uint32_t outLength);
ZXPAPI_EXPORT ZXP_STATUS Zxp_EncryptUsingPassphraseHash(uint32_t serial, const uint8_t digest[20], const uint8_t* iv,
                                                        uint64_t byteOffset, const uint8_t* in, uint32_t inLength,
                                                        uint8_t* out, uint32_t outLength);
ZXPAPI_EXPORT ZXP_STATUS Zxp_GenerateIV(uint8_t iv[20]);
ZXPAPI_EXPORT int32_t Zxp_GenerateIVEx(uint8_t* buffer, uint32_t length);
ZXPAPI_EXPORT ZXP_STATUS Zxp_HashBuffer(uint8_t digest[20], const void* data, uint32_t length);
ZXPAPI_EXPORT ZXP_STATUS Zxp_HashBuffer_Start(void** context);
ZXPAPI_EXPORT ZXP_STATUS Zxp_HashBuffer_Hash(void* context, const void* data, uint32_t length, uint8_t* digest);
ZXPAPI_EXPORT ZXP_STATUS Zxp_HashBuffer_End(void* context);

/* Token events: every registered listener in every process of the session gets every event. */
ZXPAPI_EXPORT ZXP_STATUS Zxp_AddTokenEventNotifyMessage(void* window, uint32_t message);
ZXPAPI_EXPORT ZXP_STATUS Zxp_RemoveTokenEventNotifyMessage(void* window);
ZXPAPI_EXPORT ZXP_STATUS Zxp_AddTokenEventCallback(ZxpTokenEventCallback callback, void* context);
/* context NULL removes every registration of the callback. */
ZXPAPI_EXPORT ZXP_STATUS Zxp_RemoveTokenEventCallback(ZxpTokenEventCallback callback, void* context);

#ifdef __cplusplus
}

#include <filesystem>
#include <optional>

namespace zxp::zxpapi {
// Posts (message, wParam = serial, lParam = event) to a window, for the window registrations above.
// The dialog kit installs it; it is called on the library's event thread and must only queue.
// Until one is installed, window registrations are kept but nothing is posted.
using WindowPoster = void (*)(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
ZXPAPI_EXPORT void setWindowPoster(WindowPoster poster);

// Reads the user's key-file location setting (a full path; nullopt when unset). The front-end
// library installs its settings reader here at start-up; until then the default location is used.
using TokenStorePathReader = std::optional<std::filesystem::path> (*)();
ZXPAPI_EXPORT void setTokenStorePathReader(TokenStorePathReader reader);
} // namespace zxp::zxpapi
#endif
