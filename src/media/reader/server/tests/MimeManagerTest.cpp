/*
 * Looks up MIME types for local file names, first against a small table written to the temp
 * directory, then against the system's own. Types are found by extension whatever its case, and a
 * name without a usable entry gets application/octet-stream. The look-up counter shows which
 * answers came from the cache.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "media/reader/server/MimeManager.h"
#include "media/reader/server/Request.h"

namespace zxp::roam {
namespace {

TEST(MimeManager, LooksUpByExtensionAndCachesOnlyFoundTypes)
{
    const auto path = std::filesystem::temp_directory_path() / ("zxproam_mime_" + std::to_string(::getpid()));
    {
        std::ofstream table(path);
        // The last type is 142 characters long (12 + 130). Its extension is listed, yet x.huge
        // must get the default type.
        table << "# comment\napplication/pdf\t\tpdf\ntext/plain txt text\n"
              << "application/" << std::string(130, 'x') << " huge\n";
    }
    CW3MFCRegistryMimeManager manager(path.string());
    auto typeOf = [&manager](const char* file) {
        CW3MFCRequest request;
        request.m_LocalFile = file;
        return manager.GetMimeType(request);
    };
    const struct
    {
        const char* file;
        const char* type;
    } cases[] = {{"/d/report.pdf", "application/pdf"},
                 {"/d/REPORT.PDF", "application/pdf"},
                 {"/d/notes.text", "text/plain"},
                 {"/d/README", "application/octet-stream"},
                 {"/d.dir/README", "application/octet-stream"},
                 {"/d/x.unknown", "application/octet-stream"},
                 {"/d/x.huge", "application/octet-stream"},
                 {"/d/trailing.", "application/octet-stream"}};
    for (const auto& c : cases)
        EXPECT_EQ(typeOf(c.file), c.type) << c.file;

    // The cases above have already cached pdf, so another spelling of it adds no look-up, while an
    // unknown extension goes back to the table and adds one.
    const int before = manager.TableLookups();
    typeOf("/e/other.Pdf"); // cached under PDF
    EXPECT_EQ(manager.TableLookups(), before);
    typeOf("/e/again.unknown"); // never cached
    EXPECT_EQ(manager.TableLookups(), before + 1);
    std::filesystem::remove(path);
}

TEST(MimeManager, SystemTableKnowsCommonTypes)
{
    if (!std::filesystem::exists("/etc/mime.types"))
        GTEST_SKIP() << "/etc/mime.types (media-types) is not installed";
    CW3MFCRegistryMimeManager manager;
    CW3MFCRequest request;
    request.m_LocalFile = "/x/page.html";
    EXPECT_EQ(manager.GetMimeType(request), "text/html");
}

} // namespace
} // namespace zxp::roam
