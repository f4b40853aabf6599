/*
 * Puts the registry into a known state for the report's tests and turns a generated report into
 * JSON they can index. A test first writes the typical registry, which clears the old keys before
 * filling them, then changes single values and asks for a report. The registry is shared by the
 * tests of a process, so the clearing is what keeps one test's values out of the next. The JSON
 * helpers return a value, so they record failures with EXPECT and go on instead of stopping the
 * test.
 */
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "enterprise/sysinfo/SysinfoCodes.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

namespace zxp::sysinfo::testing {

void clearRegistry()
{
    platform::RegistryKey machine;
    machine.open(win::HKEY_LOCAL_MACHINE, u"", win::KEY_ALL_ACCESS);
    // The results are not checked, so a tree that is not there does not stop the clearing.
    machine.deleteTree(u"SOFTWARE\\Zentrox+ Install History");
    machine.deleteTree(u"Software\\Zentrox\\Client");
    platform::RegistryKey user;
    user.open(win::HKEY_CURRENT_USER, u"", win::KEY_ALL_ACCESS);
    user.deleteTree(u"Software\\Zentrox\\Client");
}

void writeTypicalRegistry()
{
    clearRegistry();
    platform::RegistryKey history;
    // A failed ASSERT leaves only this function; the rest of the registry stays unwritten and the
    // failure is recorded against the running test.
    ASSERT_EQ(history.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History"), 0);
    history.writeString(u"5.1.0.900", u"2025-03-01");
    history.writeString(u"5.2.3.1187", u"2026-11-30");
    platform::RegistryKey client;
    ASSERT_EQ(client.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), 0);
    client.writeDword(u"AutoStart", 1);
    client.writeDword(u"AutoFDE", 0);
    platform::RegistryKey install;
    ASSERT_EQ(install.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Install"), 0);
    install.writeString(u"PolicyID", u"POL-7781");
    install.writeDword(u"PolicyIndex", 3);
    platform::RegistryKey es;
    ASSERT_EQ(es.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), 0);
    es.writeDword(u"DeploymentActive", 1);
    es.writeDword(u"Port", 443);
    es.writeDword(u"Secure", 1);
    es.writeDword(u"Flags", 0x11);
    es.writeDword(u"DeploymentExpiry_Action", 2);
    es.writeDword(u"DeploymentPeriod_Mins", 60);
    es.writeDword(u"TokenstoreLocationType", 1);
    es.writeString(u"DeploymentCompanyUID", u"ACME-0001");
    es.writeString(u"DeploymentCustomAuthenticationMsg", u"Sign in to continue");
    es.writeString(u"Server", u"es.corp.example");
    // Five bytes are not a multiple of three, so the Base64 form needs padding: the enterprise
    // test expects "MIIBCv8=".
    const std::uint8_t certificate[] = {0x30, 0x82, 0x01, 0x0A, 0xFF};
    es.writeBinary(u"Certificate", certificate);
    platform::RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client"), 0);
    // The value needs more than 32 bits, so a reader that took only four bytes would be noticed.
    user.writeQword(u"KeyFile", 0x01DC6A1B2C3D4E5Full);
}

Json::Value parseJson(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << "\n" << text;
    return root;
}

Json::Value reportJson(FakeMachine& machine, std::uint32_t sections, std::uint32_t format)
{
    ReportText out;
    EXPECT_EQ(generateReport(sections, format, machine.sources(), out), kOk);
    // Indexing a member that is not there gives a null value, so after a failure the caller's own
    // checks fail too instead of crashing.
    return parseJson(out.text)["SystemInformation"];
}

} // namespace zxp::sysinfo::testing
