// The archive application's numbered texts: a "zxpack" satellite reaches every part of the
// application, its markers never read past what a caller gave, and dates follow the locale.
#include "archive/app/CommandLine.h"
#include "archive/app/windows/ArchiveContents.h"
#include "archive/engine/Display.h"
#include "archive/operations/PackTexts.h"
#include "ui/resources/tests/ScopedInstallDir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

using namespace zxp::archive;
using namespace zxp::archive::app;

namespace {

// Loads the satellite afresh for this test and forgets it again after, so other tests see the
// built-in texts.
class PackTextsTest : public ::testing::Test
{
protected:
    void TearDown() override { packTexts().reload(); }

    zxp::ui::testing::ScopedInstallDir install;
};

} // namespace

TEST_F(PackTextsTest, ASatelliteReplacesTheNumberedTextsOfEveryPart)
{
    install.writeSatellite("zxpack.1033", "1377=Nutzt Kennwort\n"
                                          "1344=Ung\xc3\xbcltiger Parameter\n"
                                          "1345=Zentrox+ Archiv\n"
                                          "1210=SCHREIBGESCH\xc3\x9cTZT\n"
                                          "1446=Schl\xc3\xbcsseltransfers <%u>\n"
                                          // A translation with more markers than the caller fills.
                                          "1432=%s %s %n ersetzen?\n");
    packTexts().reload();

    EXPECT_EQ(keyPaneText(1, 1, "k", true), "Nutzt Kennwort");
    EXPECT_EQ(frameTitle("a", true), "Zentrox+ Archiv : a (SCHREIBGESCH\xc3\x9cTZT)");
    const Decision refused = decide(parseCommandLine({"/bogus"}), false);
    EXPECT_EQ(refused.message, "Ung\xc3\xbcltiger Parameter: /bogus");
    EXPECT_EQ(refused.textId, txt::InvalidCommandLine);
    EXPECT_EQ(packFormat(txt::KeyTransfersNode, {3}), "Schl\xc3\xbcsseltransfers <3>");
    EXPECT_EQ(packFormat(txt::ReplaceQuestion, {"a.txt"}), "a.txt %s %n ersetzen?");
    // Texts the satellite lacks stay the program's own.
    EXPECT_EQ(packText(txt::ArchiveSizePane), "Archive Size : ");

    std::filesystem::remove(install.langDir() / "zxpack.1033");
    packTexts().reload();
    EXPECT_EQ(keyPaneText(1, 1, "k", true), "Uses Password");
    EXPECT_EQ(decide(parseCommandLine({"/bogus"}), false).message, std::string(kInvalidCommandLine) + ": /bogus");
}

TEST(PackDatesTest, MemberTimesShowTheLocalesShortDateAndTime)
{
    const char* const saved = std::setlocale(LC_TIME, nullptr);
    const std::string restore = saved != nullptr ? saved : "C";
    std::setlocale(LC_TIME, "C");
    const std::uint16_t date = (44u << 9) | (3u << 5) | 5u;  // 5 March 2024
    const std::uint16_t time = (14u << 11) | (7u << 5) | 5u; // 14:07:10
    EXPECT_EQ(formatDosDateTime(date, time, " "), "03/05/24 14:07:10");
    EXPECT_EQ(formatDosDateTime(date, time), "03/05/24, 14:07:10");
    EXPECT_EQ(formatDosDateTime(0, time, " "), "");
    EXPECT_EQ(formatDosDateTime((44u << 9) | (13u << 5) | 5u, time, " "), ""); // no thirteenth month
    EXPECT_EQ(formatDosDateTime((44u << 9) | (3u << 5), time, " "), "");       // no day 0
    std::setlocale(LC_TIME, restore.c_str());
}
