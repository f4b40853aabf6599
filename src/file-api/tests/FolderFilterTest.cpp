// The folder-filter interface against the filter service in this process: registration and the
// packets as the filter receives them, tree queries and deletion on temporary trees that hold
// links out of the tree and links back into it, and the marker record.
#include "FakeFrontEnd.h"

#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/DeviceServer.h"
#include "file-api/FolderFilter.h"
#include "file-api/FolderMarker.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/FilterService.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::maf;
using namespace zxp::maf::folder;
namespace fs = std::filesystem;
namespace ff = zxp::folderfilter;

namespace {

constexpr std::uint32_t kKeyId = 0x01020304;
constexpr std::uint16_t kKeySubId = 0x0506;

std::u16string w(const fs::path& p)
{
    return zxp::platform::toUtf16Lossy(p.string());
}

void touch(const fs::path& p, std::string_view content = "x")
{
    std::ofstream(p, std::ios::binary) << content;
}

// Builds a complete marker in memory: magic, key ids, names, algorithm, time and a few bytes no
// field covers. Tests compare later reads with these known values.
FolderMarkerRecord::Bytes markerBytes(std::uint32_t flags = 0)
{
    FolderMarkerRecord::Bytes b{};
    FolderMarkerRecord r(b);
    r.setU32(markeroff::magic, kFolderMarkerMagic);
    r.setU32(markeroff::keyId, kKeyId);
    r.setU32(markeroff::flags, flags);
    // The record's bytes must be taken back before the single bytes are set below, because this
    // assignment replaces the whole array.
    b = r.bytes();
    // The sub id is stored low byte first: 0x0506 becomes 06 05.
    b[markeroff::keySubId] = 0x06;
    b[markeroff::keySubId + 1] = 0x05;
    const std::string key = "Team key";
    const std::string token = "Alice's token";
    // No terminator is copied; the array started out zeroed, so a null already follows each name.
    std::copy(key.begin(), key.end(), b.begin() + markeroff::keyName);
    std::copy(token.begin(), token.end(), b.begin() + markeroff::tokenName);
    // 9 is the stored form of algorithm 3 in the interface, which the front end names AES.
    b[markeroff::algorithm] = 9;
    // Every byte differs, from 0xA0 up, so a shifted or shortened copy of the time shows at its
    // ends.
    for (std::size_t i = 0; i < markeroff::timeSize; ++i)
        b[markeroff::time + i] = static_cast<std::uint8_t>(0xA0 + i);
    // Bytes nobody reads still travel unchanged.
    b[4] = 0x42;
    b[100] = 0x77;
    b[126] = 0x99;
    return b;
}

// Makes a folder protected by nothing more than the marker file in it; no filter has to run for
// that.
void protect(const fs::path& folder, std::uint32_t flags = 0)
{
    const auto b = markerBytes(flags);
    std::ofstream(folder / kFolderMarkerName, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A missing or short file leaves the rest of the array zero, so a comparison fails instead of
// reading undefined bytes.
FolderMarkerRecord::Bytes readMarkerBytes(const fs::path& folder)
{
    FolderMarkerRecord::Bytes b{};
    std::ifstream(folder / kFolderMarkerName, std::ios::binary)
        .read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

// Runs the filter service inside the test process, so a test can call the interface and then ask
// the service what arrived. Seams replace the machine's folders, the key search and the rights,
// and the fields behind them can be changed in mid-test.
class FolderFilter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = zxp::platform::placePath(zxp::platform::Place::UserState) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A run that was broken off may have left its tree behind, and old markers would change
        // the answers.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        frontEnd.pickKey = true;
        FolderSeams seams;
        // No place of the real machine counts unless a test names it.
        seams.places = [] { return FolderPlaces{}; };
        // The lambdas read the fixture's fields when they are called, so setting keyOnToken,
        // canDelete or administrator later takes effect at once. Just the one key pair of the
        // markers is ever found.
        seams.findKey = [this](std::uint32_t, std::uint32_t keyId, std::uint16_t subId) {
            return keyOnToken && keyId == kKeyId && subId == kKeySubId ? 0u : 0xC0070021u;
        };
        seams.canDeleteProtected = [this](std::uint32_t) { return canDelete; };
        seams.isAdministrator = [this] { return administrator; };
        setFolderSeamsForTesting(seams);
    }

    void TearDown() override
    {
        // The filter is stopped first. The seams are then replaced because they hold a pointer to
        // this fixture, which is about to go.
        stopFilter();
        setFolderSeamsForTesting({});
        std::error_code ec;
        // A test that stopped early can leave a folder locked. The calls with an error code do not
        // throw, so cleaning up cannot hide the test's own result.
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_root, ec);
    }

    // Without this call a test has no filter and no service object, which is how some tests check
    // the answers given when none runs.
    void startFilter()
    {
        m_service = std::make_unique<ff::FilterService>();
        zxp::devicelink::DeviceServerOptions o;
        o.socketPath = zxp::devicelink::devicePath(ff::kFilterDeviceName);
        // Sessions are made from m_service through this lambda, so the service has to exist before
        // the server and outlast it.
        m_server = std::make_unique<zxp::devicelink::DeviceServer>(
            o, [this](const zxp::devicelink::PeerCredentials& p) { return m_service->makeSession(p); });
        ASSERT_TRUE(m_server->start());
    }

    void stopFilter()
    {
        // The references are counted for the whole process and would carry over into the next
        // test. They are released while the server can still answer.
        while (filterReferences() > 0)
            (void)ZxpFldr_UnRegisterWithFilter();
        // The server goes before the service its sessions come from.
        m_server.reset();
        m_service.reset();
    }

    // Only valid after startFilter(), as it goes straight through the service pointer.
    std::vector<std::string> notices() const { return m_service->recentPathNotices(); }

    fs::path root() const { return m_root; }

    zxp::maf::testing::FakeFrontEnd frontEnd;
    ScopedFrontEnd useFrontEnd{frontEnd};
    bool keyOnToken = true;
    bool administrator = false;
    // A refusal by default; it is returned as the answer of the policy seam until a test sets 0.
    std::uint32_t canDelete = 0xC0070040;
    std::unique_ptr<ff::FilterService> m_service;
    std::unique_ptr<zxp::devicelink::DeviceServer> m_server;
    fs::path m_root;
};

TEST_F(FolderFilter, RegistrationIsCountedAndReachesTheFilterAsThisProcess)
{
    EXPECT_EQ(ZxpFldr_RegisterWithFilter(), code::NoFilter) << "no filter running";
    EXPECT_EQ(filterReferences(), 0);
    startFilter();

    ASSERT_EQ(ZxpFldr_RegisterWithFilter(), 0u);
    ASSERT_EQ(ZxpFldr_RegisterWithFilter(), 0u);
    // Client and filter share this process, so the process id the filter sees for its caller is
    // our own.
    EXPECT_TRUE(m_service->isRegistered(::getpid()));
    EXPECT_EQ(ZxpFldr_UnRegisterWithFilter(), 0u);
    // Two registrations less one leave one, and the filter must hear nothing of it; only the step
    // to zero unregisters the process.
    EXPECT_EQ(filterReferences(), 1);
    EXPECT_TRUE(m_service->isRegistered(::getpid()));
    EXPECT_EQ(ZxpFldr_UnRegisterWithFilter(), 0u);
    EXPECT_EQ(filterReferences(), 0);
    EXPECT_FALSE(m_service->isRegistered(::getpid()));
    // The filter is running here, but with no reference left there is nothing to give back, and
    // the call answers as if there were none.
    EXPECT_EQ(ZxpFldr_UnRegisterWithFilter(), code::NoFilter);
}

TEST_F(FolderFilter, PathNoticesCarryWholeUtf8PathsAndARenameTellsBothPaths)
{
    startFilter();
    const std::u16string removed = u"/home/u/Gr\u00FC\u00DFe/" + std::u16string(300, u'a');
    ASSERT_EQ(ZxpFldr_InformFolderRemove(removed.c_str()), 0u);
    // A rename produces two notices, the old path and then the new one, so together with the
    // removal there are three.
    ASSERT_EQ(ZxpFldr_InformFolderRename(u"/home/u/old", u"/home/u/new \u20AC"), 0u);
    const std::vector<std::string> seen = notices();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], zxp::platform::toUtf8Lossy(removed)) << "not cut at 260 and not narrowed";
    EXPECT_EQ(seen[1], "/home/u/old");
    EXPECT_EQ(seen[2], "/home/u/new \xE2\x82\xAC");
    EXPECT_EQ(filterReferences(), 0) << "each notice registers around itself";

    // A path that cannot be told to the filter as it is, is not told at all.
    const std::u16string loneSurrogate = u"/home/u/\xD800x";
    // The slash makes this one character longer than kMaxCommandPath.
    const std::u16string tooLong = u"/" + std::u16string(ff::kMaxCommandPath, u'a');
    for (const std::u16string& bad : {loneSurrogate, tooLong}) {
        EXPECT_EQ(ZxpFldr_InformFolderRemove(bad.c_str()), code::CannotOpen);
        // The old path is a good one, yet it must not be announced alone: both paths have to be
        // checked before either is sent.
        EXPECT_EQ(ZxpFldr_InformFolderRename(u"/home/u/fine", bad.c_str()), code::CannotOpen);
    }
    // Still the three from above, after four refused calls.
    EXPECT_EQ(notices().size(), 3u);
    EXPECT_EQ(ZxpFldr_InformFolderRemove(nullptr), code::CannotOpen);
}

