// The report's envelope, serialisation, compression and encoding, its failures, the golden texts
// of a fake machine and the library's exports.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"
#include "enterprise/sysinfo/zxpsysinfo.h"

#include "file-api/Base64.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file)
{
    // Binary mode, because the golden files are compared byte for byte.
    std::ifstream in(file, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Returns everything the command printed, the final line feed included; callers that compare must
// add it to their expected text.
std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

std::string decodeBase64(const std::string& text)
{
    SecureBuffer out;
    std::size_t length = 0;
    EXPECT_EQ(maf::Base64DecodeAlloc(text, out, length), maf::kBase64Ok);
    // The string is built from the decoded length and not up to a NUL, because compressed data can
    // hold zero bytes.
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string inflate(const std::string& packed)
{
    // uncompress takes the room available in length and puts the real size there. A text above 1
    // MiB would give Z_BUF_ERROR and fail the check, so this bound has to grow with the reports.
    std::string plain(1 << 20, '\0');
    uLongf length = plain.size();
    EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                           reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    plain.resize(length);
    return plain;
}

// Each test gets a new fake machine and a freshly written registry, so changes made to either do
// not carry over.
class Report : public ::testing::Test
{
protected:
    void SetUp() override { writeTypicalRegistry(); }
    FakeMachine machine;
};

// The texts the server parses, pinned byte for byte: members in byte order of their names, the
// compact writer's ": ", the indented writer's three spaces, one line feed at the end.
TEST_F(Report, GoldenTexts)
{
    const fs::path data = ZXP_SYSINFO_TEST_DATA;
    for (const auto& [format, file] : {std::pair{0x00u, "report-compact.json"}, {0x20u, "report-indented.json"}}) {
        ReportText out;
        // 4095 is 0xFFF, the twelve lowest section bits together.
        ASSERT_EQ(generateReport(4095, format, machine.sources(), out), kOk);
        // With the variable set, the golden file is overwritten with the current text and the
        // comparison below then reads that same text back. The temporary stream is closed at the
        // end of the statement, so the file is complete before it is read. Look through the
        // changed files before keeping them.
        if (std::getenv("ZXP_UPDATE_GOLDEN") != nullptr)
            std::ofstream(data / file, std::ios::binary | std::ios::trunc) << out.text;
        EXPECT_EQ(out.text, readText(data / file)) << file;
        EXPECT_EQ(out.flags, 0u);
    }
}

// Every member path the enterprise client reads from the report, read by a JSON tool of its own.
TEST_F(Report, JqReadsTheClientsPaths)
{
    if (std::system("jq --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "jq is not installed";
    // Reads the stored golden file, not a new report; GoldenTexts is what ties that file to the
    // code.
    const fs::path golden = fs::path(ZXP_SYSINFO_TEST_DATA) / "report-compact.json";
    // The expected values are jq's own output, so strings keep their quotes. Users is indexed by
    // slot: slots 0 and 2 are taken and slot 1 is null. The policy 6442450944 is 0x180000000,
    // which does not fit in 32 bits.
    const struct
    {
        const char* path;
        const char* value;
    } cases[] = {
        {".SystemInformation.ZXPInformation.FDE.UserData.UserCount", "2"},
        {".SystemInformation.ZXPInformation.FDE.UserData.Users[0].Name", "\"admin\""},
        {".SystemInformation.ZXPInformation.FDE.UserData.Users[1]", "null"},
        {".SystemInformation.ZXPInformation.FDE.UserData.Users[2].Slot", "2"},
        {".SystemInformation.ZXPInformation.FDE.Active", "true"},
        {".SystemInformation.ZXPInformation.WorkstationID", "\"{12345678-9ABC-DEF0-0123-456789ABCDEF}\""},
        {".SystemInformation.ZXPInformation.ESInformation.State", "true"},
        {".SystemInformation.ZXPInformation.ActiveToken.Policy", "6442450944"},
        {".SystemInformation.OsInformation.Keyboards[\"1\"].KLID_s", "\"00000407\""},
        {".SystemInformation.USB[0][\"Friendly Name\"]", "\"USB Receiver\""},
        {".SystemInformation.Hardware.EFI", "true"},
        {".SystemInformation.FlagsEx", "0"},
    };
    for (const auto& c : cases) {
        // The single quotes keep the shell away from the brackets and double quotes in the paths.
        // jq ends its result with a line feed, hence the one added below.
        const std::string got = commandOutput("jq -c '" + std::string(c.path) + "' " + golden.string());
        EXPECT_EQ(got, std::string(c.value) + "\n") << c.path;
    }
}

TEST_F(Report, EnvelopeAndFormatFlags)
{
    // FlagsEx repeats the requested format, except that compression (0x04) brings Base64 (0x08)
    // with it: 0x04 is reported as 0x0C and 0x24 as 0x2C. Only the compressed cases set the
    // record's flag to 1, and those with 0x80 give style 3.
    const struct
    {
        std::uint32_t format;
        std::uint32_t flagsEx;
        std::uint32_t recordFlags;
        bool base64;
        int style;
    } cases[] = {
        {0x00, 0x00, 0, false, 1}, {0x04, 0x0C, 1, true, 1},  {0x08, 0x08, 0, true, 1},
        {0x10, 0x10, 0, false, 1}, {0x40, 0x40, 0, false, 1}, {0x100, 0x100, 0, false, 1},
        {0x80, 0x80, 0, false, 3}, {0xC0, 0xC0, 0, false, 3}, {0x24, 0x2C, 1, true, 1},
    };
    // The baseline for the text comparison below. It can be compared with later reports because
    // the timestamp comes from the fake machine and not from the clock.
    ReportText plain;
    ASSERT_EQ(generateReport(0, 0, machine.sources(), plain), kOk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ReportText out;
        ASSERT_EQ(generateReport(0, c.format, machine.sources(), out), kOk);
        EXPECT_EQ(out.flags, c.recordFlags);
        std::string json = out.text;
        if (c.base64) {
            // The Base64 text is one unbroken line.
            EXPECT_EQ(out.text.find_first_of("\r\n"), std::string::npos);
            // Undone in the reverse order of making: Base64 first, then decompression, and that
            // only when the record's flag says the text was compressed.
            json = decodeBase64(out.text);
            if (c.recordFlags != 0)
                json = inflate(json);
        }
        const Json::Value si = parseJson(json)["SystemInformation"];
        EXPECT_EQ(si["FlagsEx"].asUInt(), c.flagsEx);
        EXPECT_EQ(si["Style"].asInt(), c.style);
        // Apart from FlagsEx and Style, the flags change nothing of the plain report.
        if ((c.format & 0x20) == 0 && c.flagsEx == c.format && c.style == 1 && !c.base64) {
            // Reached for 0x00, 0x10, 0x40 and 0x100. The plain text with its one FlagsEx number
            // replaced, for example 0 by 16, must equal the new report.
            std::string expected = plain.text;
            const std::string was = "\"FlagsEx\": 0,", now = "\"FlagsEx\": " + std::to_string(c.flagsEx) + ",";
            expected.replace(expected.find(was), was.size(), now);
            EXPECT_EQ(json, expected);
        }
    }
}

// Section flags 0 still give the envelope, the operating system, the firmware type and the USB list.
TEST_F(Report, NoSectionsStillDescribeTheMachine)
{
    const Json::Value si = reportJson(machine, 0);
    for (const char* member : {"Style", "Result", "Flags", "FlagsEx", "Version", "Timestamp", "OsInformation", "USB"})
        EXPECT_TRUE(si.isMember(member)) << member;
    EXPECT_EQ(si["Version"]["build"].asInt(), 20);
    EXPECT_EQ(si["Timestamp"].asInt64(), machine.now);
    EXPECT_TRUE(si["Hardware"]["EFI"].asBool());
    EXPECT_TRUE(si["Hardware"]["SecureBoot"].asBool());
    EXPECT_EQ(si["OsInformation"]["Keyboards"]["Count"].asInt(), 2);
    for (const char* member : {"ZXPInformation", "DiskInformation", "Compatibility"})
        EXPECT_FALSE(si.isMember(member)) << member;
    // Compares the complete list of names, so a section that leaks into the report without its bit
    // fails here.
    EXPECT_EQ(si["Hardware"].getMemberNames(), (std::vector<std::string>{"EFI", "SecureBoot"}));
}

TEST_F(Report, FirmwareTypeAndSecureBoot)
{
    // Two separate reasons to leave SecureBoot out. Here the firmware folder exists but the query
    // has no answer.
    machine.secureBoot.reset();
    EXPECT_FALSE(reportJson(machine, 0)["Hardware"].isMember("SecureBoot"));
    fs::remove_all(machine.root() / "sys/firmware/efi");
    // The query answers again, so the missing member below is due to the missing EFI folder and
    // not to a failed query.
    machine.secureBoot = 1;
    const Json::Value si = reportJson(machine, 0);
    EXPECT_FALSE(si["Hardware"]["EFI"].asBool());
    EXPECT_FALSE(si["Hardware"].isMember("SecureBoot"));
}

TEST_F(Report, FailedCompressionFallsBackToBase64OfThePlainText)
{
    SystemSources src = machine.sources();
    // Stands in for zlib and fails without writing anything.
    src.compress = [](std::uint8_t*, unsigned long*, const std::uint8_t*, unsigned long, int) { return Z_BUF_ERROR; };
    ReportText out;
    ASSERT_EQ(generateReport(0, 0x04, src, out), kOk);
    // The record's flags tell the caller whether to decompress, so they must be 0 here, while
    // FlagsEx inside the text still shows what was asked for, 0x04 with the Base64 bit added.
    EXPECT_EQ(out.flags, 0u);
    EXPECT_EQ(parseJson(decodeBase64(out.text))["SystemInformation"]["FlagsEx"].asUInt(), 0x0Cu);
}

// Nothing thrown inside a section crosses the boundary; the caller gets a code and no text.
TEST_F(Report, FailuresInsideSectionsBecomeCodes)
{
    // Both kinds of exception are thrown at different places, one of them in ActiveToken, a node
    // nested inside ZXPInformation. bad_alloc has its own code; the runtime_error becomes
    // kReportNotBuilt.
    const struct
    {
        const char* section;
        bool allocation;
        std::uint32_t code;
    } cases[] = {
        {"OsInformation", false, kReportNotBuilt},
        {"ZXPInformation", true, kNoMemory},
        {"USB", false, kReportNotBuilt},
        {"ActiveToken", true, kNoMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        SystemSources src = machine.sources();
        src.beforeSection = [&](const char* section) {
            // Compared as string_view, because comparing two char pointers would compare
            // addresses.
            if (std::string_view(section) != c.section)
                return;
            if (c.allocation)
                throw std::bad_alloc();
            throw std::runtime_error("broken");
        };
        ReportText out;
        // Old text is put in first, so the check below shows that a failed call empties the output
        // and does not merely leave it alone.
        out.text = "stale";
        EXPECT_EQ(generateReport(4095, 0, src, out), c.code);
        EXPECT_TRUE(out.text.empty());
    }
}

TEST(SystemInformationExports, FreeingNothingIsRefused)
{
    EXPECT_EQ(FreeSystemInformationReport(nullptr), kNoRecord);
}

// The library made on this machine: a NUL-terminated plain text that parses, released cleanly.
TEST(SystemInformationExports, ReportOfThisMachine)
{
    // Starts as a non-null, invalid pointer, so the test notices if the call reports success
    // without setting it.
    SystemInformationReport* report = reinterpret_cast<SystemInformationReport*>(1);
    ASSERT_EQ(GenerateSystemInformationReport(0, 0x08, &report), kOk);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->flags, 0u);
    // The length does not count the terminating NUL, and the text holds no NUL before it.
    EXPECT_EQ(std::strlen(report->text), report->length);
    const Json::Value si = parseJson(decodeBase64(report->text))["SystemInformation"];
    EXPECT_EQ(si["FlagsEx"].asUInt(), 0x08u);
    EXPECT_EQ(FreeSystemInformationReport(report), kOk);
}

TEST(SystemInformationExports, OnlyTheInterfaceIsExported)
{
    if (std::system("nm --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nm is not installed";
    // Lists the dynamic symbols the library defines itself, with C++ names demangled.
    const std::string symbols = commandOutput("nm -D --defined-only -C " + std::string(ZXP_SYSINFO_LIBRARY));
    ASSERT_FALSE(symbols.empty());
    std::vector<std::string> ours;
    std::size_t start = 0;
    while (start < symbols.size()) {
        const std::size_t end = symbols.find('\n', start);
        std::string line = symbols.substr(start, end - start);
        // The last line may lack a line feed. Then end is npos, substr stops at the end of the
        // text and start moves to its size, which ends the loop.
        start = end == std::string::npos ? symbols.size() : end + 1;
        // A line reads "address type name", so the name starts after the second space. Later
        // spaces belong to the name, as in "vtable for ISMBiosData".
        const std::size_t name = line.find(' ', line.find(' ') + 1);
        if (name == std::string::npos)
            continue;
        line = line.substr(name + 1);
        // The C++ runtime's unique template symbols cannot be hidden by a version script.
        if (line.find("std::") != std::string::npos)
            continue;
        ours.push_back(line);
    }
    std::sort(ours.begin(), ours.end());
    // Different symbols can demangle to the same text, such as the complete-object and base-object
    // forms of a constructor. unique removes only neighbours, so the list is sorted first.
    ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
    EXPECT_EQ(ours,
              (std::vector<std::string>{"FreeSystemInformationReport", "GenerateSystemInformationReport",
                                        "ISMBiosData::ISMBiosData()", "ISMBiosData::ISMBiosData(ISMBiosData const&)",
                                        "ISMBiosData::operator=(ISMBiosData const&)", "vtable for ISMBiosData"}));
}

} // namespace
} // namespace zxp::sysinfo::testing
