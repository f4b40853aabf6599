// The encryption page's summary of a selection, as a table of selections and what the page shows.
#include "desktop/shell/EncryptionPage.h"
#include "desktop/shell/PropertiesPage.h"

#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

#include <QCheckBox>

namespace zxp::shell {
namespace {

// The weekday field is filled with day % 7 and the expected texts are matched to it: day 4 gives 4
// and reads Thu, day 9 gives 2 and reads Tue.
win::SYSTEMTIME at(int day, int hour)
{
    return {2026,
            3,
            static_cast<std::uint16_t>(day % 7),
            static_cast<std::uint16_t>(day),
            static_cast<std::uint16_t>(hour),
            15,
            0,
            0};
}

HeaderRead keyed(std::uint32_t id, std::uint16_t sub, const char16_t* algorithm, int day, std::uint32_t size)
{
    return {0, id, sub, algorithm, false, at(day, 10), size};
}

// Key id, sub id and algorithm stay blank; the rows that mix such a file with a keyed one rely on
// these blanks not counting as a second key.
HeaderRead password(int day, std::uint32_t size)
{
    return {0, 0, 0, u"", true, at(day, 9), size};
}

// The non-zero first member marks a failed read. The other members hold values that would show if
// the summary used them: beside the 1340-byte file the size would grow to 2117 bytes, and key and
// date would no longer be single values.
HeaderRead unreadable()
{
    return {0xC01E0007, 0xDEAD, 9, u"Junk", false, at(28, 23), 777};
}

std::string u8(const std::u16string& s)
{
    return platform::toUtf8Lossy(s);
}

TEST(EncryptionPage, SummarisesTheSelection)
{
    // Ignores the sub id. For an id such as 0x77 it returns nothing, and the page then shows its
    // text for an unknown key.
    const KeyNameLookup names = [](std::uint32_t id, std::uint16_t) -> std::optional<std::u16string> {
        if (id == 0x1A2B)
            return u"Team key";
        return std::nullopt;
    };
    const struct
    {
        const char* name;
        std::vector<HeaderRead> headers;
        // Plain files of the selection, which have no header to pass. A header that failed to read
        // joins the same count: 0 here and one unreadable header still give "1 non-encrypted
        // file".
        std::uint32_t others;
        const char* first;
        // Empty unless both kinds are present; with plain files only, their count moves up to the
        // first line.
        const char* second;
        const char* type;
        bool keyDetails;
        // Here and in the members below, a null pointer means the row does not check the text,
        // while an empty string demands that the page shows nothing there.
        const char* keyName;
        // Eight hex digits of the key id, then four of the sub id: 0x1A2B with 3 gives
        // 00001A2B0003. Sub ids 3 and 4 under one id count as different keys.
        const char* serial;
        const char* algorithm;
        // One file gives a single time, several give a range with the earliest first whatever the
        // order of the headers: days 9 and 2 read as from the 2nd to the 9th. Two equal times
        // still read as a range.
        const char* when;
        // Two decimals, cut and not rounded: 1340 / 1024 is 1.3086 and shows as 1.30. The last row
        // needs a sum wider than 32 bits: twice 0xF0000000 is 8053063680 bytes or 7.50 GB, where a
        // 32-bit sum would wrap to 3.5 GB.
        const char* size;
    } rows[] = {
        {"one file",
         {keyed(0x1A2B, 3, u"AES", 4, 1340)},
         0,
         "1 encrypted file",
         "",
         "Encryption Key",
         true,
         "Team key",
         "00001A2B0003",
         "AES",
         "Thu, Mar 04 2026 10:15:00",
         "1.30 KB"},
        {"two and a plain file",
         {keyed(0x1A2B, 3, u"AES", 9, 1000), keyed(0x1A2B, 3, u"AES", 2, 20)},
         1,
         "2 encrypted files",
         "1 non-encrypted file",
         "Encryption Key",
         true,
         "Team key",
         "00001A2B0003",
         "AES",
         "Between Tue, Mar 02 2026 10:15:00\nand Tue, Mar 09 2026 10:15:00",
         "1020 bytes (combined)"},
        {"different keys",
         {keyed(0x1A2B, 3, u"AES", 4, 1), keyed(0x1A2B, 4, u"AES", 4, 1)},
         0,
         "2 encrypted files",
         "",
         "Encryption Key",
         true,
         "(various keys)",
         "(various keys)",
         "AES",
         "Between Thu, Mar 04 2026 10:15:00\nand Thu, Mar 04 2026 10:15:00",
         "2 bytes (combined)"},
        {"same key, other algorithm names",
         {keyed(0x77, 1, u"AES", 4, 1), keyed(0x77, 1, u"aes", 4, 1), keyed(0x77, 1, u"Blowfish", 4, 1)},
         0,
         "3 encrypted files",
         "",
         "Encryption Key",
         true,
         "<unknown>",
         "000000770001",
         "(various algorithms)",
         nullptr,
         nullptr},
        {"key then password",
         {keyed(0x77, 1, u"AES", 4, 1), password(5, 1)},
         0,
         "2 encrypted files",
         "",
         "Mixed encryption key and password",
         true,
         "<unknown>",
         "000000770001",
         "AES",
         nullptr,
         nullptr},
        {"password then key",
         {password(5, 1), keyed(0x77, 1, u"AES", 4, 1)},
         0,
         "2 encrypted files",
         "",
         "Mixed encryption key and password",
         true,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"passwords only",
         {password(5, 10), password(6, 10)},
         0,
         "2 encrypted files",
         "",
         "Password",
         false,
         "",
         "",
         "",
         nullptr,
         "20 bytes (combined)"},
        {"an unreadable header",
         {unreadable(), keyed(0x1A2B, 3, u"AES", 4, 1340)},
         0,
         "1 encrypted file",
         "1 non-encrypted file",
         "Encryption Key",
         true,
         "Team key",
         "00001A2B0003",
         "AES",
         "Thu, Mar 04 2026 10:15:00",
         "1.30 KB"},
        {"only plain files", {}, 2, "2 non-encrypted files", "", "", true, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"sizes past 4 GiB together",
         {keyed(0x77, 1, u"AES", 4, 0xF0000000), keyed(0x77, 1, u"AES", 4, 0xF0000000)},
         0,
         "2 encrypted files",
         "",
         "Encryption Key",
         true,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "7.50 GB (combined)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const EncryptionPageRecord record = summarizeFiles(r.headers, r.others, names);
        EXPECT_EQ(record.total, record.encrypted + record.other);
        const EncryptionPageView v = encryptionPageView(record);
        EXPECT_EQ(u8(v.firstCount), r.first);
        EXPECT_EQ(u8(v.secondCount), r.second);
        EXPECT_EQ(u8(v.type), r.type);
        EXPECT_EQ(v.keyDetails, r.keyDetails);
        if (r.keyName != nullptr) {
            EXPECT_EQ(u8(v.keyName), r.keyName);
        }
        if (r.serial != nullptr) {
            EXPECT_EQ(u8(v.keySerial), r.serial);
        }
        if (r.algorithm != nullptr) {
            EXPECT_EQ(u8(v.algorithm), r.algorithm);
        }
        if (r.when != nullptr) {
            EXPECT_EQ(u8(v.encryptedOn), r.when);
        }
        if (r.size != nullptr) {
            EXPECT_EQ(u8(v.size), r.size);
        }
    }
}

// Takes one encrypted folder from the read through the record to the view while hide option, login
// and key lookup vary. The box is enabled only with both a login and a held key; the warning is
// for a logged-in user who lacks the key, not for a missing login.
TEST(EncryptionPage, TheFolderPagesHideOptionAndWarning)
{
    const KeyNameLookup holds = [](std::uint32_t, std::uint16_t) { return std::optional<std::u16string>(u"Team key"); };
    const KeyNameLookup lacks = [](std::uint32_t, std::uint16_t) { return std::optional<std::u16string>(); };
    const struct
    {
        const char* name;
        bool hidden;
        bool loggedIn;
        // Points at one of the two lookups above, which outlive the table. In the last row the
        // lookup would give a name, yet the page must not show it because nobody is logged in.
        const KeyNameLookup* names;
        int state;
        bool enabled;
        bool warning;
        const char* keyName;
    } rows[] = {
        {"hidden, key held", true, true, &holds, ui::BST_CHECKED, true, false, "Team key"},
        {"shown, key held", false, true, &holds, ui::BST_UNCHECKED, true, false, "Team key"},
        {"key missing", false, true, &lacks, ui::BST_UNCHECKED, false, true, "<unknown>"},
        {"nobody logged in", true, false, &holds, ui::BST_CHECKED, false, false, "<unknown>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FolderRead read{0x1A2B, 3, u"AES", {2026, 3, 3, 4, 10, 15, 0, 0}, r.hidden};
        const EncryptionPageRecord record = summarizeFolder("/home/kim/Secret", read, r.loggedIn, *r.names);
        const EncryptionPageView v = encryptionPageView(record);
        EXPECT_EQ(u8(v.firstCount), "1 encrypted folder");
        EXPECT_EQ(u8(v.keySerial), "00001A2B0003");
        EXPECT_EQ(u8(v.keyName), r.keyName);
        EXPECT_TRUE(v.size.empty()) << "no size line for folders";
        EXPECT_TRUE(v.hideBox);
        EXPECT_EQ(v.hideState, r.state);
        EXPECT_EQ(v.hideEnabled, r.enabled);
        EXPECT_EQ(v.warning, r.warning);
    }
    // The third state gives no value at all, so that applying an undecided page leaves the
    // folder's option as it is.
    EXPECT_EQ(hideOptionToApply(ui::BST_CHECKED), 1);
    EXPECT_EQ(hideOptionToApply(ui::BST_UNCHECKED), 0);
    EXPECT_EQ(hideOptionToApply(ui::BST_INDETERMINATE), std::nullopt);
}

TEST(EncryptionPage, ApplyWritesTheFolderHideOptionOnlyWhenDecided)
{
    FolderRead read{0x1A2B, 3, u"AES", {}, false};
    const KeyNameLookup holds = [](std::uint32_t, std::uint16_t) { return std::optional<std::u16string>(u"Team key"); };
    EncryptionPageRecord undecided = summarizeFolder("/home/kim/Secret", read, true, holds);
    // The third state is set by hand on the finished record, since the read above carries a plain
    // false.
    undecided.hideFlags = hide::Undecided;
    const struct
    {
        const char* name;
        EncryptionPageRecord record;
        bool click;
        // Options that must reach the callback, in order; empty means Apply writes nothing.
        std::vector<int> written;
    } rows[] = {
        {"shown, ticked", summarizeFolder("/home/kim/Secret", read, true, holds), true, {1}},
        {"undecided, left alone", undecided, false, {}},
        {"undecided, clicked once", undecided, true, {1}}, // a three-state box goes on to ticked
        {"a file page", summarizeFiles({keyed(0x77, 1, u"AES", 4, 1)}, 0, holds), false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int> written;
        // Stands in for the write to the folder: it notes the option and returns 0. It holds a
        // reference to written, which is therefore declared ahead of the sheet.
        EncryptionPropertySheet sheet(r.record, [&](const std::filesystem::path& folder, int option) {
            EXPECT_EQ(folder, std::filesystem::path("/home/kim/Secret"));
            written.push_back(option);
            return 0u;
        });
        sheet.Create();
        ui::PropertyPage* page = sheet.GetActivePage();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->isItemShown(EncryptionPropertyPage::HideBox), r.record.folderPage);
        EXPECT_EQ(page->isItemShown(EncryptionPropertyPage::Size), !r.record.folderPage);
        EXPECT_FALSE(sheet.isItemEnabled(ui::ID_APPLY_NOW));
        if (r.click) {
            page->control<QCheckBox>(EncryptionPropertyPage::HideBox)->click();
            EXPECT_TRUE(sheet.isItemEnabled(ui::ID_APPLY_NOW)) << "a change enables Apply";
        }
        // Pressed in the untouched rows too, where Apply is disabled, to show that nothing is
        // written even then.
        sheet.PressButton(ui::PSBTN_APPLYNOW);
        EXPECT_EQ(written, r.written);
        sheet.EndDialog(ui::IDCANCEL);
    }
}

} // namespace
} // namespace zxp::shell
