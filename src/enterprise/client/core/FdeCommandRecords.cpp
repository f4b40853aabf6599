/*
 * Converts full-disk encryption commands and reports between their stored forms and values the
 * client can use. User commands are a fixed-offset byte record, read and written by a matching
 * pair of functions. Other parameters and reports are JSON, parsed through parseText and then
 * walked with FdeGet, which gives a null value for whatever is absent, so that lookups can be
 * chained and FdeUint turns the gap into 0. The functions on digests, partitions, disk hashes and
 * schemes build on these lookups, and MakeFdeStatusReply lays out a binary progress answer.
 */
#include "enterprise/client/core/FdeCommandRecords.h"

#include "base/ByteOrder.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "file-api/Base64.h"

#include <json/reader.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zxp::enterprise {

namespace {

// Offsets of the user commands' parameter area.
constexpr std::size_t kAtFlagsEx = 0;
// The record is packed: a name has 21 bytes (28 to 49) and a digest 32 (49 to 81). Four-byte
// values can fall on odd offsets, such as 225 and 235, so they are read and written bytewise.
// Bytes 4 to 23, 229 to 233 and 243 belong to no field here; the reader ignores them and the
// writer leaves them zero.
constexpr std::size_t kAtUserType = 24;
constexpr std::size_t kAtAdminName = 28;
constexpr std::size_t kAtAdminDigest = 49;
constexpr std::size_t kAtUserName = 81;
constexpr std::size_t kAtUserDigest = 102;
constexpr std::size_t kAtNewName = 134;
constexpr std::size_t kAtNewDigest = 155;
constexpr std::size_t kAtUserRetries = 187;
constexpr std::size_t kAtUserRights = 188;
constexpr std::size_t kAtRecoveryDigest = 192;
constexpr std::size_t kAtRecoveryUses = 224;
constexpr std::size_t kAtTestMode = 225;
constexpr std::size_t kAtInteraction = 234;
constexpr std::size_t kAtPassConfig = 235;
constexpr std::size_t kAtPassStrength = 239;
constexpr std::size_t kAtTargetSerial = 244;

// The caller must have checked that the field lies inside params. A name without a terminator in
// its field is refused; an empty one passes. `out` is already changed when the character check
// fails.
bool readName(std::span<const std::uint8_t> params, std::size_t at, std::string& out)
{
    const auto* field = reinterpret_cast<const char*>(params.data() + at);
    const std::size_t length = strnlen(field, kFdeNameField);
    if (length == kFdeNameField)
        return false;
    out.assign(field, length);
    return IsFdeName(out);
}

// Takes the full field, whatever length the digest had when written; a shorter one comes back with
// its trailing zeros.
void readDigest(std::span<const std::uint8_t> params, std::size_t at, SecureBuffer& out)
{
    out = SecureBuffer(params.data() + at, kFdeDigestField);
}

// Relies on a zero-filled `out`: the bytes behind the name are not written. A name longer than
// kFdeNameMax is cut without an error.
void writeName(std::vector<std::uint8_t>& out, std::size_t at, const std::string& name)
{
    std::memcpy(out.data() + at, name.data(), std::min(name.size(), kFdeNameMax));
}

void writeDigest(std::vector<std::uint8_t>& out, std::size_t at, const SecureBuffer& digest)
{
    std::memcpy(out.data() + at, digest.data(), std::min(digest.size(), kFdeDigestField));
}

const Json::Value& nullValue()
{
    // Static, because callers receive a reference that must outlive the call.
    static const Json::Value null;
    return null;
}

} // namespace

