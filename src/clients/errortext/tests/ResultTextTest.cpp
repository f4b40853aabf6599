// A result code on a program's standard error carries its text.
#include "clients/errortext/ResultText.h"

#include <gtest/gtest.h>

using zxp::errortext::describeResult;
using zxp::errortext::describeWindowsError;

TEST(ResultText, CodesCarryTheirTextBesideThem)
{
    const struct
    {
        std::uint32_t code;
        const char* line;
    } cases[] = {
        // The driver host's status: the text of the Windows error it stands for.
        {0xC0000034, "The system cannot find the file specified. (0xC0000034)"},
        {0xC0000022, "Access is denied. (0xC0000022)"},
        // The suite's own codes; a text's line-break pair reads as a space.
        {0xC0010009, "The disk was not found, or it is not of the required kind. (0xC0010009)"},
        // A Windows error in a result code.
        {0x20000005, "Access is denied. (0x20000005)"},
        // No text known: the code alone.
        {0xC0FF1234, "0xC0FF1234"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeResult(c.code), c.line);
    EXPECT_EQ(describeWindowsError(2), "The system cannot find the file specified. (error 2)");
    EXPECT_EQ(describeWindowsError(99999), "error 99999");
}