// root/tree/a/b, with root/tree/out -> root/outside (which is protected and holds a file) and
// root/tree/a/loop -> root/tree.
struct LinkedTree
{
    fs::path tree, outside;
};

// The folder outside the tree holds everything a search must not find: a marker, a file with a
// system name and a file to lose. Three links lead there or back to the top of the tree.
LinkedTree makeLinkedTree(const fs::path& root)
{
    LinkedTree t{root / "tree", root / "outside"};
    fs::create_directories(t.tree / "a" / "b");
    fs::create_directories(t.outside / "inner");
    touch(t.tree / "a" / "b" / "plain.txt");
    touch(t.outside / "keep.txt", "keep");
    touch(t.outside / "inner" / "kernel32.dll");
    protect(t.outside);
    fs::create_directory_symlink(t.outside, t.tree / "out");
    // Following this link would lead to tree/a/loop/a/loop and so on without end.
    fs::create_directory_symlink(t.tree, t.tree / "a" / "loop");
    fs::create_symlink(t.outside / "keep.txt", t.tree / "a" / "filelink");
    return t;
}

TEST_F(FolderFilter, TreeSearchesNeverFollowLinks)
{
    startFilter();
    const LinkedTree t = makeLinkedTree(root());
    // The only marker is behind a link, and the cycle does not hang the search.
    EXPECT_EQ(ZxpFldr_HasProtectedChild(w(t.tree).c_str()), code::NotProtected);
    // Asks for children and system files together. Through the link the search would meet both the
    // marker and kernel32.dll, so 0 shows that it stayed inside.
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(t.tree).c_str(), kCheckChildren | kCheckSystemFiles | kAllowUnderProfiles,
                                          nullptr, 0),
              0u);
    EXPECT_EQ(filterReferences(), 0);

    // A real marker two levels down, the counterpart to the one behind the link: now the same
    // searches must find something.
    protect(t.tree / "a" / "b");
    EXPECT_EQ(ZxpFldr_HasProtectedChild(w(t.tree).c_str()), 0u);
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(t.tree).c_str(), kCheckChildren, nullptr, 0), code::ChildProtected);
    EXPECT_EQ(ZxpFldr_HasProtectedChild(w(t.tree / "a" / "b").c_str()), 0u) << "the folder itself";

    stopFilter();
    // Without a filter the answer is an error and not NotProtected, so a caller cannot mistake it
    // for a finished search.
    EXPECT_EQ(ZxpFldr_HasProtectedChild(w(t.tree).c_str()), code::NoFilter);
}

