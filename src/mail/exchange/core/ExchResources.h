#pragma once
// The extension's texts: built in, replaced text by text by the satellite of "ZxpExch".
#include "ui/resources/Satellite.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zxp::exch {

namespace str {
inline constexpr std::uint32_t AskEncryptEncrypted = 317;
inline constexpr std::uint32_t AskEncryptBeforeSend = 318;
inline constexpr std::uint32_t SubjectPrefix = 319;
inline constexpr std::uint32_t EncryptedSubject = 320;
inline constexpr std::uint32_t MessageMayBeCorrupt = 321;
inline constexpr std::uint32_t BodyUnreadable = 326;
inline constexpr std::uint32_t BodyUnreadableAllowAccess = 327;
inline constexpr std::uint32_t BodyAccessError = 328;
inline constexpr std::uint32_t ConfigurationCaption = 293;
inline constexpr std::uint32_t EnterDataPassword = 322;
inline constexpr std::uint32_t ShowPartialText = 325;
inline constexpr std::uint32_t NoAttachmentsToDetach = 332;
inline constexpr std::uint32_t ChooseFolderOne = 333;
inline constexpr std::uint32_t ChooseFolderMany = 334;
inline constexpr std::uint32_t AttachmentsDetached = 335;
inline constexpr std::uint32_t NoKeyFileToLogIn = 336;
inline constexpr std::uint32_t AskLogIn = 337;
inline constexpr std::uint32_t Banner = 339;
inline constexpr std::uint32_t MapiFunctionsMissing = 340;
inline constexpr std::uint32_t MapiMissing = 341;
inline constexpr std::uint32_t NoSubsystem = 342;
inline constexpr std::uint32_t NotNow = 354;
inline constexpr std::uint32_t HostTooOld = 356;
inline constexpr std::uint32_t HostSetupFailed = 365;
inline constexpr std::uint32_t CtxDecryptMessage = 355;
inline constexpr std::uint32_t CtxKeyRequest = 403;
inline constexpr std::uint32_t CtxEncryptMessage = 404;
inline constexpr std::uint32_t CtxEncryptAll = 405;
inline constexpr std::uint32_t CtxProcessRequest = 406;
inline constexpr std::uint32_t CtxProcessUpdate = 407;
inline constexpr std::uint32_t CtxDecryptAttachments = 408;
inline constexpr std::uint32_t EnterFilePassword = 409;
inline constexpr std::uint32_t Caption = 410;
} // namespace str

const ui::res::ResourceModule& exchResources();
// LoadTextW: the text, or "Error loading string <id>" when the module has none.
std::u16string LoadTextW(std::uint32_t id);
// LoadTextA: the same as UTF-8, cut at a character boundary to fit `capacity` bytes with its NUL.
std::string LoadTextA(std::uint32_t id, std::size_t capacity);
// LoadPngImage: PNG `id` of the graphics-asset bundle; none when the bundle or the image is missing.
std::optional<QImage> LoadPngImage(std::uint32_t id);

} // namespace zxp::exch
