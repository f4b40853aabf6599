// Packages made by scripts/make-update-package with a test maker root: what the updater accepts,
// what it refuses (and deletes), and the payload's unpacking.
#include "platform/registry/RegistryKey.h"
#include "updater/package/Validate.h"
#include "updater/package/testing/PackageFactory.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>

#include <unistd.h>

namespace zxp::updater {
namespace {

namespace fs = std::filesystem;

class UpdatePackageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test runs at the same time out of each other's folders.
        dir = fs::temp_directory_path() / ("zxpupdpkg-" + std::to_string(::getpid()));
        // Made once for the suite, so the RSA keys are not generated again for each test.
        factory = std::make_unique<zxp::testing::PackageFactory>(dir / "pki");
    }
    static void TearDownTestSuite()
    {
        // The factory is static and would otherwise live until the program ends, after its folder
        // is gone.
        factory.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so no test asks an incomplete factory for a
        // package.
        if (!factory->missing().empty())
            GTEST_SKIP() << factory->missing();
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
        // The major version is in the high word and the minor in the low one: 0x00040001 is 4.1,
        // and the 5 below makes it 4.1.5.
        k.writeDword(u"InstallVersion", 0x00040001);
        k.writeDword(u"InstallBugFix", 5);
        // The same key object now stands for the Policy subkey, so the maximum is written there
        // and not beside the installed version.
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
        k.writeDword(u"UpdaterMaxInstallVersion", 0x00050000);
    }
    // Removes an earlier file of that name first, so a failed make cannot pass off an old package
    // as new. EXPECT is used because ASSERT needs a function that returns void.
    fs::path make(const zxp::testing::PackageSpec& spec, const char* name)
    {
        const fs::path out = dir / name;
        fs::remove(out);
        EXPECT_TRUE(factory->make(spec, out)) << name;
        return out;
    }

    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::PackageFactory> factory;
    // GoogleTest builds a new fixture object for each test, so callbacks set here do not carry
    // over to the next one.
    UpdaterHost host;
};

// Each case departs from a valid package in one respect and names the result that must follow. The
// package file and the returned version must agree with that result.
TEST_F(UpdatePackageTest, ResultsAndDeletion)
{
    struct Case
    {
        const char* name;
        zxp::testing::PackageSpec spec;
        bool corrupt;
        const char* offered;
        int result;
    };
    const Case cases[] = {
        {"valid", {}, false, nullptr, 0},
        {"valid-offered", {}, false, "4.2.0.17", 0},
        {"lowercase-signer", {.signer = "lowercase"}, false, nullptr, 1},
        {"outside-root", {.signer = "outsider"}, false, nullptr, 1},
        {"unsigned", {.signer = "none"}, false, nullptr, 1},
        {"one-byte", {}, true, nullptr, 1},
        {"x86", {.type = "x86"}, false, nullptr, 2},
        {"other-product", {.product = "Zentrox"}, false, nullptr, 3},
        {"equal", {.version = "4.1.5"}, false, nullptr, 4},
        {"older", {.version = "4.1.4.99"}, false, nullptr, 4},
        {"zero", {.version = "0.0.0.0"}, false, nullptr, 4},
        {"above-maximum", {.version = "5.0.0.1"}, false, nullptr, 5},
        {"at-maximum", {.version = "5.0.0"}, false, nullptr, 0},
        {"not-offered", {}, false, "4.2.0.18", 6},
    };
    for (const Case& c : cases) {
        const fs::path package = make(c.spec, c.name);
        // Done after signing, so the manifest and its signature stay genuine and only the payload
        // no longer matches.
        if (c.corrupt) {
            ASSERT_TRUE(zxp::testing::PackageFactory::corruptPayload(package));
        }
        // Left at its defaults, because ValidateDownload reads the registry values itself.
        UpdaterSettings settings;
        const UpdaterVersion offered = c.offered ? ParseVersion(c.offered) : UpdaterVersion{};
        // Starts as a real version, so the check below notices if a refusal fails to clear it.
        UpdaterVersion downloaded{1, 1, 1};
        EXPECT_EQ(ValidateDownload(package, settings, c.offered ? &offered : nullptr, false, host, downloaded,
                                   factory->root()),
                  c.result)
            << c.name;
        EXPECT_EQ(fs::exists(package), c.result == 0) << c.name;
        EXPECT_EQ(downloaded.present(), c.result == 0) << c.name;
    }
}

