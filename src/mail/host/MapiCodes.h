#pragma once
// The result values the mail host's facades answer with, as MAPI and the object model define them, and
// the property tags and types the suite's integrations read and write.
#include <cstdint>

namespace zxp::mail {

using HRESULT = std::int32_t;

constexpr HRESULT hr(std::uint32_t value)
{
    return static_cast<HRESULT>(value);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_ABORT = hr(0x80004004);
inline constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
inline constexpr HRESULT E_NOTIMPL = hr(0x80004001);
inline constexpr HRESULT E_POINTER = hr(0x80004003);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
inline constexpr HRESULT MAPI_E_CALL_FAILED = hr(0x80004005);
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = hr(0x8007000E);
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = hr(0x80070057);
inline constexpr HRESULT MAPI_E_NO_ACCESS = hr(0x80070005);
inline constexpr HRESULT MAPI_E_NO_SUPPORT = hr(0x80040102);
inline constexpr HRESULT MAPI_E_OBJECT_CHANGED = hr(0x80040109);
inline constexpr HRESULT MAPI_E_CORRUPT_DATA = hr(0x8004011B);
inline constexpr HRESULT MAPI_E_NOT_FOUND = hr(0x8004010F);
inline constexpr HRESULT MAPI_E_USER_CANCEL = hr(0x80040113);
inline constexpr HRESULT MAPI_E_TOO_BIG = hr(0x80040305);
inline constexpr HRESULT MAPI_E_COLLISION = hr(0x80040604);
inline constexpr HRESULT MAPI_E_DISK_ERROR = hr(0x80040116);

constexpr bool succeeded(HRESULT value)
{
    return value >= 0;
}

// Property types.
inline constexpr std::uint16_t PT_LONG = 0x0003;
inline constexpr std::uint16_t PT_BOOLEAN = 0x000B;
inline constexpr std::uint16_t PT_STRING8 = 0x001E;
inline constexpr std::uint16_t PT_UNICODE = 0x001F;
inline constexpr std::uint16_t PT_SYSTIME = 0x0040;
inline constexpr std::uint16_t PT_BINARY = 0x0102;

constexpr std::uint32_t propTag(std::uint16_t id, std::uint16_t type)
{
    return std::uint32_t{id} << 16 | type;
}
constexpr std::uint16_t propType(std::uint32_t tag)
{
    return static_cast<std::uint16_t>(tag & 0xFFFF);
}
constexpr std::uint16_t propId(std::uint32_t tag)
{
    return static_cast<std::uint16_t>(tag >> 16);
}

// The tags the suite's integrations use; MIME carries the ones marked so, the rest travel as properties.
inline constexpr std::uint32_t PR_MESSAGE_CLASS_W = 0x001A001F;      // "IPM.Note"
inline constexpr std::uint32_t PR_SUBJECT_W = 0x0037001F;            // Subject
inline constexpr std::uint32_t PR_MESSAGE_FLAGS = 0x0E070003;        // Maildir flags, attachments
inline constexpr std::uint32_t PR_MESSAGE_SIZE = 0x0E080003;         // the file's size
inline constexpr std::uint32_t PR_HASATTACH = 0x0E1B000B;            // attachments present
inline constexpr std::uint32_t PR_NORMALIZED_SUBJECT_W = 0x0E1D001F; // Subject less a "RE: " prefix
inline constexpr std::uint32_t PR_BODY_W = 0x1000001F;               // first text/plain part
inline constexpr std::uint32_t PR_BODY_A = 0x1000001E;               // the same, UTF-8
inline constexpr std::uint32_t PR_RTF_COMPRESSED = 0x10090102;       // the store's body snapshot
inline constexpr std::uint32_t PR_HTML = 0x10130102;                 // first text/html part, UTF-8
inline constexpr std::uint32_t PR_INTERNET_MESSAGE_ID_W = 0x1035001F;
inline constexpr std::uint32_t PR_ENTRYID = 0x0FFF0102;       // folder + unique name
inline constexpr std::uint32_t PR_SENDER_NAME_W = 0x0C1A001F; // From
inline constexpr std::uint32_t PR_SENDER_EMAIL_ADDRESS_W = 0x0C1F001F;
inline constexpr std::uint32_t PR_DISPLAY_TO_W = 0x0E04001F;
inline constexpr std::uint32_t PR_DISPLAY_CC_W = 0x0E03001F;
inline constexpr std::uint32_t PR_DISPLAY_BCC_W = 0x0E02001F;
inline constexpr std::uint32_t PR_STORE_SUPPORT_MASK = 0x340D0003;
inline constexpr std::uint32_t PR_IPM_DRAFTS_ENTRYID = 0x36D70102;
inline constexpr std::uint32_t PR_DEFAULT_STORE = 0x3400000B;
inline constexpr std::uint32_t PR_ATTACH_NUM = 0x0E210003;
inline constexpr std::uint32_t PR_ATTACH_METHOD = 0x37050003; // 1 by value, 5 embedded message
inline constexpr std::uint32_t PR_ATTACH_FILENAME_W = 0x3704001F;
inline constexpr std::uint32_t PR_ATTACH_LONG_FILENAME_W = 0x3707001F;
inline constexpr std::uint32_t PR_ATTACH_DATA_BIN = 0x37010102;
inline constexpr std::uint32_t PR_ATTACH_DATA_OBJ = 0x3701000D;
inline constexpr std::uint32_t PR_ATTACH_MIME_TAG_W = 0x370E001F;
inline constexpr std::uint32_t PR_ATTACH_SIZE = 0x0E200003;
inline constexpr std::uint32_t PR_RENDERING_POSITION = 0x370B0003;
inline constexpr std::uint32_t PR_SMTP_ADDRESS_W = 0x39FE001F;
inline constexpr std::uint32_t PR_DISPLAY_NAME_W = 0x3001001F; // an attachment's: its long file name
inline constexpr std::uint32_t PR_ATTACH_TAG = 0x370A0102;
inline constexpr std::uint32_t PR_INTERNET_CPID = 0x3FDE0003;
inline constexpr std::uint32_t PR_BODY_HTML_A = 0x1013001E;
inline constexpr std::uint32_t PR_ACCESS = 0x0FF40003; // MAPI_ACCESS_MODIFY unless the store is read-only
inline constexpr std::uint32_t MAPI_ACCESS_MODIFY = 0x1;

inline constexpr std::uint32_t MSGFLAG_READ = 0x01;
inline constexpr std::uint32_t MSGFLAG_UNSENT = 0x08;
inline constexpr std::uint32_t MSGFLAG_HASATTACH = 0x10;
inline constexpr std::uint32_t STORE_HTML_OK = 0x00010000;

inline constexpr std::uint32_t ATTACH_BY_VALUE = 1;
inline constexpr std::uint32_t ATTACH_EMBEDDED_MSG = 5;

} // namespace zxp::mail
