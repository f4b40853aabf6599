/*
 * Compares the report that GatherSystemInformation hands to its caller with one generated directly
 * by the library, and checks that a null text pointer is answered with an error. Each report is
 * released by the free function that belongs to the call it came from.
 */
#include "enterprise/client/helpers/SystemReport.h"
#include "enterprise/sysinfo/zxpsysinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace zxp::enterprise {
namespace {

TEST(SystemReportTest, CopiesTheLibrarysReportIntoTheCallersBuffer)
{
    SystemInformationReport* direct = nullptr;
    ASSERT_EQ(GenerateSystemInformationReport(0, 0, &direct), 0u);
    const std::string expected(direct->text, direct->length);
    FreeSystemInformationReport(direct);

    char* text = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(GatherSystemInformation(0, 0, &text, &length), 0u);
    ASSERT_NE(text, nullptr);
    // The length leaves the terminator out and the text has no zero byte inside.
    EXPECT_EQ(length, std::strlen(text));
    // The same report, its time stamp aside.
    const std::regex stamp("\"Timestamp\": [0-9]+");
    EXPECT_EQ(std::regex_replace(std::string(text, length), stamp, "T"), std::regex_replace(expected, stamp, "T"));
    EXPECT_NE(expected.find("\"SystemInformation\""), std::string::npos);
    FreeSystemInformationText(text);

    EXPECT_EQ(GatherSystemInformation(0, 0, nullptr, &length), kEsOutOfMemory);
}

} // namespace
} // namespace zxp::enterprise
