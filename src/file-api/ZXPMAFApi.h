#pragma once
/*
 * ZXPMAFApi: the message-and-file library. Encrypted single files (.zxp) and armoured text
 * messages, keyed by a key of the logged-in token or by the digest of a passphrase.
 *
 * Every function returns 0 or a result code: the library's own (0xC01E00xx; 0x401E0015 when the
 * user cancelled, 0x401E0026 when a message was shown in the viewer) or one passed through from
 * the token library or the front-end library. W forms take UTF-16 text, A forms UTF-8. The owner
 * is the window that owns any dialog (may be null). Output pointers may be null unless said
 * otherwise. Text comes back NUL-terminated in caller buffers bounded by the capacity given; a
 * text that does not fit is never handed out cut: the call gives 0xC01E0011 and the length needed.
 */
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#include "ui/WindowHandle.h"

#if defined(ZXPMAF_BUILDING)
#define ZXPMAF_EXPORT __attribute__((visibility("default")))
#else
#define ZXPMAF_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The key choice of the file and text functions: 38 bytes, packed, little-endian. */
#pragma pack(push, 1)
typedef struct EncryptionParams
{
    uint32_t recordSize;          /* 38 (checked by the text functions) */
    uint32_t tokenSerial;         /* the logged-in token, filled in by the library */
    uint32_t keyMode;             /* 1: a key of the token; 0: a passphrase */
    uint32_t keyId;               /* key mode 1 */
    uint16_t keySubId;            /* key mode 1 */
    uint8_t passphraseDigest[20]; /* key mode 0 */
} EncryptionParams;
#pragma pack(pop)

#define ZXPMAF_ENCRYPTION_PARAMS_SIZE 38

/* File flags: 0x02 silent (no dialogs, existing target overwritten), 0x04 picker opens on the key
 * choice, 0x40 decryption may prompt for the passphrase, 0x80 overwrite without asking, 0x100 the
 * output is a working copy the caller removes once used: it still appears whole or not at all, but
 * nothing waits for it to reach the disk. */
#define ZXPMAF_FILE_SILENT 0x02u
#define ZXPMAF_FILE_KEY_FIRST 0x04u
#define ZXPMAF_FILE_MAY_PROMPT 0x40u
#define ZXPMAF_FILE_OVERWRITE 0x80u
#define ZXPMAF_FILE_WORKING_COPY 0x100u

/* Encryption flags of the text functions: 0x01 size query only, 0x02 use the caller's
 * EncryptionParams, 0x04 picker opens on the key choice, 0x08 the reader must use the viewer. */
#define ZXPMAF_MSG_SIZE_ONLY 0x01u
#define ZXPMAF_MSG_USE_PARAMS 0x02u
#define ZXPMAF_MSG_KEY_FIRST 0x04u
#define ZXPMAF_MSG_FORCE_VIEWER 0x08u
/* Decryption flags: 0x02 never prompt, 0x08 always show the viewer, 0x10 keep text decrypted
 * before a failing block without asking, 0x20 never show the viewer. */
#define ZXPMAF_MSG_NEVER_PROMPT 0x02u
#define ZXPMAF_MSG_ALWAYS_VIEWER 0x08u
#define ZXPMAF_MSG_KEEP_PARTIAL 0x10u
#define ZXPMAF_MSG_NEVER_VIEWER 0x20u

/* ---- files ---- */

/* Encrypts source into target (null: source + ".zxp") with the key the record names; the record's
 * token field receives the logged-in token. */
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFileW(WindowHandle owner, uint32_t flags, const char16_t* source,
                                           const char16_t* target, EncryptionParams* params);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFileA(WindowHandle owner, uint32_t flags, const char* source, const char* target,
                                           EncryptionParams* params);
/* Lets the user pick a key or a password first. */
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFile_PickerW(WindowHandle owner, uint32_t flags, const char16_t* source,
                                                  const char16_t* target);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFile_PickerA(WindowHandle owner, uint32_t flags, const char* source,
                                                  const char* target);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFile_KeyW(WindowHandle owner, uint32_t flags, const char16_t* source,
                                               const char16_t* target, uint32_t keyId, uint16_t keySubId);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFile_KeyA(WindowHandle owner, uint32_t flags, const char* source,
                                               const char* target, uint32_t keyId, uint16_t keySubId);
/* digest: the 20-byte passphrase digest. */
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFile_HashW(WindowHandle owner, uint32_t flags, const char16_t* source,
                                                const char16_t* target, const uint8_t* digest);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptFile_HashA(WindowHandle owner, uint32_t flags, const char* source,
                                                const char* target, const uint8_t* digest);
/* Checks and decrypts source into target (null: source less a final ".zxp"; a source without it
 * gives 0xC01E0019, as does any target that is the source). digest: passphrase digest or null. */
ZXPMAF_EXPORT uint32_t ZXPMAF_DecryptFileW(WindowHandle owner, uint32_t flags, const char16_t* source,
                                           const char16_t* target, const uint8_t* digest);