TEST_F(FolderFilter, DeletingAProtectedFolderRemovesLinksNotWhatTheyPointTo)
{
    startFilter();
    const LinkedTree t = makeLinkedTree(root());
    protect(t.tree);
    // The 1 asks for strict deletion, which the marker placed just before allows.
    ASSERT_EQ(ZxpFldr_DeleteEncryptedFolder(w(t.tree).c_str(), 1), 0u);
    // symlink_status looks at the name itself, so even a dangling link left in its place would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree)));
    EXPECT_TRUE(fs::exists(t.outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(t.outside / "inner" / "kernel32.dll"));
    EXPECT_TRUE(fs::exists(t.outside / kFolderMarkerName));
    // One notice for the root alone: neither subfolders nor the protected folder behind the link
    // are announced.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0], t.tree.string());
    EXPECT_EQ(filterReferences(), 0);

    // Strict: a folder that is not protected is left alone; otherwise it is deleted directly.
    const fs::path plain = root() / "plain";
    fs::create_directories(plain / "sub");
    touch(plain / "sub" / "f");
    EXPECT_EQ(ZxpFldr_DeleteEncryptedFolder(w(plain).c_str(), 1), code::NotProtected);
    EXPECT_TRUE(fs::exists(plain / "sub" / "f"));
    EXPECT_EQ(ZxpFldr_DeleteEncryptedFolder(w(plain).c_str(), 0), 0u);
    EXPECT_FALSE(fs::exists(plain));

    // A link given as the folder is removed itself.
    fs::create_directory_symlink(t.outside, root() / "alias");
    // The link leads to a protected folder, but the link is what gets removed, so the marker
    // behind it plays no part and no notice follows.
    EXPECT_EQ(ZxpFldr_DeleteEncryptedFolder(w(root() / "alias").c_str(), 0), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "alias")));
    EXPECT_TRUE(fs::exists(t.outside / "keep.txt"));
    EXPECT_EQ(notices().size(), 1u) << "only a protected root is announced";
}