bool IsFdeName(std::string_view name)
{
    return name.size() <= kFdeNameMax &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::uint32_t ReadFdeUserCommandParameters(std::span<const std::uint8_t> params, FdeUserCommandParameters& out)
{
    // This one check covers every fixed offset read below. A longer area is accepted and its tail
    // ignored.
    if (params.size() < kFdeUserParamsSize)
        return kFdeBadParameters;
    // Names come first as the only fields that can be refused, so on failure the numbers and
    // digests of `out` are untouched, though names may have changed.
    if (!readName(params, kAtAdminName, out.adminName) || !readName(params, kAtUserName, out.userName) ||
        !readName(params, kAtNewName, out.newUserName))
        return kFdeBadParameters;
    out.flagsEx = loadLe32(params.data() + kAtFlagsEx);
    out.userType = loadLe32(params.data() + kAtUserType);
    readDigest(params, kAtAdminDigest, out.adminDigest);
    readDigest(params, kAtUserDigest, out.userDigest);
    readDigest(params, kAtNewDigest, out.newDigest);
    out.userRetries = params[kAtUserRetries];
    out.userRights = loadLe32(params.data() + kAtUserRights);
    readDigest(params, kAtRecoveryDigest, out.recoveryDigest);
    out.recoveryUses = params[kAtRecoveryUses];
    out.testModeValue = loadLe32(params.data() + kAtTestMode);
    out.interaction = params[kAtInteraction];
    out.passphraseConfig = loadLe32(params.data() + kAtPassConfig);
    out.passphraseStrength = loadLe32(params.data() + kAtPassStrength);
    out.targetSerial = loadLe32(params.data() + kAtTargetSerial);
    return 0;
}

std::vector<std::uint8_t> WriteFdeUserCommandParameters(const FdeUserCommandParameters& in)
{
    // The zero fill supplies name terminators, digest padding and the bytes between fields.
    std::vector<std::uint8_t> out(kFdeUserParamsSize, 0);
    storeLe32(out.data() + kAtFlagsEx, in.flagsEx);
    storeLe32(out.data() + kAtUserType, in.userType);
    writeName(out, kAtAdminName, in.adminName);
    writeDigest(out, kAtAdminDigest, in.adminDigest);
    writeName(out, kAtUserName, in.userName);
    writeDigest(out, kAtUserDigest, in.userDigest);
    writeName(out, kAtNewName, in.newUserName);
    writeDigest(out, kAtNewDigest, in.newDigest);
    out[kAtUserRetries] = in.userRetries;
    storeLe32(out.data() + kAtUserRights, in.userRights);
    writeDigest(out, kAtRecoveryDigest, in.recoveryDigest);
    out[kAtRecoveryUses] = in.recoveryUses;
    storeLe32(out.data() + kAtTestMode, in.testModeValue);
    out[kAtInteraction] = in.interaction;
    storeLe32(out.data() + kAtPassConfig, in.passphraseConfig);
    storeLe32(out.data() + kAtPassStrength, in.passphraseStrength);
    storeLe32(out.data() + kAtTargetSerial, in.targetSerial);
    return out;
}

namespace {

std::uint32_t parseText(std::string_view text, bool collectComments, Json::Value& out, std::uint32_t failure)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = collectComments;
    // The server's text: no depth that could exhaust the stack, nothing after the document.
    builder["stackLimit"] = 64;
    builder["failIfExtra"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // JsonCpp throws when nesting passes stackLimit instead of returning false, so both routes
    // must end in `failure`. `out` is assigned only after a successful parse.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return failure;
    } catch (const std::exception&) {
        return failure;
    }
    out = std::move(value);
    return 0;
}

} // namespace

std::uint32_t ParseFdeJsonParameters(std::span<const std::uint8_t> params, Json::Value& out)
{
    if (params.empty())
        return kFdeBadParameters;
    const auto* text = reinterpret_cast<const char*>(params.data());
    // The text must end with a zero byte inside the area; strnlen returning the full size means
    // there was none. Bytes after the terminator are not parsed.
    const std::size_t length = strnlen(text, params.size());
    if (length == params.size())
        return kFdeBadParameters;
    return parseText({text, length}, true, out, kFdeBadJson);
}

std::uint32_t ParseFdeReport(std::string_view text, Json::Value& out)
{
    // Unlike the command parameters, a report needs no terminator: it ends at the first zero byte
    // or at the end of the view. An empty view may hold a null pointer, so strnlen is not called
    // for it.
    const std::size_t length = text.empty() ? 0 : strnlen(text.data(), text.size());
    return parseText(text.substr(0, length), false, out, kFdeBadReport);
}

const Json::Value& FdeGet(const Json::Value& value, const char* key)
{
    // JsonCpp's find may not be used on an array, number or text, so these give null here. The
    // reference returned points into `value` and lives only as long as it does.
    if (!value.isObject())
        return nullValue();
    const Json::Value* member = value.find(key, key + std::strlen(key));
    return member != nullptr ? *member : nullValue();
}

const Json::Value& FdeFirst(const Json::Value& value)
{
    if (!value.isArray() || value.empty())
        return nullValue();
    return value[0u];
}

const Json::Value& FdeGet(const Json::Value& value, std::initializer_list<const char*> path)
{
    // A missing step gives null, and looking up a key in null gives null again, so the walk needs
    // no test of its own: without "Disk", the path Disk, Partitions ends in null.
    const Json::Value* at = &value;
    for (const char* key : path)
        at = &FdeGet(*at, key);
    return *at;
}

std::uint32_t FdeUint(const Json::Value& value)
{
    if (value.isBool())
        return value.asBool() ? 1u : 0u;
    // Keeps the low 32 bits, so -1 becomes 0xFFFFFFFF and 4294967296 becomes 0.
    if (value.isInt64())
        return static_cast<std::uint32_t>(value.asInt64());
    if (value.isUInt64())
        return static_cast<std::uint32_t>(value.asUInt64());
    if (value.isDouble()) {
        const double d = value.asDouble();
        // Converting a double outside the target's range is undefined, hence the bounds. Negative
        // values go through int32_t first: -1.5 becomes -1 and then 0xFFFFFFFF, while 2.9 becomes
        // 2.
        if (d >= -2147483648.0 && d < 4294967296.0)
            return d < 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(d)) : static_cast<std::uint32_t>(d);
    }
    // Text, null and out-of-range numbers all read as 0; a caller that must tell a missing value
    // from 0 has to test isNull itself.
    return 0;
}

