#pragma once
/*
 * zxpktw64: the key-transfer library. Key requests and key updates are 377-byte records (the blob
 * that travels is the record itself); an update carries one key sealed for the key-file that asked
 * for it. Results are 0 or a status code; 0x401C000A means cancelled or nothing to do. Everything
 * the library hands out (blobs and parsed records) is freed with ZXPKTW_FreeTransferData.
 *
 * Callers that bind by ordinal use ZXPKTW_GetProcByOrdinal: 1 RunWizard, 2 ProcessTransferData,
 * 5 ReadTransferFile, 8 OpenTransferData, 9 FreeTransferData, 12 GetRecordName.
 */
#include <stdint.h>
#include <uchar.h>

#if defined(ZXPKTW_BUILDING)
#define ZXPKTW_EXPORT __attribute__((visibility("default")))
#else
#define ZXPKTW_EXPORT
#endif

/* In a process without a window system the library's questions are answered from the environment,
 * each question written to standard error with its answer: the key sent for a request is the one
 * named by ZXPKTW_PICK_KEY_VARIABLE, an update is imported when ZXPKTW_IMPORT_VARIABLE is "yes".
 * Unset or not matching: the user cancelled. */
/* The result of a transfer the user cancelled, or one with nothing to do. */
#define ZXPKTW_CANCELLED 0x401C000Au

#define ZXPKTW_PICK_KEY_VARIABLE "ZENTROX_TRANSFER_KEY"
#define ZXPKTW_IMPORT_VARIABLE "ZENTROX_TRANSFER_IMPORT"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the key-transfer wizard (save a request, answer a request file, import an update file). */
ZXPKTW_EXPORT uint32_t ZXPKTW_RunWizard(uint32_t serial, void* owner);
/* 2: no input: a key request; a request and outputs: the user picks a key and the update for the
 * requester comes back; an update and no outputs: its key is imported after the user agreed. */
ZXPKTW_EXPORT uint32_t ZXPKTW_ProcessTransferData(uint32_t serial, void* owner, const void* input, uint32_t length,
                                                  void** output, uint32_t* outputLength);
/* The same, with the address of the message the transfer came in, shown to the user. */
ZXPKTW_EXPORT uint32_t ZXPKTW_ProcessTransferDataEx(uint32_t serial, void* owner, const void* input, uint32_t length,
                                                    void** output, uint32_t* outputLength,
                                                    const char16_t* senderAddress);
/* 5: the blob of a stored 377-byte record, checked. */
ZXPKTW_EXPORT uint32_t ZXPKTW_ReadTransferFile(const void* record, void** blob, uint32_t* length, uint32_t reserved1,
                                               uint32_t reserved2);
/* 8: a parsed record; any failure means "not a transfer". */
ZXPKTW_EXPORT uint32_t ZXPKTW_OpenTransferData(void** record, const void* blob, uint32_t length);
/* 9: frees what 2, 5 and 8 handed out; anything else is left alone. */
ZXPKTW_EXPORT void ZXPKTW_FreeTransferData(void* data);
/* 12: target name and target serial of the update in the file at `path`. */
ZXPKTW_EXPORT uint32_t ZXPKTW_GetRecordName(char16_t* name, const char16_t* path, char16_t* sameName, uint32_t capacity,
                                            uint32_t* serial);
ZXPKTW_EXPORT void* ZXPKTW_GetProcByOrdinal(uint32_t ordinal);

#ifdef __cplusplus
}
#endif
