#pragma once
// The system information report: the sections a flags word selects, gathered into one JSON
// document, written compactly or indented, optionally compressed and base64-encoded.
#include "enterprise/sysinfo/SystemSources.h"

#include <cstdint>
#include <string>

namespace zxp::sysinfo {

struct ReportText
{
    std::uint32_t flags = 0; // bit 0: the text is a zlib stream (before base64)
    std::string text;
};

// kOk and the text, or a code and an empty text: kDeviceListFailed, kNoMemory, or kReportNotBuilt
// when anything inside a section broke off. Never throws.
std::uint32_t generateReport(std::uint32_t sections, std::uint32_t format, const SystemSources& src,
                             ReportText& out) noexcept;

} // namespace zxp::sysinfo