TEST_F(FolderFilter, AFileThatCannotBeDeletedStopsTheDeletion)
{
    const fs::path folder = root() / "locked";
    fs::create_directories(folder / "ro");
    touch(folder / "ro" / "f");
    // Folder permissions do not bind root: the deletion runs as an ordinary user who owns the tree.
    zxp::testing::grantUnprivilegedAccess(fs::path(std::getenv("ZENTROX_USER_DIR")).parent_path());
    // Removing a file needs write permission on its folder, not on the file itself, so this makes
    // f undeletable.
    fs::permissions(folder / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // The child can hand back only a small number, so the comparison with the expected code is
    // made inside it and reported as 0 or 1.
    const int result = zxp::testing::runUnprivileged(
        [&] { return ZxpFldr_DeleteEncryptedFolder(w(folder).c_str(), 0) == code::FileNotDeleted ? 0 : 1; });
    EXPECT_EQ(result, 0) << "the deletion did not stop at the file it could not delete";
    // Restores access before looking at the file and before the tree is removed in TearDown.
    fs::permissions(folder / "ro", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(folder / "ro" / "f"));
}

TEST_F(FolderFilter, ProtectedRootAndParents)
{
    const fs::path top = root() / "top";
    fs::create_directories(top / "sub" / "deeper");
    touch(top / "sub" / "file.txt");
    // No filter is started in this test; the queries below are answered from the marker files
    // alone.
    protect(top);

    char16_t found[kMinRootBuffer] = {};
    int isRoot = -1;
    ASSERT_EQ(ZxpFldr_GetProtectedRoot(w(top).c_str(), found, kMinRootBuffer, &isRoot), 0u);
    EXPECT_EQ(std::u16string(found), w(top));
    EXPECT_EQ(isRoot, 1);
    // A trailing slash must not make the folder look like something below its own root.
    ASSERT_EQ(ZxpFldr_GetProtectedRoot((w(top) + u"/").c_str(), found, kMinRootBuffer, &isRoot), 0u);
    EXPECT_EQ(isRoot, 1);
    // Starts from a file: the search climbs from file.txt through sub to top, so the root found is
    // not the path asked about.
    ASSERT_EQ(ZxpFldr_GetProtectedRoot(w(top / "sub" / "file.txt").c_str(), found, kMinRootBuffer, &isRoot), 0u);
    EXPECT_EQ(std::u16string(found), w(top));
    EXPECT_EQ(isRoot, 0);
    // The minimum size is a fixed demand on the buffer, so one character less is refused however
    // short the path is.
    EXPECT_EQ(ZxpFldr_GetProtectedRoot(w(top).c_str(), found, kMinRootBuffer - 1, &isRoot), code::BufferTooSmall);
    // Set back to -1 to show that a failed search leaves the output alone.
    isRoot = -1;
    EXPECT_EQ(ZxpFldr_GetProtectedRoot(w(root()).c_str(), found, kMinRootBuffer, &isRoot), code::NotProtected);
    EXPECT_EQ(isRoot, -1);

    EXPECT_EQ(ZxpFldr_IsFolderProtected(w(top).c_str()), 0u);
    EXPECT_EQ(ZxpFldr_IsFolderProtected(w(top / "sub").c_str()), code::NotProtected);
    EXPECT_EQ(ZxpFldr_HasProtectedParent(w(top / "sub" / "deeper").c_str()), 0u);
    EXPECT_EQ(ZxpFldr_HasProtectedParent((w(top / "sub") + u"/").c_str()), 0u);
    EXPECT_EQ(ZxpFldr_HasProtectedParent(w(top).c_str()), code::NotProtected) << "the folder itself is no parent";
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(top / "sub").c_str(), kCheckParents | kAllowUnderProfiles, nullptr, 0),
              code::ParentProtected);
    // With no flags set at all the folder's own marker still counts; the flags only add searches
    // above and below.
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(top).c_str(), 0, nullptr, 0), code::AlreadyProtected);
}