ZXPMAF_EXPORT uint32_t ZXPMAF_DecryptFileA(WindowHandle owner, uint32_t flags, const char* source, const char* target,
                                           const uint8_t* digest);
/* The key header of an encrypted file; time receives the 16-byte SYSTEMTIME of encryption (UTC). */
ZXPMAF_EXPORT uint32_t ZXPMAF_GetFileInfoW(const char16_t* path, uint32_t* keyId, uint16_t* keySubId,
                                           char16_t* algorithmName, uint32_t nameCapacity, uint32_t* passphrase,
                                           void* time, uint32_t* plainSize);
ZXPMAF_EXPORT uint32_t ZXPMAF_GetFileInfoA(const char* path, uint32_t* keyId, uint16_t* keySubId, char* algorithmName,
                                           uint32_t nameCapacity, uint32_t* passphrase, void* time,
                                           uint32_t* plainSize);

/* ---- armoured text messages ---- */

/* outLength: in the capacity of out (characters for W, bytes for A), out the message length. W
 * forms take length -1 for a NUL-terminated text. */
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptBufferAPIA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length,
                                                char* out, uint32_t* outLength);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptBufferAPIW(WindowHandle owner, uint32_t flags, const char16_t* text,
                                                int32_t length, char16_t* out, uint32_t* outLength);
/* encryptAttachments: the picker's "Encrypt Attachments" state (in/out). params: with flag 0x02 the
 * key choice (required); otherwise it receives the picker's choice for the attachments. */
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptBufferAPIExA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length,
                                                  char* out, uint32_t* outLength, int* encryptAttachments,
                                                  EncryptionParams* params);
ZXPMAF_EXPORT uint32_t ZXPMAF_EncryptBufferAPIExW(WindowHandle owner, uint32_t flags, const char16_t* text,
                                                  int32_t length, char16_t* out, uint32_t* outLength,
                                                  int* encryptAttachments, EncryptionParams* params);
/* Decrypts every message in the text. outLength: in the capacity (not 0), out the text's length. */
ZXPMAF_EXPORT uint32_t ZXPMAF_DecryptBufferAPIA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length,
                                                char* out, uint32_t* outLength);
ZXPMAF_EXPORT uint32_t ZXPMAF_DecryptBufferAPIW(WindowHandle owner, uint32_t flags, const char16_t* text,
                                                int32_t length, char16_t* out, uint32_t* outLength);
/* digest: a 20-byte passphrase digest for every passphrase message, or null to prompt once. */
ZXPMAF_EXPORT uint32_t ZXPMAF_DecryptBufferAPIExA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length,
                                                  char* out, uint32_t* outLength, const uint8_t* digest);
ZXPMAF_EXPORT uint32_t ZXPMAF_DecryptBufferAPIExW(WindowHandle owner, uint32_t flags, const char16_t* text,
                                                  int32_t length, char16_t* out, uint32_t* outLength,
                                                  const uint8_t* digest);
/* The first message's key: id pair, algorithm name, passphrase flag. */
ZXPMAF_EXPORT uint32_t ZXPMAF_GetMsgInfoA(const char* text, uint32_t length, uint32_t* keyId, uint16_t* keySubId,
                                          char* algorithmName, uint32_t nameCapacity, uint32_t* passphrase);
ZXPMAF_EXPORT uint32_t ZXPMAF_GetMsgInfoW(const char16_t* text, int32_t length, uint32_t* keyId, uint16_t* keySubId,
                                          char16_t* algorithmName, uint32_t nameCapacity, uint32_t* passphrase);

/* ---- working dialog ---- */

/* A small wait window shared by the callers of one process: each show adds a reference (and, with
 * a text, changes the text), each kill drops one, the last closes it. Callable from any thread;
 * from a thread other than the GUI thread each call waits until the GUI thread has applied it.
 * 0, or 0xC01E0001 when no window can be made (no user interface in the process). */
ZXPMAF_EXPORT uint32_t ZXPMAF_ShowWorkingDialogW(WindowHandle owner, const char16_t* text);
ZXPMAF_EXPORT uint32_t ZXPMAF_ShowWorkingDialogA(WindowHandle owner, const char* text);
/* The window, or null when none is shown. */
ZXPMAF_EXPORT WindowHandle ZXPMAF_GetWorkingDialog(void);
ZXPMAF_EXPORT void ZXPMAF_KillWorkingDialog(void);
/* Changes the text of the window shown (a null text changes nothing); the window's answer, 0. */
ZXPMAF_EXPORT intptr_t ZXPMAF_SetWorkingMessageW(const char16_t* text);
ZXPMAF_EXPORT intptr_t ZXPMAF_SetWorkingMessageA(const char* text);

/* ---- clipboard ---- */

/* The clipboard's text encrypted or decrypted in place. 0xC01E0021 no text on the clipboard,
 * 0xC01E0022 its text is empty, 0xC01E0023 the clipboard cannot be opened (no user interface),
 * 0xC01E0025 it cannot be written (the text that was there is put back); otherwise the codes of the
 * text functions, with the clipboard unchanged. */
