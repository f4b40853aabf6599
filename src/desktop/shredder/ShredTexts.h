#pragma once
// The shredder's texts by number: "ZxpShred" for the launcher host (drop, send, about, settings) and
// "ZxpGrind" for the shredding program; each satellite may replace any of them.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::shredder {

namespace shredtxt {
enum : std::uint32_t
{
    ErrorCaption = 110,
    SettingsReadFailed = 111,
    AboutNotice = 112,
    NotLoggedIn = 113,
    Product = 114,
    PolicyForbids = 115,
    ConfirmShred = 116,
    ConfirmShredCaption = 117,
    Cancel = 118,
    Ok = 119,
    NotStarted = 120,
    SendTo = 121,
    NotInstalled = 122,
    LaunchErrorCaption = 123,
    About = 126,
    Settings = 127,
    MethodDescription1 = 128, // 128..131
    MethodLink1 = 132,        // 132..135
    MethodName1 = 136,        // 136..139
    Title = 164,
    // Texts of this system's own on Linux.
    PageFileTip = 400,
    AboutOwnership = 401,
};
} // namespace shredtxt

namespace grindtxt {
enum : std::uint32_t
{
    NotHandedOver = 130,
    ListUnreadable = 131,
    NoMemory = 132,
    ListUnqueryable = 133,
    NoKeyEvent = 134,
    AlreadyRunning = 135,
    Product = 136,
    SettingsReadFailed = 137,
    ErrorCaption = 138,
    Title = 139,
    Building = 140,
    Abort = 141,
    Complete = 142,
    Close = 143,
    ConfirmAbort = 144,
    ConfirmAbortCaption = 145,
    InternalD1085 = 146,
    InternalS401 = 147,
    ConfirmTrash = 149,
    ConfirmTrashCaption = 150,
    ConfirmTrashAbort = 151,
    ConfirmTrashAbortCaption = 153,
    TrashLeft = 154,
    TrashLeftCaption = 155,
    ReasonEncryptedRoot = 156,
    ReasonAccessDenied = 158,
    ReasonFileNotFound = 159,
    ReasonPathNotFound = 160,
    ReasonNotEmpty = 161,
    ReasonInUse = 162,
    ReasonCode = 163,
};
} // namespace grindtxt

// The graphics-asset bundle's shredder icon, which the shredding questions and the trash run's
// boxes show in place of the warning sign.
inline constexpr std::uint32_t kShredderPicture = 197;

const ui::res::ResourceModule& shredResources();
const ui::res::ResourceModule& grindResources();
std::u16string shredText(std::uint32_t id);
std::u16string grindText(std::uint32_t id);

// The overwrite methods' list names, descriptions and link texts (method 1..4), and the address of
// the Gutmann paper's epilogue that the link opens.
inline constexpr char kGutmannEpilogueAddress[] = "https://www.cs.auckland.ac.nz/~pgut001/pubs/secure_del.html";

} // namespace zxp::shredder