TEST_F(FolderFilter, EncryptabilityFollowsThePlacesInOrder)
{
    const fs::path home = root() / "home" / "alice";
    const fs::path documents = home / "Documents";
    const fs::path desktop = home / "Desktop";
    const fs::path programs = root() / "usr";
    const fs::path system = root() / "etc";
    for (const fs::path& p : {documents / "sub", desktop / "sub", home / "projects" / "drivers", programs / "x",
                              system / "x", root() / "other" / "deep"})
        fs::create_directories(p);
    touch(documents / "sub" / "old.MDB");
    // The upper-case extension checks that the comparison ignores case. This folder must be
    // reported for the extension, the one below for the full name USER32.dll.
    touch(home / "projects" / "drivers" / "net.SYS");
    touch(root() / "other" / "deep" / "USER32.dll");
    FolderSeams seams;
    seams.findKey = [](std::uint32_t, std::uint32_t, std::uint16_t) { return 0u; };
    // Captures the paths by reference, so it must not be called once the body of this test has
    // ended.
    seams.places = [&] {
        FolderPlaces p;
        p.documents = documents;
        p.desktop = desktop;
        p.profilesRoot = root() / "home";
        p.programFolders = {programs};
        p.systemFolders = {system};
        return p;
    };
    setFolderSeamsForTesting(seams);

    char16_t found[512] = u"untouched";
    // The order of the places matters: documents / sub and desktop / sub also lie under the
    // profiles root, yet they pass, so Documents and Desktop have to be decided before the
    // profiles. Documents and Desktop themselves stay refused.
    const struct
    {
        fs::path folder;
        std::uint32_t flags;
        std::uint32_t expected;
    } cases[] = {
        {"/", 0, code::DriveRoot},
        {documents, 0, code::DocumentsItself},
        {documents / "sub", kCheckSystemFiles, 0}, // anything inside Documents, system files or not
        {desktop, 0, code::DesktopItself},
        {desktop / "sub", 0, 0},
        {home / "projects", 0, code::ProfilesRoot},
        {programs / "x", 0, code::ProgramFolder},
        {system / "x", 0, code::SystemFolder},
        {root() / "other", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(c.folder).c_str(), c.flags, found, 512), c.expected) << c.folder;
    // None of the cases above found a system file, so none may write to the buffer, refused or
    // not.
    EXPECT_EQ(std::u16string(found), u"untouched");

    // kAllowUnderProfiles lifts the bar that stopped this folder in the table, and the search for
    // system files then gets its turn.
    EXPECT_EQ(
        ZxpFldr_IsFolderEncryptable(w(home / "projects").c_str(), kAllowUnderProfiles | kCheckSystemFiles, found, 512),
        code::SystemFileExtension);
    // What is handed out is the folder that holds the file, not the file.
    EXPECT_EQ(std::u16string(found), w(home / "projects" / "drivers"));
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(root() / "other").c_str(), kCheckSystemFiles, found, 512),
              code::SystemFileName);
    EXPECT_EQ(std::u16string(found), w(root() / "other" / "deep"));
    // The result code stays the same with a buffer of 4; only the path is withheld.
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(root() / "other").c_str(), kCheckSystemFiles, found, 4),
              code::SystemFileName);
    EXPECT_EQ(std::u16string(found), u"") << "a folder that does not fit is not handed out cut";

    // Roaming and temporary profiles keep nothing in Documents or on the Desktop.
    seams.places = [&] {
        FolderPlaces p;
        p.documents = documents;
        p.desktop = desktop;
        // This alone changes the answer: desktop / sub passed in the table, where profileType kept
        // its default.
        p.profileType = 2;
        return p;
    };
    setFolderSeamsForTesting(seams);
    EXPECT_EQ(ZxpFldr_IsFolderEncryptable(w(desktop / "sub").c_str(), 0, nullptr, 0), code::RoamingProfile);
}

