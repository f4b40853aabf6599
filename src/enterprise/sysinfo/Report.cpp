/*
 * Produces the report in stages: gather fills one JSON tree, serialise turns it into text, and
 * compression and base64 then replace that text in place when asked for. generateReport runs the
 * stages in this order and turns failures into codes. The sections word picks the optional parts,
 * while the operating system, keyboards, EFI and USB steps always run. Several steps write below
 * the same nodes, and the disk model is read once and shared.
 */
#include "enterprise/sysinfo/Report.h"

#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/SysinfoCodes.h"

#include "file-api/Base64.h"

#include <json/writer.h>
#include <zlib.h>

#include <new>
#include <system_error>
#include <vector>

namespace zxp::sysinfo {

namespace {

constexpr std::uint32_t kCompressedFlag = 1;

// The hook is optional, so an empty one is skipped. It runs inside generateReport's try block: an
// exception from it ends the report with a code.
void before(const SystemSources& src, const char* section)
{
    if (src.beforeSection)
        src.beforeSection(section);
}

std::string serialise(const Json::Value& root, bool indented)
{
    // These two writers give the layout the server's parsers have always been fed; the newer stream
    // writers differ in white space.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (indented) {
        Json::StyledWriter writer;
        return writer.write(root);
    }
    Json::FastWriter writer;
    // Writes a space after each colon, "maj": 6 instead of "maj":6. Dropping it would change the
    // white space of the compact form.
    writer.enableYAMLCompatibility();
    return writer.write(root);
#pragma GCC diagnostic pop
}

// The result is that of the USB step alone; other steps that fail only leave members out, and
// addFdeUsers' code is ignored. JsonCpp keeps object members sorted by key, so the order of the
// calls doesn't show in the text.
std::uint32_t gather(std::uint32_t sections, std::uint32_t format, const SystemSources& src, Json::Value& root)
{
    Json::Value& si = root["SystemInformation"];
    si["Style"] = (format & kStyle3) != 0 ? 3u : 1u;
    si["Result"] = 0;
    si["Flags"] = sections;
    // This is the format after generateReport has adjusted it: a request for kCompress alone shows
    // the kBase64 bit as well.
    si["FlagsEx"] = format;
    si["Version"]["maj"] = 1;
    si["Version"]["min"] = 1;
    si["Version"]["bugfix"] = 0;
    si["Version"]["build"] = 20;
    si["Timestamp"] = static_cast<Json::Int64>(src.now());

    before(src, "OsInformation");
    addOsInformation(src, si["OsInformation"]);
    before(src, "Keyboards");
    addKeyboardLayouts(src, si["OsInformation"]);
    if ((sections & kProduct) != 0) {
        before(src, "ZXPInformation");
        addProductInformation(src, sections, si["ZXPInformation"]);
    }
    if ((sections & kEnterprise) != 0) {
        before(src, "ESInformation");
        addEsInformation(si["ZXPInformation"]);
    }
    // One look at the disks serves the disk section and the compatibility hints.
    DiskModel disks;
    if ((sections & (kDisks | kCompatibility)) != 0) {
        before(src, "DiskModel");
        populateDiskModel(src, disks);
    }
    if ((sections & kDisks) != 0) {
        before(src, "DiskInformation");
        addDiskInformation(src, disks, si);
    }
    if ((sections & kEbda) != 0) {
        before(src, "EBDA");
        addEbda(src, si["Hardware"]);
    }
    before(src, "EFI");
    std::error_code ec;
    // With the error_code a failed check simply reads as no EFI. The throwing form would reach
    // generateReport's catch and cost the whole report.
    const bool efi = std::filesystem::exists(src.root / "sys/firmware/efi", ec);
    si["Hardware"]["EFI"] = efi;
    std::uint32_t secureBoot = 0;
    // SecureBoot is left out when the query fails, so a missing member differs from false.
    if (efi && src.isSecureBoot(&secureBoot) == 0)
        si["Hardware"]["SecureBoot"] = secureBoot != 0;
    if ((sections & kSmbios) != 0) {
        before(src, "SMBIOS");
        addSmbiosInformation(src, si["Hardware"]);
    }
    // Skipped when the full section is wanted, because its mask 0xFFF includes the users item 0x4.
    // isFdeActive comes last so that the driver is asked only when the flags call for it.
    if ((sections & kFdeUsers) != 0 && (sections & kFullDisk) == 0 && isFdeActive(src)) {
        before(src, "UserData");
        addFdeUsers(src, si["ZXPInformation"]["FDE"]["UserData"]);
    }
    if ((sections & kFullDisk) != 0 && isFdeActive(src)) {
        before(src, "FDE");
        addFdeInformation(src, 0xFFF, si["ZXPInformation"]["FDE"]);
    }
    if ((sections & kActiveToken) != 0) {
        before(src, "ActiveToken");
        addActiveToken(src, si["ZXPInformation"]["ActiveToken"]);
    }
    if ((sections & kCompatibility) != 0) {
        before(src, "Compatibility");
        addCompatibility(src, disks, si);
    }
    before(src, "USB");
    return addUsbDevices(src, si["USB"]);
}

// Compressed into zlib's bound for the text; the plain text stays when anything fails.
bool compressText(const SystemSources& src, std::string& text)
{
    const std::size_t n = text.size();
    // The same sum as zlib's compressBound: for 100000 bytes it is 100000 + 24 + 6 + 0 + 13 =
    // 100043.
    std::vector<std::uint8_t> packed(n + n / 4096 + n / 16384 + n / 33554432 + 13);
    unsigned long length = packed.size();
    if (src.compress(packed.data(), &length, reinterpret_cast<const std::uint8_t*>(text.data()), n,
                     Z_BEST_COMPRESSION) != Z_OK ||
        length > packed.size())
        return false;
    text.assign(reinterpret_cast<const char*>(packed.data()), length);
    return true;
}

} // namespace

std::uint32_t generateReport(std::uint32_t sections, std::uint32_t format, const SystemSources& src,
                             ReportText& out) noexcept
{
    // Cleared first and filled only at the very end, so each failing return leaves an empty text.
    out = ReportText{};
    try {
        // A zlib stream is binary, so it is always encoded. The encoding stays on even if
        // compression fails; the flags then remain 0, telling the reader not to inflate after
        // decoding.
        if ((format & kCompress) != 0)
            format |= kBase64;
        Json::Value root;
        if (const std::uint32_t rc = gather(sections, format, src, root); rc != kOk)
            return rc;
        ReportText report;
        report.text = serialise(root, (format & kIndented) != 0);
        if ((format & kCompress) != 0 && compressText(src, report.text))
            report.flags = kCompressedFlag;
        if ((format & kBase64) != 0) {
            SecureBuffer encoded;
            std::size_t length = 0;
            if (maf::Base64EncodeAlloc(
                    std::span(reinterpret_cast<const std::uint8_t*>(report.text.data()), report.text.size()), encoded,
                    length) != maf::kBase64Ok)
                return kNoMemory;
            report.text.assign(reinterpret_cast<const char*>(encoded.data()), length);
        }
        out = std::move(report);
        return kOk;
    } catch (const std::bad_alloc&) {
        // Must stand before the catch-all, or running out of memory would be reported as
        // kReportNotBuilt. Nothing may escape, since the function is noexcept and the program
        // would be terminated.
        return kNoMemory;
    } catch (...) {
        return kReportNotBuilt;
    }
}

} // namespace zxp::sysinfo
