// The drive state decision as one table, the policy's effect on it, and the filter's verdict.
#include "media/drive-detector/core/DriveState.h"

#include <gtest/gtest.h>

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/MediaPolicy.h"

namespace zxp::rdd {
namespace {

namespace code = codes::detector;
namespace ff = folderfilter;

// On its own this bit means encrypted with no kind given, which classifies as state 2 with kind
// Unrecognised. The other encrypted drives add a file mode, full disk or container bit to it.
constexpr std::uint32_t kEnc = ff::BLOCK_PRESENT;

// Answers every need from the row, counting what was asked.
Classification decide(ClassifyInput in, const ServiceAnswer& service, const BlockAnswer& block, std::uint32_t container,
                      std::uint32_t key, const FileSystemAnswer& fs, std::string* asked = nullptr)
{
    // There are five things to ask for, so a decision that asks for each once returns by the sixth
    // round. The limit turns a decision that keeps asking for the same fact into a test failure
    // instead of an endless loop.
    for (int round = 0; round < 8; ++round) {
        const Classification c = classifyDrive(in);
        // Each answer is stored in the local copy of the input, and the whole decision runs again
        // from the start with one more fact known. The caller's input stays unanswered, so it can
        // be used for another run.
        switch (c.need) {
        case ClassifyNeed::Nothing:
            return c;
        case ClassifyNeed::Service:
            in.service = service;
            break;
        case ClassifyNeed::Block:
            in.block = block;
            break;
        case ClassifyNeed::Container:
            in.container = container;
            break;
        case ClassifyNeed::KeyLookup:
            in.keyLookup = key;
            break;
        case ClassifyNeed::FileSystem:
            in.fileSystem = fs;
            break;
        }
        // The letter is picked by the numeric value of the need less one, so the enumerators must
        // run from 1 to 5 in the order Service, Block, Container, KeyLookup, FileSystem. Nothing
        // has already returned by here, so the index cannot become -1.
        if (asked != nullptr)
            *asked += "SBCKF"[static_cast<int>(c.need) - 1];
    }
    // The failure is recorded without stopping the test, and the default classification below lets
    // the caller go on to its remaining rows.
    ADD_FAILURE() << "the decision never ended";
    return {};
}

// The defaults describe a readable, blank FAT32 stick under no policy, so a row names only what
// differs from that. Designated initialisers must follow the order of declaration, so moving a
// field here breaks rows that use it.
struct Row
{
    const char* what;
    bool optical = false;
    bool excluded = false;
    bool sibling = false;
    bool roamPassword = false;
    bool unlocked = false;
    std::uint32_t policy = 0;
    ServiceAnswer service{};
    BlockAnswer block{};
    // Result of describing the container. Zero is success, and a row with a non-zero value expects
    // state 5.
    std::uint32_t container = 0;
    // Result of the key lookup, where zero means the key is at hand. It has an effect only in rows
    // whose block makes the decision ask for a key.
    std::uint32_t key = 0;
    std::u16string fileSystem = u"FAT32";
    std::uint32_t rawAccess = 0;
    // Has no default of its own, so a row that leaves it out would expect state 0. Every row
    // therefore gives it.
    std::uint32_t state;
    DriveKind kind = DriveKind::None;
    bool decrypting = false;
};

TEST(DriveClassification, EveryStateFromItsFacts)
{
    // Both values are positional, so they depend on the member order of ServiceAnswer. With the
    // same converting block, this one must give FullDiskPaused with decrypting set, and the next
    // one FullDiskConverting.
    const ServiceAnswer pausedDecrypting{0, true, false, true};
    const ServiceAnswer runningEncrypting{0, false, true, false};
    // Neighbouring rows differ in few facts, which pins what wins over what. A sibling unit alone
    // gives 25, with exclusion it gives 26, and an excluded encrypted stick still gives 2. Under
    // mode 2 an encrypted drive gives 12, but one opened by password stays at 2.
    const Row rows[] = {
        {.what = "blank FAT32 stick", .state = 3},
        {.what = "blank NTFS stick, any case", .fileSystem = u"ntfs", .state = 3},
        {.what = "exFAT stick", .fileSystem = u"exFAT", .state = 17},
        {.what = "no file system", .fileSystem = u"", .state = 16},
        {.what = "raw access refused", .rawAccess = 0x20000005, .state = 7},
        {.what = "block unreadable", .block = {0x20000005, 0}, .state = 7},
        {.what = "no medium", .block = {code::NoMedia, 0}, .state = 23},
        {.what = "several partitions", .block = {0, ff::BLOCK_SEVERAL_PARTITIONS}, .state = 19},
        {.what = "file mode, key at hand",
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .state = 2,
         .kind = DriveKind::FileMode},
        {.what = "full disk encrypted",
         .block = {0, kEnc | ff::BLOCK_FULL_DISK},
         .state = 2,
         .kind = DriveKind::FullDiskEncrypted},
        {.what = "full disk converting",
         .service = runningEncrypting,
         .block = {0, kEnc | ff::BLOCK_FULL_DISK | BLOCK_CONVERTING},
         .state = 2,
         .kind = DriveKind::FullDiskConverting},
        {.what = "paused while decrypting",
         .service = pausedDecrypting,
         .block = {0, kEnc | ff::BLOCK_FULL_DISK | BLOCK_CONVERTING},
         .state = 2,
         .kind = DriveKind::FullDiskPaused,
         .decrypting = true},
        {.what = "container", .block = {0, kEnc | BLOCK_CONTAINER}, .state = 2, .kind = DriveKind::Container},
        {.what = "container not described",
         .block = {0, kEnc | BLOCK_CONTAINER},
         .container = 0xC02B0003,
         .state = 5,
         .kind = DriveKind::Container},
        {.what = "no kind", .block = {0, kEnc}, .state = 2, .kind = DriveKind::Unrecognised},
        {.what = "key not in token",
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::DriveKeyUnavailable,
         .state = 15,
         .kind = DriveKind::FileMode},
        {.what = "password required",
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::PasswordRequired,
         .state = 20,
         .kind = DriveKind::FileMode},
        {.what = "logged out, no password",
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::NotLoggedIn,
         .state = 18,
         .kind = DriveKind::FileMode},
        {.what = "logged out, password",
         .roamPassword = true,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::NotLoggedIn,
         .state = 20,
         .kind = DriveKind::FileMode},
        {.what = "logged out, opened by password",
         .roamPassword = true,
         .unlocked = true,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::NotLoggedIn,
         .state = 2,
         .kind = DriveKind::FileMode},
        {.what = "key lookup fails oddly",
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = 0xC0000001,
         .state = 0,
         .kind = DriveKind::FileMode},
        {.what = "disk the service cannot take, whatever the block",
         .service = {kDiskNotTakeable},
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .state = 28},
        {.what = "stick with a CD-ROM unit", .sibling = true, .state = 25},
        {.what = "excluded stick with a CD-ROM unit", .excluded = true, .sibling = true, .state = 26},
        {.what = "excluded blank stick", .excluded = true, .state = 26},
        {.what = "excluded encrypted stick keeps its state",
         .excluded = true,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .state = 2,
         .kind = DriveKind::FileMode},
        {.what = "excluded, key not at hand",
         .excluded = true,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::DriveKeyUnavailable,
         .state = 15,
         .kind = DriveKind::FileMode},
        {.what = "optical, no block", .optical = true, .state = 1},
        {.what = "optical, encrypted",
         .optical = true,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .state = 2,
         .kind = DriveKind::FileMode},
        {.what = "optical, no disc", .optical = true, .block = {code::NoMedia, 0}, .state = 23},
        {.what = "mode 1 blocks", .policy = 1, .state = 10},
        {.what = "mode 1 blocks encrypted too",
         .policy = 1,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .state = 10,
         .kind = DriveKind::FileMode},
        {.what = "mode 1, password drive without the exemption",
         .policy = 1,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::PasswordRequired,
         .state = 10,
         .kind = DriveKind::FileMode},
        {.what = "mode 1, password drive exempt",
         .policy = 0x21,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::PasswordRequired,
         .state = 20,
         .kind = DriveKind::FileMode},
        {.what = "mode 2, blank", .policy = 2, .state = 11},
        {.what = "mode 2, encrypted",
         .policy = 2,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .state = 12,
         .kind = DriveKind::FileMode},
        {.what = "mode 2, opened by password",
         .roamPassword = true,
         .unlocked = true,
         .policy = 2,
         .block = {0, kEnc | ff::BLOCK_FILE_MODE},
         .key = code::NotLoggedIn,
         .state = 2,
         .kind = DriveKind::FileMode},
        {.what = "mode 2 leaves exFAT alone", .policy = 2, .fileSystem = u"exFAT", .state = 17},
        {.what = "excluded escapes mode 1", .excluded = true, .policy = 1, .state = 26},
    };
    for (const Row& r : rows) {
        ClassifyInput in;
        // A drive that is not a candidate is decided without asking for anything, so without this
        // no row would reach its answers.
        in.candidate = true;
        in.optical = r.optical;
        in.excluded = r.excluded;
        in.foreignSibling = r.sibling;
        in.hasRoamPassword = r.roamPassword;
        in.unlockedByPassword = r.unlocked;
        in.policyWord = r.policy;
        const Classification c =
            decide(in, r.service, r.block, r.container, r.key, FileSystemAnswer{r.rawAccess, r.fileSystem});
        // These are non-fatal checks labelled with the row's text, so one run reports every row
        // that disagrees.
        EXPECT_EQ(c.state, r.state) << r.what;
        EXPECT_EQ(c.kind, r.kind) << r.what;
        // Only the paused row expects true, so the others also prove that the flag stays clear,
        // including the row that is converting.
        EXPECT_EQ(c.decrypting, r.decrypting) << r.what;
    }
}

// The order of the letters matters as well as their presence. Each call passes the input by value,
// so answers from one run don't reach the next, while the optical and candidate settings made here
// carry over until changed.
TEST(DriveClassification, AsksOnlyForWhatTheDriveNeeds)
{
    ClassifyInput in;
    in.candidate = true;
    std::string asked;
    // A blank stick: service, block, then its file system; never a key.
    (void)decide(in, {}, {0, 0}, 0, 0, {0, u"FAT"}, &asked);
    EXPECT_EQ(asked, "SBF");
    // An optical drive never asks the service unless a conversion runs.
    asked.clear();
    // Stays set for the next two runs, which differ only in the converting bit of the block.
    in.optical = true;
    (void)decide(in, {}, {0, kEnc | ff::BLOCK_FULL_DISK}, 0, 0, {}, &asked);
    // The block comes first for an optical drive. Once it shows encryption, the key is asked for
    // and the file system is not.
    EXPECT_EQ(asked, "BK");
    asked.clear();
    (void)decide(in, {}, {0, kEnc | ff::BLOCK_FULL_DISK | BLOCK_CONVERTING}, 0, 0, {}, &asked);
    // The converting bit puts the service question between the block and the key, because the
    // block has to be read before a conversion can be noticed.
    EXPECT_EQ(asked, "BSK");
    // A container that cannot be described gets no key lookup.
    asked.clear();
    in.optical = false;
    (void)decide(in, {}, {0, kEnc | BLOCK_CONTAINER}, 5, 0, {}, &asked);
    // The container result of 5 is a failure, so the decision ends there and the key answer of 0
    // passed above is not used.
    EXPECT_EQ(asked, "SBC");
    // Not a candidate: nothing at all.
    asked.clear();
    in.candidate = false;
    // The first call already needs nothing, so decide returns before it can add a letter.
    EXPECT_EQ(decide(in, {}, {}, 0, 0, {}, &asked).state, state::NotCandidate);
    EXPECT_EQ(asked, "");
}

TEST(DriveClassification, StateTextsAndFileSystems)
{
    EXPECT_EQ(GetDriveStateText(26), u"Not Encrypted - (Drive In Exclusions List)");
    EXPECT_EQ(GetDriveStateText(28), u"Device Not Supported");
    // These are gaps between valid states plus the largest value, so the lookup has to reject
    // holes inside its range as well as numbers beyond it.
    for (std::uint32_t out : {6u, 13u, 14u, 24u, 27u, 29u, 0xFFFFFFFFu})
        EXPECT_EQ(GetDriveStateText(out), u"ERROR State Out Of Range!") << out;
    // Both are outputs that each successful call overwrites. The offset is a byte position in the
    // boot sector, and the flag is the value that a dirty volume reports.
    std::uint32_t offset = 0, flag = 0;
    // The lower-case name checks that file system names are compared without regard to case.
    EXPECT_TRUE(GetFatDirtyFlagInfo(u"fat16", offset, flag));
    EXPECT_EQ(offset, 37u);
    EXPECT_EQ(flag, 0x10000u);
    EXPECT_TRUE(GetFatDirtyFlagInfo(u"FAT32", offset, flag));
    EXPECT_EQ(offset, 65u);
    EXPECT_EQ(flag, 0x20000u);
    // Only the refusal is checked, so a caller should not rely on what the two outputs hold after
    // it.
    EXPECT_FALSE(GetFatDirtyFlagInfo(u"NTFS", offset, flag));
}

TEST(MediaVerdict, WhatTheFilterDoesMatchesTheListedState)
{
    const struct
    {
        // The state is written first and the policy word second. The pair 3 and 3 gives ReadOnly,
        // while 3 and 0x13 gives Block, so the added 0x10 bit turns one into the other. Encrypted
        // state 2 is served under word 5, where state 16 is read-only.
        std::uint32_t state, word;
        MediaVerdict verdict;
    } cases[] = {
        {10, 1, MediaVerdict::Block},    {11, 2, MediaVerdict::ReadOnly}, {12, 2, MediaVerdict::ReadOnly},
        {3, 0, MediaVerdict::Serve},     {3, 3, MediaVerdict::ReadOnly},  {3, 0x13, MediaVerdict::Block},
        {17, 0x14, MediaVerdict::Block}, {16, 5, MediaVerdict::ReadOnly}, {2, 5, MediaVerdict::Serve},
        {20, 0x21, MediaVerdict::Serve}, {26, 1, MediaVerdict::Serve},    {3, 6, MediaVerdict::Serve},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdictForState(c.state, c.word), c.verdict) << c.state << " under " << c.word;
}

// The same drive is judged by two routes: classified into a state and then turned into a verdict,
// or judged directly from the volume facts. Both must agree, or the list would show something
// other than what the filter enforces.
TEST(MediaVerdict, TheFiltersViewOfAVolumeAgreesWithTheList)
{
    // Blank, encrypted at hand, key missing, password drive, excluded blank.
    struct Drive
    {
        // These facts are written by hand and must describe the same drive as the block and key
        // beside them. The first is the exclusion, the second is set for the encrypted drives, the
        // third where the key lookup fails, and the fourth for the password drive alone.
        rmpolicy::VolumeFacts facts;
        BlockAnswer block;
        std::uint32_t key;
    };
    const Drive drives[] = {
        {{false, false, false, false}, {0, 0}, 0},
        {{false, true, false, false}, {0, kEnc | ff::BLOCK_FILE_MODE}, 0},
        {{false, true, true, false}, {0, kEnc | ff::BLOCK_FILE_MODE}, code::DriveKeyUnavailable},
        {{false, true, true, true}, {0, kEnc | ff::BLOCK_FILE_MODE}, code::PasswordRequired},
        {{true, false, false, false}, {0, 0}, 0},
    };
    // Eleven words against five drives give 55 comparisons, covering words with and without the
    // extra bits.
    for (std::uint32_t word : {0u, 1u, 2u, 3u, 4u, 5u, 0x13u, 0x21u, 0x22u, 0x15u, 6u}) {
        for (const Drive& d : drives) {
            ClassifyInput in;
            in.candidate = true;
            // Exclusion is the one fact copied straight across. The other three reach the
            // classifier through the block flags and the key result.
            in.excluded = d.facts.excluded;
            in.policyWord = word;
            const Classification c = decide(in, {}, d.block, 0, d.key, {0, u"FAT32"});
            EXPECT_EQ(verdictForState(c.state, word), rmpolicy::volumeVerdict(word, d.facts))
                << "word " << word << " state " << c.state;
        }
    }
}

} // namespace
} // namespace zxp::rdd
