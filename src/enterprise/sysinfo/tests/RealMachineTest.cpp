// The report made on the machine the tests run on agrees with the system's own tools. Parts the
// machine lacks are skipped, not faked.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace zxp::sysinfo::testing {
namespace {

// Runs a shell command and returns its output up to the first line feed. The pipe is read to its
// end before pclose, so a command that prints more than one line is not cut off while writing. A
// command that cannot be started or prints nothing gives an empty string, which callers take as
// "no answer to compare with".
std::string firstLine(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out.substr(0, out.find('\n'));
}

Json::Value realReport(std::uint32_t sections)
{
    // Starts from the real sources and replaces only the queries that need another process. Each
    // stub returns a nonzero code and leaves its output argument untouched.
    SystemSources src = realSources();
    // The service, the driver host and the token agent do not run for this test.
    src.isSecureBoot = [](std::uint32_t*) { return 1u; };
    src.protectedPartitions = [](std::uint32_t&) { return 1u; };
    src.ebda = [](std::uint64_t&, std::uint32_t&) { return 1u; };
    ReportText out;
    EXPECT_EQ(generateReport(sections, 0, src, out), kOk);
    return parseJson(out.text)["SystemInformation"];
}

TEST(RealMachine, OperatingSystemAgreesWithTheSystemsTools)
{
    const Json::Value os = realReport(0)["OsInformation"];
    const std::string release = firstLine("uname -r");
    // The trailing dot matters: with 6.1 the prefix is "6.1.", which does not match a release such
    // as 6.12.5.
    const std::string expected =
        std::to_string(os["OsVersion"]["maj"].asUInt()) + "." + std::to_string(os["OsVersion"]["min"].asUInt()) + ".";
    EXPECT_EQ(release.compare(0, expected.size(), expected), 0) << release;
    // The file is sourced in the child shell, so its variables do not reach the test. Without the
    // file the text is empty and the name is not compared.
    const std::string pretty = firstLine(". /etc/os-release 2>/dev/null && printf '%s' \"$PRETTY_NAME\"");
    if (!pretty.empty()) {
        EXPECT_EQ(os["OsVersion"]["osname"].asString(), pretty);
    }
    const std::string fqdn = firstLine("hostname -f 2>/dev/null");
    if (!fqdn.empty() && os.isMember("FullDnsName")) {
        EXPECT_EQ(os["FullDnsName"].asString(), fqdn);
    }
    // Repeats the expected derivation by hand: upper case, then at most 15 characters. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    std::string shortName = firstLine("hostname -s 2>/dev/null");
    for (char& c : shortName)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(os["NetBIOSName"].asString(), shortName.substr(0, 15));
}

TEST(RealMachine, UsbDevicesAgreeWithLsusb)
{
    if (!std::filesystem::exists("/sys/bus/usb/devices"))
        GTEST_SKIP() << "this machine has no USB bus";
    if (std::system("lsusb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lsusb (usbutils) is not installed";
    std::set<std::string> fromLsusb;
    // In a line such as "Bus 001 Device 002: ID 046d:c52b Name" the sixth field is the vendor and
    // product id.
    if (FILE* p = ::popen("lsusb | awk '{print $6}'", "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, p) != nullptr)
            fromLsusb.insert(std::string(line, std::strcspn(line, "\n")));
        ::pclose(p);
    }
    std::set<std::string> fromReport;
    for (const Json::Value& device : realReport(0)["USB"]) {
        if (!device.isMember("VendorID"))
            continue;
        char id[16];
        // Four lower-case hex digits with leading zeros, as lsusb prints them: 1133 and 50475
        // become "046d:c52b".
        std::snprintf(id, sizeof id, "%04x:%04x", device["VendorID"].asUInt(), device["ProductID"].asUInt());
        fromReport.insert(id);
    }
    EXPECT_EQ(fromReport, fromLsusb);
}

} // namespace
} // namespace zxp::sysinfo::testing