// A refused package is explained only when asked: on an unmanaged workstation by its result, on a
// managed one as a policy rejection when it is above the allowed maximum, else as a possible policy
// change. What is shown is logged.
TEST_F(UpdatePackageTest, ARefusedPackageIsExplainedWhenAsked)
{
    struct Case
    {
        const char* name;
        bool managed;
        zxp::testing::PackageSpec spec;
        bool showMessages;
        const char* told; // null: nothing shown
    };
    const Case cases[] = {
        {"told-unmanaged",
         false,
         {.signer = "outsider"},
         true,
         "ERROR (1): Validation of the downloaded installation failed."},
        {"told-above-maximum",
         true,
         {.version = "5.0.0.1"},
         true,
         "This installation was rejected due to a policy update.\n\nYou will be notified when a new version is "
         "available."},
        {"told-managed",
         true,
         {.version = "4.1.5"},
         true,
         "ERROR (4): Validation of the downloaded installation failed.\n\nThis could be due to a corrupt file, or "
         "policy change"},
        {"silent", false, {.version = "5.0.0.1"}, false, nullptr},
        {"silent-managed", true, {.signer = "outsider"}, false, nullptr},
        {"valid", true, {}, true, nullptr},
    };
    // Both lists are filled by the callbacks through references, so they are declared outside the
    // loop and emptied for each case.
    std::vector<std::string> shown;
    std::vector<std::string> logged;
    host.message = [&shown](const std::string& text, MessageIcon icon) {
        EXPECT_EQ(icon, MessageIcon::Error);
        shown.push_back(text);
    };
    host.log.setWriter([&logged](const std::string& line) { logged.push_back(line); });
    host.log.enable(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::RegistryKey central;
        ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"),
                  win::ERROR_SUCCESS);
        // Has to be written before ValidateDownload, which re-reads the settings and chooses the
        // text by them.
        central.writeDword(u"DeploymentActive", c.managed ? 1 : 0);
        shown.clear();
        logged.clear();
        UpdaterSettings settings;
        UpdaterVersion downloaded;
        (void)ValidateDownload(make(c.spec, c.name), settings, nullptr, c.showMessages, host, downloaded,
                               factory->root());
        // Covers two situations: a refused package with messages off, and a valid package with
        // messages on.
        if (c.told == nullptr) {
            EXPECT_EQ(shown, std::vector<std::string>{});
        } else {
            EXPECT_EQ(shown, std::vector<std::string>{c.told});
            // The whole line is compared, so the log must hold the very text that was shown, line
            // breaks included.
            EXPECT_NE(std::find(logged.begin(), logged.end(), std::string("**** - Validation failed (") + c.told + ")"),
                      logged.end());
        }
    }
    // SetUp does not reset this key, so the managed state would otherwise carry over into later
    // tests.
    platform::RegistryKey client;
    ASSERT_EQ(client.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS),
              win::ERROR_SUCCESS);
    (void)client.deleteTree(u"CentralCtrl");
}

// Calls the checks one by one, where ValidateDownload would fold trust and signer failures into
// the single result 1.
TEST_F(UpdatePackageTest, TrustAndSignerStatuses)
{
    const fs::path valid = make({}, "trust-valid");
    EXPECT_EQ(VerifyPackageTrust(valid, factory->root()), 0u);
    EXPECT_EQ(VerifyPackageSigner(valid), 0u);
    // Against the shipped root (or none), a test-signed package does not verify.
    EXPECT_EQ(VerifyPackageTrust(valid, dir / "no-root.pem"), UPD_W_TRUST);
    // No root is passed here: the lowercase signer does chain to the test root, and it is the
    // exact comparison of the name that refuses it.
    EXPECT_EQ(VerifyPackageSigner(make({.signer = "lowercase"}, "trust-lower")), UPD_E_SIGNER);
    // A package without a signature counts as unreadable, not as untrusted, and so gets the same
    // status as the absent file below.
    EXPECT_EQ(VerifyPackageTrust(make({.signer = "none"}, "trust-unsigned"), factory->root()), UPD_E_SERVER);
    EXPECT_EQ(VerifyPackageTrust(dir / "absent.zup", factory->root()), UPD_E_SERVER);
    std::string value;
    EXPECT_TRUE(GetPackageProperty(valid, "ProductVersion", value));
    EXPECT_EQ(value, "4.2.0.17");
    // A name that the manifest does not hold must give false, even though the package itself reads
    // well.
    EXPECT_FALSE(GetPackageProperty(valid, "AI_PACKAGE_TYPE", value));
}