TEST_F(FolderFilter, MarkerRecordIsReadAndOnlyTheHideBitRewritten)
{
    startFilter();
    const fs::path folder = root() / "protected";
    fs::create_directories(folder);
    protect(folder);

    char16_t token[17], key[17], algorithm[16];
    std::uint32_t api = 0, keyId = 0;
    std::uint16_t subId = 0;
    std::uint8_t time[16] = {};
    int hide = -1;
    ASSERT_EQ(
        ZxpFldr_GetFolderInfo(w(folder).c_str(), token, 17, key, 17, algorithm, 16, &api, time, &keyId, &subId, &hide),
        0u);
    EXPECT_EQ(std::u16string(token), u"Alice's token");
    EXPECT_EQ(std::u16string(key), u"Team key");
    EXPECT_EQ(std::u16string(algorithm), u"AES");
    EXPECT_EQ(api, 3u);
    EXPECT_EQ(keyId, kKeyId);
    EXPECT_EQ(subId, kKeySubId);
    EXPECT_EQ(time[0], 0xA0);
    EXPECT_EQ(time[15], 0xAF);
    EXPECT_EQ(hide, 0);
    // The token name has 13 characters and cannot fit in 5. The outputs passed as null are simply
    // not asked for.
    EXPECT_EQ(ZxpFldr_GetFolderInfo(w(folder).c_str(), token, 5, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
              code::BufferTooSmall);

    const auto before = readMarkerBytes(folder);
    ASSERT_EQ(ZxpFldr_SetFolderHideOption(w(folder).c_str(), 1), 0u);
    auto after = readMarkerBytes(folder);
    // The hide option is the lowest bit of the flags. Once it is masked off, the whole record must
    // equal the old one, including the bytes at 4, 100 and 126 that no field covers.
    EXPECT_EQ(after[markeroff::flags] & 1, 1);
    after[markeroff::flags] &= 0xFE;
    EXPECT_EQ(after, before);
    // Changing the option is announced to the filter with the folder's path, once.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0], folder.string());
    ASSERT_EQ(ZxpFldr_GetFolderInfo(w(folder).c_str(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                    nullptr, &hide),
              0u);
    EXPECT_EQ(hide, 1);
    ASSERT_EQ(ZxpFldr_SetFolderHideOption(w(folder).c_str(), 0), 0u);
    // Clearing the bit gives back the original bytes exactly, so switching on and off leaves no
    // trace in the marker.
    EXPECT_EQ(readMarkerBytes(folder), before);
    EXPECT_EQ(filterReferences(), 0);

    // Only the holder of the folder's key may change it, and only a logged-in one.
    keyOnToken = false;
    EXPECT_EQ(ZxpFldr_SetFolderHideOption(w(folder).c_str(), 1), zxp::codes::frontend::Refused);
    keyOnToken = true;
    frontEnd.loggedIn = false;
    EXPECT_EQ(ZxpFldr_SetFolderHideOption(w(folder).c_str(), 1), zxp::codes::frontend::Refused);
    // Both refusals came before anything was written.
    EXPECT_EQ(readMarkerBytes(folder), before);

    // A marker with another magic, or cut short, is unreadable; no marker is not protected.
    auto bad = before;
    bad[0] ^= 1;
    std::ofstream(folder / kFolderMarkerName, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    EXPECT_EQ(ZxpFldr_GetFolderInfo(w(folder).c_str(), nullptr, 0, nullptr, 0, nullptr, 0, &api, nullptr, nullptr,
                                    nullptr, nullptr),
              code::MarkerUnreadable);
    std::ofstream(folder / kFolderMarkerName, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_EQ(ZxpFldr_GetFolderInfo(w(folder).c_str(), nullptr, 0, nullptr, 0, nullptr, 0, &api, nullptr, nullptr,
                                    nullptr, nullptr),
              code::MarkerUnreadable);
    // The folder above has no marker of its own, and the damaged one in its subfolder has no
    // bearing on it.
    EXPECT_EQ(ZxpFldr_GetFolderInfo(w(root()).c_str(), nullptr, 0, nullptr, 0, nullptr, 0, &api, nullptr, nullptr,
                                    nullptr, nullptr),
              code::NotProtected);
}

TEST_F(FolderFilter, WhoMayDeleteAProtectedFolder)
{
    const fs::path top = root() / "top";
    fs::create_directories(top / "sub");
    protect(top);
    const std::u16string rootPath = w(top);
    const std::u16string below = w(top / "sub");

    // Below the root, holding the key is enough, even while policy refuses the deletion of the
    // root.
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(below.c_str()), 0u);
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(rootPath.c_str()), canDelete) << "policy decides for the root";
    canDelete = 0;
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(rootPath.c_str()), 0u);
    canDelete = 0xC0070040;
    // Policy refuses again, so the success that follows is due to the administrator alone.
    administrator = true;
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(rootPath.c_str()), 0u);
    // Still an administrator, but that does not replace the key. The code of the key search comes
    // through unchanged.
    keyOnToken = false;
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(below.c_str()), 0xC0070021u) << "without the key, not even below";
    keyOnToken = true;
    frontEnd.loggedIn = false;
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(below.c_str()), zxp::codes::frontend::Refused);
    // Still logged out, yet the answer is NotProtected: whether the folder is protected is settled
    // before the token is asked.
    EXPECT_EQ(ZxpFldr_IsFolderDeleteable(w(root()).c_str()), code::NotProtected);
}

