#pragma once
// The registry calls the system's code was written against, over two SQLite hives: the machine hive
// (HKEY_LOCAL_MACHINE, in the machine-state place) and the user hive (HKEY_CURRENT_USER, in the
// user-state place). Keys and values behave as the code expects of them: names compare without
// regard to case and keep the case they were created with, values keep their type and their bytes
// exactly as written, every change to a key stamps its last-write time, and a change made by any
// process wakes the change events armed on that key in every other process.
//
// All calls are thread-safe. Open handles, events and the hive connections do not survive fork():
// a child process starts over (exec, or use nothing the parent opened).
#include "platform/WinError.h"

#include <cstddef>
#include <cstdint>

namespace zxp::win {

using REGSAM = std::uint32_t;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

// The two roots. Calls on them reach the hive of the current places (read at call time), so a
// process that moves its places (tests do) reaches the hives of the new ones.
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// Value types. Any other number is kept as it is too; these are the ones the text format names.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights. The 64-bit view is the only view, so KEY_WOW64_* are accepted and change nothing.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | KEY_QUERY_VALUE | KEY_SET_VALUE |
                                         KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK;

// RegCreateKeyExW options and dispositions. Every key outlives the process (volatile keys are kept
// like the others: nothing here restarts with the machine).
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// What a change notification reports.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;       // a subkey was added or deleted
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2; // never happens here
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;   // a value was set or deleted
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;   // never happens here
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;
inline constexpr DWORD REG_LEGAL_CHANGE_FILTER = 0x1000000F;

// Longest key name (one level) and value name, in characters.
inline constexpr DWORD kMaxKeyNameChars = 255;
inline constexpr DWORD kMaxValueNameChars = 16383;

// Keys. Sub-key paths use backslashes; a null or empty path names the key itself.
LSTATUS RegCreateKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD Reserved, const char16_t* lpClass, DWORD dwOptions,
                        REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult, DWORD* lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as the system expects).
LSTATUS RegDeleteKeyW(HKEY hKey, const char16_t* lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, const char16_t* lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes a key with everything below it; with a null sub-key, everything below hKey but hKey itself.
LSTATUS RegDeleteTreeW(HKEY hKey, const char16_t* lpSubKey);

// Values. A null or empty name is the key's default value. Data is returned exactly as stored;
// strings are not terminated on the way out when they were not stored terminated.
LSTATUS RegQueryValueExW(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, const char16_t* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, const char16_t* lpValueName);

// Enumeration: subkeys in name order (without regard to case), values in the order they were made.
// Name lengths are in characters: on entry the buffer size with its terminator, on return the
// name's length without it.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName, DWORD* lpReserved,
                      char16_t* lpClass, DWORD* lpcchClass, std::uint64_t* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, char16_t* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Counts, longest names (characters, without terminator) and data (bytes), and the last-write time
// as a FILETIME (100-nanosecond units since 1601-01-01 UTC). Keys have no class here: it reads empty.
LSTATUS RegQueryInfoKeyW(HKEY hKey, char16_t* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues, DWORD* lpcbMaxValueNameLen,
                         DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor, std::uint64_t* lpftLastWriteTime);

// Change events: stand in for the event handed to RegNotifyChangeKeyValue. Manual reset; not
// signalled when made. Its descriptor is readable exactly while it is signalled, so an event loop
// can poll it.
struct HREGEVENT__;
using HREGEVENT = HREGEVENT__*;

HREGEVENT RegCreateChangeEvent();
BOOL RegCloseChangeEvent(HREGEVENT hEvent);
BOOL RegResetChangeEvent(HREGEVENT hEvent);
// WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT, or WAIT_FAILED for a bad event. INFINITE waits for ever.
DWORD RegWaitForChangeEvent(HREGEVENT hEvent, DWORD dwMilliseconds);
int RegChangeEventFd(HREGEVENT hEvent);

// Arms a one-shot notification: the event is reset, then signalled by the first change after this
// call (by any process) that the filter covers, on the key or, with bWatchSubtree, below it. Deleting
// the watched key and closing hKey signal it too. A later call on the same event re-arms it in place
// of the earlier notification. Without an event and with fAsynchronous FALSE, the call blocks until
// the change.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HREGEVENT hEvent,
                                BOOL fAsynchronous);

// Lets go of the hive files this process keeps open between calls; the next call opens them again,
// from wherever the state folders are then. A hive a key handle still holds stays open with it.
void RegCloseCachedHives();

} // namespace zxp::win
