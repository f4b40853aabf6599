/*
 * Names the add-in's texts and declares the two ways to fetch them. Code passes a constant from
 * str to loadText() for a fixed text, or to formatText() with arguments where the text has
 * placeholders. The numbers are also the keys by which a satellite replaces a text, so changing
 * one here detaches it from existing satellites. Gaps in the numbering, such as 240 and 253, have
 * no text in the built-in table.
 */
#pragma once
// The add-in's texts, by number: built in, replaced text by text by the satellite "ZxpOl2K7".
#include <cstdarg>
#include <cstdint>
#include <string>

namespace zxp::mail::addin {

namespace str {
inline constexpr std::uint32_t FormattedTextQuestion = 204;
inline constexpr std::uint32_t AlwaysAllow = 202;
inline constexpr std::uint32_t ErrorCaption = 223;
inline constexpr std::uint32_t NoMessageAccess = 224;
inline constexpr std::uint32_t DetachFolderTitle = 225;
inline constexpr std::uint32_t AttachmentNotDecrypted = 226;
inline constexpr std::uint32_t ProcessComplete = 227;
// A separate text for exactly one, because the counted form below would read "1 attachments
// detached."
inline constexpr std::uint32_t OneDetached = 228;
// Takes the count as an unsigned number (%u).
inline constexpr std::uint32_t SomeDetached = 229;
// Takes the error code (%X); the 0x in front is part of the text.
inline constexpr std::uint32_t CreateFileFailed = 230;
inline constexpr std::uint32_t AddAttachmentFailed = 231;
inline constexpr std::uint32_t MailItemAccessFailed = 232;
inline constexpr std::uint32_t ReadmeName = 233;
inline constexpr std::uint32_t NoKeyFile = 234;
inline constexpr std::uint32_t OpenFileFailed = 235;
inline constexpr std::uint32_t ReplyFailed = 236;
inline constexpr std::uint32_t ProcessingKeyIssue = 237;
inline constexpr std::uint32_t ProcessingKeyRequest = 238;
inline constexpr std::uint32_t UpdateFailed = 239;
// Takes two numbers, printed as eight and then four hex digits to form one serial number.
inline constexpr std::uint32_t RequestReplyBody = 241;
inline constexpr std::uint32_t ProductName = 242;
inline constexpr std::uint32_t GroupEncryption = 243;
inline constexpr std::uint32_t EncryptNow = 244;
inline constexpr std::uint32_t EncryptNowTip = 245;
inline constexpr std::uint32_t EncryptOnSend = 246;
inline constexpr std::uint32_t EncryptOnSendTip = 247;
inline constexpr std::uint32_t EncryptAndSend = 248;
inline constexpr std::uint32_t EncryptAndSendTip = 249;
inline constexpr std::uint32_t ForceViewer = 250;
inline constexpr std::uint32_t ForceViewerTip = 251;
inline constexpr std::uint32_t GroupDecryption = 252;
inline constexpr std::uint32_t GroupKeyTransfer = 254;
inline constexpr std::uint32_t RequestKey = 255;
inline constexpr std::uint32_t DecryptNow = 256;
inline constexpr std::uint32_t DetachAttachments = 257;
inline constexpr std::uint32_t MessageInfo = 258;
inline constexpr std::uint32_t ProcessKeyUpdate = 259;
inline constexpr std::uint32_t ProcessKeyRequest = 260;
// Takes one error code, at the end of its second line.
inline constexpr std::uint32_t SelectionEventsFailed = 261;
inline constexpr std::uint32_t MessageEventsFailed = 262;
inline constexpr std::uint32_t PolicyForbids = 266;
inline constexpr std::uint32_t EncryptionError = 267;
inline constexpr std::uint32_t NoMessageText = 269;
// Ends with the colon and no space, so a caller that appends a subject has to add the gap.
inline constexpr std::uint32_t SubjectPrefix = 270;
inline constexpr std::uint32_t EncryptedSubject = 271;
inline constexpr std::uint32_t BodyNotEncrypted = 272;
inline constexpr std::uint32_t BodyLengthFailed = 273;
inline constexpr std::uint32_t DependencyMissing = 274;
inline constexpr std::uint32_t DependencyCaption = 275;
// Fetch with loadText(): it has no placeholders and is longer than formatText() returns.
inline constexpr std::uint32_t RequestReadme = 276;
inline constexpr std::uint32_t EncryptingAttachments = 277;
inline constexpr std::uint32_t AttachmentNotEncrypted = 278;
inline constexpr std::uint32_t PropertyPageFailed = 279;
inline constexpr std::uint32_t UpdateReadme = 280;
// The only text here with a %s; the image name goes in as a pointer to UTF-16 text.
inline constexpr std::uint32_t ImageFailed = 281;
inline constexpr std::uint32_t InfoPassword = 282;
inline constexpr std::uint32_t InfoPasswordType = 283;
inline constexpr std::uint32_t InfoNotApplicable = 284;
inline constexpr std::uint32_t InfoKeyHeld = 285;
inline constexpr std::uint32_t InfoKeyMissing = 286;
inline constexpr std::uint32_t InfoKeyUnknown = 287;
inline constexpr std::uint32_t InfoNotEncrypted = 288;
inline constexpr std::uint32_t InfoNotEncryptedType = 289;
// Takes the error code met while the message info was read.
inline constexpr std::uint32_t InfoError = 290;
inline constexpr std::uint32_t InfoUnknownType = 291;
inline constexpr std::uint32_t NotDecrypted = 292;
inline constexpr std::uint32_t FriendlyName = 293;
inline constexpr std::uint32_t BodyReadFailed = 294;
inline constexpr std::uint32_t OptionsLabel = 295;
inline constexpr std::uint32_t OptionsGroupMain = 296;
inline constexpr std::uint32_t OptionsGroup = 297;
// Has the same built-in wording as OptionsLabel and OptionsGroup, but its own number, so a
// satellite can word each of them differently.
inline constexpr std::uint32_t OptionsLabelInspector = 298;
inline constexpr std::uint32_t PlainTextConverted = 299;
} // namespace str

// The whole text, or an empty one when neither the satellite nor the built-in table has it.
std::u16string loadText(std::uint32_t id);
// The text used as a printf format (%s takes UTF-16 text, %X and %d numbers), the result cut to
// 1023 characters, never refused for its length.
std::u16string formatText(std::uint32_t id, ...);

} // namespace zxp::mail::addin