TEST_F(FolderFilter, FileInUseIsAskedWithoutChangingTheFile)
{
    const fs::path file = root() / "f.txt";
    touch(file);
    // Read-only from the start, so a check that needs write access would have to change the
    // permissions, and the comparison below would show it.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(ZxpFldr_IsFileInUse(w(file).c_str()), 0u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read) << "read-only stays read-only";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    {
        const int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        // The zeroed start and length make the lock cover the whole file, and this kind of lock
        // requires the process id to be 0.
        struct flock lock
        {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // This lock belongs to the open file and not to the process. An ordinary record lock would
        // not conflict with a check made from the same process, and the file would look free.
        ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
        EXPECT_EQ(ZxpFldr_IsFileInUse(w(file).c_str()), code::FileInUse);
        ::close(holder);
    }
    {
        // The other family of locks. A shared lock through a read-only descriptor is already
        // enough to count as in use.
        const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(holder, LOCK_SH), 0);
        EXPECT_EQ(ZxpFldr_IsFileInUse(w(file).c_str()), code::FileInUse);
        ::close(holder);
    }
    // Closing the descriptors released both locks, so the file is free again.
    EXPECT_EQ(ZxpFldr_IsFileInUse(w(file).c_str()), 0u);
    EXPECT_EQ(ZxpFldr_IsFileInUse(w(root() / "missing").c_str()), code::CannotOpen);
    EXPECT_EQ(ZxpFldr_IsFileInUse(w(root()).c_str()), code::CannotOpen);
}

