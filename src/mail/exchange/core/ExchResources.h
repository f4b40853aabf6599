/*
 * Numbers the extension's texts and declares the functions that fetch them. A constant in str is
 * only a number: the text behind it stands in the table of ExchResources.cpp, and the two meet
 * when LoadTextW or LoadTextA looks the id up. A new text therefore needs both an unused number
 * here and a table entry there. The constants are not in numerical order, so the whole list has to
 * be searched before a number is taken.
 */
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
// A satellite replaces texts by these numbers, so renumbering a constant would attach an existing
// replacement to a different text.
inline constexpr std::uint32_t DraftKeepCopy = 271;
inline constexpr std::uint32_t WordEditorUnsupported = 272;
inline constexpr std::uint32_t PrintNeedsViewer = 273;
inline constexpr std::uint32_t PrintEncryptedOnly = 274;
inline constexpr std::uint32_t PrintDecrypted = 275;
inline constexpr std::uint32_t MenuPopup = 276;
// 277-291 menu texts, 296-305 status texts, 306-315 tool tips (in the command table order).
inline constexpr std::uint32_t MenuConfiguration = 277;
// Menu ids do not map to status texts by a fixed step: 277 goes with 296 (19 apart), 281 with 298
// (17) and 284 with 300 (16), because entries such as this one have no status text. Status text
// and tool tip are always 10 apart, as 296 and 306.
inline constexpr std::uint32_t MenuAbout = 280;
inline constexpr std::uint32_t PrintFailed = 292;
inline constexpr std::uint32_t PluginDescription = 294;
inline constexpr std::uint32_t PluginDescriptionCaption = 295;
inline constexpr std::uint32_t ForceViewerTooLate = 316;
inline constexpr std::uint32_t ReadmeName = 323;
// This text and UpdateReadme break lines with CR LF, while the other multi-line texts use a bare
// LF.
inline constexpr std::uint32_t RequestReadme = 324;
// Contains one %s to be filled; PropertiesCaptionPlain has none and can be shown as it is.
inline constexpr std::uint32_t PropertiesCaption = 343;
inline constexpr std::uint32_t PropertiesCaptionPlain = 344;
inline constexpr std::uint32_t NewDraftWaiting = 345;
inline constexpr std::uint32_t NotEncrypted = 346;
inline constexpr std::uint32_t NoPropertiesNow = 347;
inline constexpr std::uint32_t EmbeddedAttachments = 348;
inline constexpr std::uint32_t NothingToEncrypt = 349;
inline constexpr std::uint32_t CannotEncryptFile = 350;
inline constexpr std::uint32_t CannotEncryptAttachment = 351;
inline constexpr std::uint32_t NoTempFolder = 352;
inline constexpr std::uint32_t RequestNotGenerated = 353;
inline constexpr std::uint32_t HeadersUnreadable = 358;
inline constexpr std::uint32_t MessageEncryptedReopen = 359;
inline constexpr std::uint32_t RequestFailedContinue = 361;
inline constexpr std::uint32_t PropertiesPageTitle = 363;
inline constexpr std::uint32_t ViewerUnavailable = 364;
inline constexpr std::uint32_t InvalidRequest = 366;
inline constexpr std::uint32_t InvalidUpdate = 367;
inline constexpr std::uint32_t RequestAttached = 368;
inline constexpr std::uint32_t UpdateSubject = 369;
inline constexpr std::uint32_t UpdateReadme = 370;
// With UpdateSubjectClose this forms a bracket around another text. The leading blank and the one
// after the colon belong to the text and must survive a replacement.
inline constexpr std::uint32_t UpdateSubjectOpen = 371;
inline constexpr std::uint32_t UpdateSubjectClose = 372;
inline constexpr std::uint32_t RequestSubject = 373;
// The four body pieces are worded to be joined in order, with the key's serial number between
// RequestBody3, which ends in a blank, and RequestBody4, which starts with two line breaks.
inline constexpr std::uint32_t RequestBody1 = 374;
inline constexpr std::uint32_t RequestBody2 = 375;
inline constexpr std::uint32_t RequestBody3 = 376;
inline constexpr std::uint32_t RequestBody4 = 377;
inline constexpr std::uint32_t FormattedWarning = 378;
inline constexpr std::uint32_t FormattedAllow = 379;
inline constexpr std::uint32_t FormattedTitle = 380;
inline constexpr std::uint32_t NotRunning = 381;
inline constexpr std::uint32_t NotRunningTitle = 382;
inline constexpr std::uint32_t ViewerForced = 385;
inline constexpr std::uint32_t ViewerForcedTitle = 386;
inline constexpr std::uint32_t MakerAddress = 387;
// Has two %s, the first standing before the word "version" and the second after it; a replacement
// that swaps them would swap the values too.
inline constexpr std::uint32_t VersionLine = 388;
inline constexpr std::uint32_t PluginName = 389;
// The later lines have no constants and are reached as AboutLine1 + n with n from 0 to 7. A ninth
// line would run into CloseButton at 398.
inline constexpr std::uint32_t AboutLine1 = 390; // 390-397: the about box's lines
inline constexpr std::uint32_t CloseButton = 398;
inline constexpr std::uint32_t NotApplicable = 399;
inline constexpr std::uint32_t UsesPassword = 400;
inline constexpr std::uint32_t KeyNotPresent = 401;
inline constexpr std::uint32_t NotActive = 402;
inline constexpr std::uint32_t ViewerOnlyInReader = 411;
inline constexpr std::uint32_t AskEncryptEncrypted = 317;
inline constexpr std::uint32_t AskEncryptBeforeSend = 318;
inline constexpr std::uint32_t SubjectPrefix = 319;
inline constexpr std::uint32_t EncryptedSubject = 320;
inline constexpr std::uint32_t MessageMayBeCorrupt = 321;
inline constexpr std::uint32_t BodyUnreadable = 326;
// Starts with a line break, as it is worded to follow another message and not to stand alone.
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
// Its placeholder is %X, which takes a number in hexadecimal, unlike the %s in the other texts
// with placeholders.
inline constexpr std::uint32_t MapiFunctionsMissing = 340;
inline constexpr std::uint32_t MapiMissing = 341;
inline constexpr std::uint32_t NoSubsystem = 342;
inline constexpr std::uint32_t NotNow = 354;
inline constexpr std::uint32_t HostTooOld = 356;
inline constexpr std::uint32_t HostSetupFailed = 365;
// The Ctx texts are lower-case phrases without a full stop, made to fit inside a sentence. This
// one has number 355, apart from the run 403-408 of the others.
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

// Gives direct access to the module for code that needs to tell a missing text from a present one,
// which LoadTextW hides behind its error text.
const ui::res::ResourceModule& exchResources();
// LoadTextW: the text, or "Error loading string <id>" when the module has none.
std::u16string LoadTextW(std::uint32_t id);
// LoadTextA: the same as UTF-8, cut at a character boundary to fit `capacity` bytes with its NUL.
std::string LoadTextA(std::uint32_t id, std::size_t capacity);
// LoadPngImage: PNG `id` of the graphics-asset bundle; none when the bundle or the image is missing.
std::optional<QImage> LoadPngImage(std::uint32_t id);

} // namespace zxp::exch