std::uint32_t DecodeFdeDigest(const Json::Value& text, SecureBuffer& digest, const char16_t* what)
{
    const std::string encoded = text.isString() ? text.asString() : std::string();
    if (encoded.empty()) {
        LogPrintf(u"%s Password Hash64 is empty\n", what);
        return kFdeBadDigestOrDisk;
    }
    // Decodes into a local buffer, so `digest` keeps its old content on every failure.
    SecureBuffer decoded;
    std::size_t length = 0;
    if (maf::Base64DecodeAlloc(encoded, decoded, length) != maf::kBase64Ok) {
        LogPrintf(u"%s Password Hash64 did not decode\n", what);
        return kFdeBadDigestOrDisk;
    }
    if (length != 20 && length != 32) {
        LogPrintf(u"%s Password hash is neither 20 nor 32 bytes long, it is %u bytes\n", what,
                  static_cast<unsigned>(length));
        return kFdeBadDigestOrDisk;
    }
    // Makes the buffer's size equal the decoded length, since readers of the digest go by its
    // size.
    decoded.resize(length);
    digest = std::move(decoded);
    return 0;
}

std::uint32_t FdePartitionMask(const Json::Value& parameters)
{
    const Json::Value& partitions = FdeGet(parameters, {"Disk", "Partitions"});
    // Joins the bits of all listed partitions: 1 and 4 give 5. No list, or no bit set, means the
    // whole disk and gives all ones.
    std::uint32_t mask = 0;
    if (partitions.isArray() || partitions.isObject()) {
        for (const Json::Value& partition : partitions)
            mask |= FdeUint(FdeGet(partition, "PartitionBit"));
    }
    return mask != 0 ? mask : 0xFFFFFFFFu;
}

std::uint32_t CompareFdeDiskInfoHash(const Json::Value& parameters, const Json::Value& report, bool logMismatch)
{
    // Both sides pass through FdeUint, so a hash written as -1 equals one written as 4294967295.
    const std::uint32_t expected = FdeUint(FdeGet(parameters, {"Disk", "DiskInfoHash"}));
    const std::uint32_t reported = FdeUint(FdeGet(report, {"SystemInformation", "DiskInformation", "DiskInfoHash"}));
    if (expected == reported)
        return 0;
    if (logMismatch)
        LogPrintf(u"DiskInfoHash mismatch Server expected %u, Client reports %u\n", expected, reported);
    return kFdeDiskLayoutChanged;
}

// The first entry with the wanted number decides; `scheme` is set only when 0 is returned. A mask
// of all ones, as FdePartitionMask gives for no selection, stands for the whole disk: style 1 then
// gives 7 instead of 6, any other accepted style 0 instead of 1.
std::uint32_t FdeSchemeFromReport(const Json::Value& report, std::uint32_t disk, std::uint32_t mask,
                                  std::uint32_t& scheme)
{
    const Json::Value& disks = FdeGet(report, {"SystemInformation", "DiskInformation", "Disk"});
    if (!disks.isArray())
        return kFdeBadDigestOrDisk;
    for (const Json::Value& entry : disks) {
        const Json::Value& number = FdeGet(entry, "DiskNumber");
        // Without the null test, an entry lacking DiskNumber would read as 0 and match disk 0.
        if (number.isNull() || FdeUint(number) != disk)
            continue;
        const std::uint32_t style = FdeUint(FdeGet(entry, "PartitionScheme"));
        if (style == 0xFFFFFFFFu)
            return kFdeBadDigestOrDisk;
        const bool whole = mask == 0xFFFFFFFFu;
        scheme = style == 1 ? (whole ? 7u : 6u) : (whole ? 0u : 1u);
        return 0;
    }
    return kFdeBadDigestOrDisk;
}

std::vector<std::uint8_t> MakeFdeStatusReply(std::uint64_t fileTimeNow, const FdeProgress& progress)
{
    // Bytes not set below stay zero in the reply.
    std::vector<std::uint8_t> reply(kFdeStatusReplySize, 0);
    storeLe64(reply.data() + 20, fileTimeNow);
    storeLe32(reply.data() + 28, 40);
    storeLe32(reply.data() + 32, progress.state);
    storeLe64(reply.data() + 40, progress.done);
    storeLe64(reply.data() + 48, progress.total);
    reply[56] = progress.second;
    // Repeats only the low 32 bits of done, and only in a non-zero state: 0x100000005 gives 5
    // here, while offset 40 holds it whole.
    storeLe32(reply.data() + 64, progress.state != 0 ? static_cast<std::uint32_t>(progress.done) : 0u);
    return reply;
}

} // namespace zxp::enterprise
