/*
 * Produces the system report as a C string that outlives the library's own record.
 * GatherSystemInformation has the library generate the report, copies the text and frees the
 * record; the caller later hands the copy to FreeSystemInformationText, which wipes and frees it.
 * Both outputs are cleared first, so a failure leaves null and 0.
 */
#include "enterprise/client/helpers/SystemReport.h"

#include "enterprise/sysinfo/zxpsysinfo.h"
#include "platform/SecureBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zxp::enterprise {

std::uint32_t GatherSystemInformation(std::uint32_t sectionFlags, std::uint32_t formatFlags, char** text,
                                      std::uint32_t* length)
{
    if (text == nullptr || length == nullptr)
        return kEsOutOfMemory;
    *text = nullptr;
    *length = 0;
    SystemInformationReport* report = nullptr;
    const std::uint32_t status = GenerateSystemInformationReport(sectionFlags, formatFlags, &report);
    if (status != 0)
        return status;
    if (report == nullptr)
        return kEsOutOfMemory;
    const std::uint32_t size = report->length;
    // The extra zeroed byte terminates the text, and an empty report still yields a valid empty
    // string instead of null.
    char* copy = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
    if (copy == nullptr) {
        FreeSystemInformationReport(report);
        return kEsOutOfMemory;
    }
    if (size != 0 && report->text != nullptr)
        std::memcpy(copy, report->text, size);
    FreeSystemInformationReport(report);
    *text = copy;
    *length = size;
    return 0;
}

void FreeSystemInformationText(char* text)
{
    if (text == nullptr)
        return;
    // The report describes the machine's key-file and users: it goes as the library's copy does.
    secureWipe(text, std::strlen(text));
    std::free(text);
}

} // namespace zxp::enterprise