TEST_F(FolderFilter, SmallQueries)
{
    startFilter();
    const fs::path file = root() / "file";
    touch(file);
    EXPECT_EQ(ZxpFldr_PathIsFolder(w(root()).c_str()), 0u);
    EXPECT_EQ(ZxpFldr_PathIsFolder(w(file).c_str()), code::NotAFolder);
    EXPECT_EQ(ZxpFldr_PathIsFolder(w(root() / "missing").c_str()), 0x20000002u);
    EXPECT_EQ(filterReferences(), 0);

    // A missing path or one too short to judge counts as slow, the cautious answer.
    EXPECT_EQ(ZxpFldr_IsSlowPath(nullptr), 1);
    EXPECT_EQ(ZxpFldr_IsSlowPath(u"ab"), 1);
    EXPECT_EQ(ZxpFldr_IsSlowPath(u"//server/share/folder"), 1);
    EXPECT_EQ(ZxpFldr_IsSlowPath(w(root()).c_str()), 0);
    // A path need not exist yet to be judged.
    EXPECT_EQ(ZxpFldr_IsSlowPath(w(root() / "not" / "yet").c_str()), 0);

    // Pairs of interface number and stored number. The unknown inputs 0 and 4 both give 0, so the
    // way back is tested only where the stored number is not 0.
    const std::pair<std::uint32_t, std::uint32_t> algorithms[] = {{1, 3}, {2, 5}, {3, 9}, {0, 0}, {4, 0}};
    for (const auto& [api, stored] : algorithms) {
        EXPECT_EQ(ZxpFldr_ConvertApiAlgoType(api), stored);
        if (stored != 0) {
            EXPECT_EQ(ZxpFldr_ConvertAlgoTypeToApi(stored), api);
        }
    }
    EXPECT_EQ(ZxpFldr_ConvertAlgoTypeToApi(4), 0u);

    int passive = -1;
    EXPECT_EQ(ZxpFldr_IsFilterPassive(&passive), 0u);
    EXPECT_EQ(passive, 0);
    zxp::platform::RegistryKey key;
    ASSERT_EQ(key.create(zxp::win::HKEY_LOCAL_MACHINE, ff::kServiceKey, zxp::win::KEY_ALL_ACCESS),
              zxp::win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(ff::kFilterFlagsValue, 3), zxp::win::ERROR_SUCCESS);
    EXPECT_EQ(ZxpFldr_IsFilterPassive(&passive), 0u);
    EXPECT_EQ(passive, 1);
    EXPECT_EQ(ZxpFldr_IsFilterPassive(nullptr), 0u);
    // The subtree has to be deleted through a key above it, hence the root is opened with an empty
    // name. Left in place, the value would keep the filter passive for later tests.
    zxp::platform::RegistryKey machine;
    ASSERT_EQ(machine.open(zxp::win::HKEY_LOCAL_MACHINE, u"", zxp::win::KEY_ALL_ACCESS), zxp::win::ERROR_SUCCESS);
    (void)machine.deleteTree(ff::kServiceKey);
}

TEST_F(FolderFilter, DriveAccessState)
{
    std::uint32_t state = 77;
    // The path and the pointer are both good, so the missing filter is the sole reason to fail.
    EXPECT_EQ(ZxpFldr_GetDriveAccessState(u"C:/", &state), code::NoFilter);
    startFilter();
    EXPECT_EQ(ZxpFldr_GetDriveAccessState(u"C:/", nullptr), code::BufferTooSmall);
    // A reference of our own makes the count 1, so a reference that a failing call forgot to drop
    // would show as 2.
    ASSERT_EQ(ZxpFldr_RegisterWithFilter(), 0u);
    EXPECT_EQ(ZxpFldr_GetDriveAccessState(u"/home/u", &state), code::CannotOpen);
    EXPECT_EQ(filterReferences(), 1) << "the reference taken is dropped again";
    // The lower-case letter is accepted and the folder after the drive is no obstacle.
    ASSERT_EQ(ZxpFldr_GetDriveAccessState(u"c:/folder", &state), 0u);
    EXPECT_EQ(state, ff::ACCESS_ORDINARY);
    EXPECT_EQ(filterReferences(), 1);
    EXPECT_EQ(ZxpFldr_UnRegisterWithFilter(), 0u);
}

} // namespace