// Repacks the genuine members of a valid package in other arrangements. The signature and digest
// would still hold, so a refusal can only come from the archive's shape.
TEST_F(UpdatePackageTest, RefusesOtherArchiveShapes)
{
    const fs::path valid = make({}, "shape-valid");
    const fs::path work = dir / "shape";
    fs::create_directories(work);
    ASSERT_EQ(std::system(("tar -xf '" + valid.string() + "' -C '" + work.string() + "'").c_str()), 0);
    struct Case
    {
        const char* name;
        std::string members;
    };
    std::ofstream(work / "extra") << "x";
    fs::create_symlink("package.ini", work / "link.ini");
    const Case cases[] = {
        {"reordered", "package.ini.p7s package.ini payload.tar.gz"},
        {"extra-member", "package.ini package.ini.p7s payload.tar.gz extra"},
        {"missing-payload", "package.ini package.ini.p7s"},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / c.name;
        // Changing into the folder first gives the members bare names, and ustar keeps the format
        // right, so neither can be the cause of the refusal.
        ASSERT_EQ(
            std::system(
                ("cd '" + work.string() + "' && tar --format=ustar -cf '" + out.string() + "' " + c.members).c_str()),
            0);
        EXPECT_EQ(VerifyPackageTrust(out, factory->root()), UPD_E_SERVER) << c.name;
    }
}

// First a good payload goes through ExtractPayload and UnpackPayload in turn, then three bad ones
// go straight to UnpackPayload, as their content would never match a signed manifest.
TEST_F(UpdatePackageTest, PayloadUnpacksOnlyInsideItsFolder)
{
    const fs::path valid = make({}, "unpack-valid");
    const fs::path payload = dir / "payload.tar.gz";
    fs::remove(payload);
    ASSERT_EQ(ExtractPayload(valid, payload), 0u);
    const fs::path tree = dir / "tree-out";
    fs::remove_all(tree);
    fs::create_directories(tree);
    ASSERT_TRUE(UnpackPayload(payload, tree));
    EXPECT_TRUE(fs::exists(tree / "install"));
    EXPECT_TRUE(fs::exists(tree / "bin" / "payload.txt"));

    // Hostile payloads: a ".." name, an absolute name, a link leading out and a file through it.
    auto hostile = [&](const char* name, auto fill) {
        const fs::path file = dir / name;
        // libarchive stores the names as they are given. The filter and format are set before the
        // file is opened, and fill() adds its entries before the close that finishes the archive.
        archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
        archive_write_open_filename(a, file.c_str());
        fill(a);
        archive_write_close(a);
        archive_write_free(a);
        return file;
    };
    auto add = [](archive* a, const char* path, int type, const char* link = nullptr) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path);
        archive_entry_set_filetype(e, static_cast<unsigned>(type));
        archive_entry_set_perm(e, 0644);
        if (link != nullptr)
            archive_entry_set_symlink(e, link);
        // The size goes into the header, so it is set before the header is written and must match
        // the data: 1 for the "x" of a file, 0 for a link.
        archive_entry_set_size(e, type == AE_IFREG ? 1 : 0);
        archive_write_header(a, e);
        if (type == AE_IFREG)
            archive_write_data(a, "x", 1);
        archive_entry_free(e);
    };
    const fs::path cases[] = {
        hostile("dotdot.tgz", [&](archive* a) { add(a, "../escaped", AE_IFREG); }),
        hostile("absolute.tgz", [&](archive* a) { add(a, (dir / "absolute-escaped").c_str(), AE_IFREG); }),
        hostile("link.tgz",
                [&](archive* a) {
                    // The link comes first, so that if it were created, the next entry would be
                    // written through it to dir/through-link.
                    add(a, "out", AE_IFLNK, dir.c_str());
                    add(a, "out/through-link", AE_IFREG);
                }),
    };
    for (const fs::path& file : cases) {
        // Each target lies directly under dir, so "../escaped" would land at dir/escaped, where
        // the checks at the end look.
        const fs::path into = dir / ("into-" + file.stem().string());
        fs::remove_all(into);
        fs::create_directories(into);
        EXPECT_FALSE(UnpackPayload(file, into)) << file;
    }
    // A false result alone would not show that nothing had been written before the refusal, so the
    // places outside are looked at too.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists(dir / "absolute-escaped"));
    EXPECT_FALSE(fs::exists(dir / "through-link"));
}

} // namespace
} // namespace zxp::updater