ZXPMAF_EXPORT uint32_t ZXPMAF_Clipboard_Clear(void);
/* *empty: 1 when the clipboard's text is empty, 0 when it holds characters. */
ZXPMAF_EXPORT uint32_t ZXPMAF_Clipboard_IsEmpty(int* empty);
ZXPMAF_EXPORT uint32_t ZXPMAF_Clipboard_Encrypt(WindowHandle owner);
/* flags: those of the decryption functions. */
ZXPMAF_EXPORT uint32_t ZXPMAF_Clipboard_Decrypt(WindowHandle owner, uint32_t flags);

/* ---- folder-encryption filter interface ---- */

/* Registration and notices: 0, or 0xC023001F when the filter is not there (or, for unregister,
 * when nothing is registered). */
ZXPMAF_EXPORT uint32_t ZxpFldr_RegisterWithFilter(void);
ZXPMAF_EXPORT uint32_t ZxpFldr_UnRegisterWithFilter(void);
ZXPMAF_EXPORT uint32_t ZxpFldr_InformFolderRemove(const char16_t* path);
/* Tells the filter the old path and then the new one; the overlay serves the folder at the new path
 * when it holds the marker there. */
ZXPMAF_EXPORT uint32_t ZxpFldr_InformFolderRename(const char16_t* oldPath, const char16_t* newPath);
/* Linux additions. InformFolderProtected has the user's overlay serve a newly marked folder (starting
 * the overlay when needed) and returns once it does: 0, or 0xC023001F when the overlay cannot be
 * reached, FUSE is missing or the filter is passive; the folder is then never left marked but served
 * plain by the caller's choice, the caller undoes it. A served folder is a mount point and cannot be
 * renamed: callers inform remove, rename, then inform protected at the new path.
 * ShredProtectedFile shreds the stored file behind a path inside a served folder with the
 * secure-delete engine (which refuses the overlay's own file system): 0, 0xC023001F when no overlay
 * serves the folder, 0xC0230003 when the file was not shredded. */
ZXPMAF_EXPORT uint32_t ZxpFldr_InformFolderProtected(const char16_t* path);
ZXPMAF_EXPORT uint32_t ZxpFldr_ShredProtectedFile(const char16_t* path);
/* Queries. */
ZXPMAF_EXPORT uint32_t ZxpFldr_IsFolderProtected(const char16_t* folder);
ZXPMAF_EXPORT uint32_t ZxpFldr_HasProtectedParent(const char16_t* path);
ZXPMAF_EXPORT uint32_t ZxpFldr_GetProtectedRoot(const char16_t* path, char16_t* root, uint32_t rootLength, int* isRoot);
ZXPMAF_EXPORT uint32_t ZxpFldr_HasProtectedChild(const char16_t* folder);
ZXPMAF_EXPORT uint32_t ZxpFldr_PathIsFolder(const char16_t* path);
ZXPMAF_EXPORT int ZxpFldr_IsSlowPath(const char16_t* path);
ZXPMAF_EXPORT uint32_t ZxpFldr_IsFilterPassive(int* passive);
ZXPMAF_EXPORT uint32_t ZxpFldr_IsFileInUse(const char16_t* path);
ZXPMAF_EXPORT uint32_t ZxpFldr_GetDriveAccessState(const char16_t* path, uint32_t* state);
ZXPMAF_EXPORT uint32_t ZxpFldr_ConvertApiAlgoType(uint32_t apiAlgorithm);
ZXPMAF_EXPORT uint32_t ZxpFldr_ConvertAlgoTypeToApi(uint32_t storedAlgorithm);
/* The marker record. Names that do not fit their buffers give 0xC023000E (never cut). */
ZXPMAF_EXPORT uint32_t ZxpFldr_GetFolderInfo(const char16_t* folder, char16_t* tokenName, uint32_t tokenNameLength,
                                             char16_t* keyName, uint32_t keyNameLength, char16_t* algorithmName,
                                             uint32_t algorithmNameLength, uint32_t* apiAlgorithm, void* time,
                                             uint32_t* keyId, uint16_t* keySubId, int* hide);
ZXPMAF_EXPORT uint32_t ZxpFldr_SetFolderHideOption(const char16_t* folder, int hide);
/* Deletion. */
ZXPMAF_EXPORT uint32_t ZxpFldr_IsFolderDeleteable(const char16_t* folder);
ZXPMAF_EXPORT uint32_t ZxpFldr_DeleteEncryptedFolder(const char16_t* folder, int strict);
/* Encryptability: 0, or the first reason the folder may not be protected; with flag 0x4 the folder
 * of a system file found goes to `found` when it fits. */
ZXPMAF_EXPORT uint32_t ZxpFldr_IsFolderEncryptable(const char16_t* folder, uint32_t flags, char16_t* found,
                                                   uint32_t foundLength);

#ifdef __cplusplus
}
static_assert(sizeof(EncryptionParams) == ZXPMAF_ENCRYPTION_PARAMS_SIZE);
static_assert(offsetof(EncryptionParams, keySubId) == 16 && offsetof(EncryptionParams, passphraseDigest) == 18);
#endif
