// The library's exports: the report in a record the caller releases, and the ISMBiosData interface.
#include "enterprise/sysinfo/zxpsysinfo.h"

#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

using namespace zxp::sysinfo;

// Carries the report across a C boundary, where failures must travel as codes and not as
// exceptions. The exported call clears the caller's pointer, and generate then builds the text,
// copies it into calloc memory and sets the pointer only when everything has worked, so any
// failure leaves it null. The caller owns the record and must return it through
// FreeSystemInformationReport, which releases both blocks.
std::uint32_t generate(std::uint32_t sections, std::uint32_t format, SystemInformationReport** report) noexcept
{
    try {
        ReportText made;
        const std::uint32_t rc = generateReport(sections, format, realSources(), made);
        if (rc != kOk)
            return rc;
        // The record's length is 32 bits wide, so a longer text would be cut short by the cast
        // below.
        if (made.text.size() >= std::numeric_limits<std::uint32_t>::max())
            return kNoMemory;
        auto* record = static_cast<SystemInformationReport*>(std::calloc(1, sizeof(SystemInformationReport)));
        char* text = static_cast<char*>(std::calloc(made.text.size() + 1, 1));
        // free accepts null, so one branch covers either allocation failing.
        if (record == nullptr || text == nullptr) {
            std::free(record);
            std::free(text);
            return kNoMemory;
        }
        std::memcpy(text, made.text.data(), made.text.size());
        record->flags = made.flags;
        record->length = static_cast<std::uint32_t>(made.text.size());
        record->text = text;
        *report = record;
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        return kReportNotBuilt;
    }
}

} // namespace

extern "C" std::uint32_t GenerateSystemInformationReport(std::uint32_t sectionFlags, std::uint32_t formatFlags,
                                                         SystemInformationReport** report)
{
    if (report == nullptr)
        return kReportNotBuilt;
    *report = nullptr;
    return generate(sectionFlags, formatFlags, report);
}

extern "C" std::uint32_t FreeSystemInformationReport(SystemInformationReport* report)
{
    if (report == nullptr)
        return kNoRecord;
    if (report->text != nullptr) {
        // Wiped before release; explicit_bzero is not optimized away as a plain memset could be.
        explicit_bzero(report->text, report->length);
        std::free(report->text);
    }
    std::free(report);
    return kOk;
}

ISMBiosData::ISMBiosData() = default;

// Copies nothing from the source.
ISMBiosData::ISMBiosData(const ISMBiosData&) {}

ISMBiosData& ISMBiosData::operator=(const ISMBiosData&)
{
    return *this;
}
