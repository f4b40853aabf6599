/*
 * Checks how a module finds its texts: in a language table from the install folder first, then in
 * the table built into the program. Each test that needs files makes a temporary install folder,
 * writes small tables there and asks through ResourceModule or through the functions that fill a
 * caller's buffer. The folder has to be set up before the first look-up, because a module keeps
 * what it read until reload(). The other tests cover which module names are accepted and which
 * status a failed look-up returns.
 */
#include "ui/resources/Satellite.h"
#include "ui/resources/tests/ScopedInstallDir.h"

#include <gtest/gtest.h>

#include <array>

using namespace zxp::ui::res;
using zxp::ui::testing::ScopedInstallDir;

namespace {

// Number 142 is the one that the tables below replace, 57345 stays without a replacement, and 900
// and 9999 are left out on purpose.
constexpr BuiltinString kBuiltins[] = {
    {62, u"Zentrox+ has automatically logged you out after %d minute of inactivity."},
    {142, u"Zentrox+ Login"},
    {57345, u"Zentrox+"},
};

TEST(Satellite, MissingSatelliteFallsBackToBuiltinTexts)
{
    ScopedInstallDir install;
    ResourceModule module("ZxpFEApi", kBuiltins);
    EXPECT_EQ(module.satellite(), nullptr);
    EXPECT_EQ(module.string(142), u"Zentrox+ Login");
    // findString() tells a missing text apart from an empty one, while string() gives an empty
    // text for both.
    EXPECT_EQ(module.findString(9999), std::nullopt);
    EXPECT_EQ(module.string(9999), u"");
    EXPECT_EQ(module.dialogText(197, kCaptionKey), std::nullopt);
}

TEST(Satellite, SatelliteReplacesTextsOneByOne)
{
    ScopedInstallDir install;
    // The file name is the module's name followed by the language number that
    // currentInstallLanguage() returns.
    install.writeSatellite("ZxpFEApi.1033", "142=Anmeldung\n900=only here\n[dialog 197]\ncaption=Hinweis\n");
    ResourceModule module("ZxpFEApi", kBuiltins);
    ASSERT_NE(module.satellite(), nullptr);
    EXPECT_EQ(module.string(142), u"Anmeldung");
    EXPECT_EQ(module.string(900), u"only here");
    // a text the satellite lacks still comes from the built-in table
    EXPECT_EQ(module.string(57345), u"Zentrox+");
    EXPECT_EQ(module.dialogText(197, kCaptionKey), u"Hinweis");
}

TEST(Satellite, IsReadOnceUntilReloaded)
{
    ScopedInstallDir install;
    ResourceModule module("ZxpFE", kBuiltins);
    EXPECT_EQ(module.string(142), u"Zentrox+ Login");
    // Written after the first look-up, so the module goes on answering from its built-in table
    // until reload().
    install.writeSatellite("ZxpFE.1033", "142=later\n");
    EXPECT_EQ(module.string(142), u"Zentrox+ Login");
    module.reload();
    EXPECT_EQ(module.string(142), u"later");
}

TEST(Satellite, ModuleNamesMatchWithoutRegardToCase)
{
    ScopedInstallDir install;
    // The file is in lower case and the request in upper case, so on a case-sensitive file system
    // the loader has to do the matching itself.
    install.writeSatellite("zxpfeapi.1033", "142=found\n");
    std::array<char16_t, 32> buf{};
    EXPECT_EQ(loadSatelliteString("ZXPFEAPI", 142, buf.data(), buf.size()), zxp::codes::Ok);
    EXPECT_EQ(std::u16string(buf.data()), u"found");
}

TEST(Satellite, NamesThatLeaveTheFolderFindNothing)
{
    ScopedInstallDir install;
    // a table that a crafted name would reach if it were joined to the path unchecked
    install.writeSatellite("ok.1033", "1=x\n");
    // The copy lies one level above the language folder, just where "../outside" with the suffix
    // added would lead.
    std::filesystem::copy_file(install.langDir() / "ok.1033", install.path() / "share" / "zxp" / "outside.1033");
    // The last name is made of plain letters and digits but is 65 characters long, so its length
    // is what rules it out.
    for (const char* name : {"../outside", "..", "", ".hidden", "a/b", "a\\b", "ok\n", "ok 1",
                             "x123456789x123456789x123456789x123456789x123456789x123456789x1234"}) {
        EXPECT_FALSE(isValidModuleName(name)) << name;
        EXPECT_EQ(findSatellite(name), std::nullopt) << name;
        EXPECT_EQ(loadSatellite(name), nullptr) << name;
    }
    // The plain name still finds its table, so the misses above are due to the names and not to
    // the folder.
    EXPECT_TRUE(findSatellite("ok"));
}

TEST(Satellite, LoadStringReportsMissingTablesStringsAndShortBuffers)
{
    ScopedInstallDir install;
    install.writeSatellite("ZxpVDMan.1033", "158=Virtual Disk Manager\n");
    std::array<char16_t, 64> buf{};

    struct Case
    {
        const char* module;
        // The number is not cut to sixteen bits here: 158 + 0x10000 is 65694 and must not find
        // text 158.
        std::uint32_t id;
        // Counted in UTF-16 units with the terminator included. The text has 20 units, so 21 is
        // enough and 20 is one short.
        std::size_t capacity;
        std::uint32_t status;
        std::u16string text;
    } const cases[] = {
        {"ZxpVDMan", 158, buf.size(), zxp::codes::Ok, u"Virtual Disk Manager"},
        {"ZxpVDMan", 158, 21, zxp::codes::Ok, u"Virtual Disk Manager"}, // text and terminator fit exactly
        {"ZxpVDMan", 158, 20, zxp::codes::frontend::BufferTooSmall, u""},
        {"ZxpVDMan", 159, buf.size(), zxp::codes::frontend::NotFound, u""},
        {"ZxpVDMan", 158 + 0x10000, buf.size(), zxp::codes::frontend::NotFound, u""},
        {"Zxploy2", 2, buf.size(), zxp::codes::frontend::NotFound, u""},
    };
    for (const Case& c : cases) {
        // The filler would show up if a failing call left the buffer alone; an empty text is
        // expected there, so the terminator must be written on failure too.
        buf.fill(u'#');
        EXPECT_EQ(loadSatelliteString(c.module, c.id, buf.data(), c.capacity), c.status) << c.module << " " << c.id;
        EXPECT_EQ(std::u16string(buf.data()), c.text) << c.module << " " << c.id;
    }
    EXPECT_EQ(loadTableString(install.langDir() / "ZxpVDMan.1033", 158, buf.data(), buf.size()), zxp::codes::Ok);
    EXPECT_EQ(loadTableString(install.langDir() / "none", 158, buf.data(), buf.size()), zxp::codes::frontend::NotFound);
}

TEST(Satellite, InstallLanguageIsFixed)
{
    EXPECT_EQ(currentInstallLanguage(), 1033u);
}

} // namespace
