// One poll's work on a grown store (10,000 records in each section): a lookup, an
// AddWorkstationUpdate with its save, and the load of the file by our XML library against
// libxml2's reader on the same bytes. Prints the times and both ratios against their targets
// (a lookup under 50 us whatever the size; our load within 2x of libxml2's).
#include "enterprise/client/protocol/UpdateStore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <libxml/parser.h>
#include <unistd.h>

using namespace zxp::enterprise;
using Clock = std::chrono::steady_clock;

namespace {

// With kind 'U' and i = 10 this gives "U000000A-D9CB-469F-A165-70867728950E", 36 characters plus
// the terminator in a buffer of 40. The leading letter keeps the ids of the four sections apart.
std::string id(char kind, int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "%c%07X-D9CB-469F-A165-70867728950E", kind, i);
    return text;
}

// Writing the XML as text avoids the store's save at every change: 4 x 10,000 records added one by
// one would rewrite a growing file 40,000 times.
std::string grownStore(int perSection)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
                    "<zxploy_upd_db timestamp=\"1765700000\" purge_freq=\"-1\" last_purge=\"-1\">\r\n";
    // 2A is the number 42 that main passes as 0x2A. The workstation element's name must agree with
    // it, or the timed lookups miss and main returns 2.
    s += "\t<user_updates>\r\n\t\t<user_0000002A>\r\n";
    for (int i = 0; i < perSection; ++i)
        s += "\t\t\t<update messageid=\"" + id('U', i) + "\" timestamp=\"1765700001\" status=\"0\"/>\r\n";
    s += "\t\t</user_0000002A>\r\n\t</user_updates>\r\n\t<workstation_updates>\r\n\t\t<workstation_0000002A>\r\n";
    for (int i = 0; i < perSection; ++i)
        s += "\t\t\t<update messageid=\"" + id('W', i) + "\" timestamp=\"1765700001\" status=\"0\"/>\r\n";
    s += "\t\t</workstation_0000002A>\r\n\t</workstation_updates>\r\n\t<status_updates>\r\n";
    for (int i = 0; i < perSection; ++i)
        s += "\t\t<update messageid=\"" + id('S', i) +
             "\" timestamp=\"1\" status=\"1\" cmd=\"9\" fnl=\"0\" reply_sent=\"1\" marked_done=\"1\" uid=\"42\">\r\n"
             "\t\t\tt7eVSAAAAQDuAAAAAQAAAIAAAAA=\r\n\t\t</update>\r\n";
    s += "\t</status_updates>\r\n\t<pended_updates>\r\n";
    for (int i = 0; i < perSection; ++i)
        s += "\t\t<pended messageid=\"" + id('P', i) + "\" timestamp=\"1\" status=\"-2146762746\" value=\"1\"/>\r\n";
    s += "\t</pended_updates>\r\n</zxploy_upd_db>\r\n";
    return s;
}

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

} // namespace

int main()
{
    constexpr int kPerSection = 10000;
    char folderTemplate[] = "/tmp/zxp-storebench-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr)
        return 1;
    const std::filesystem::path folder = folderTemplate;
    const std::filesystem::path path = folder / "zxploy_upd_db.xml";
    const std::string text = grownStore(kPerSection);
    // The temporary stream is flushed and closed at the end of this statement, so the store opens
    // a complete file.
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));

    double lookup = 0, poll = 0;
    {
        CEnterpriseProxyDatabase store(path);
        store.FindWorkstationUpdate(0x2A, nullptr, id('W', 0)); // the index is built at the first lookup
        constexpr int kLookups = 2000;
        const auto t0 = Clock::now();
        // 7919 shares no factor with 10,000, so the 2,000 lookups hit 2,000 different records in
        // scattered order: 0, 7919, 5838 and so on.
        for (int i = 0; i < kLookups; ++i)
            if (store.FindWorkstationUpdate(0x2A, nullptr, id('W', (i * 7919) % kPerSection)) == nullptr)
                return 2;
        lookup = microseconds(Clock::now() - t0) / kLookups;
        const auto t1 = Clock::now();
        // No generated id equals "NEW-ONE", so the lookup misses and the add runs. The time
        // therefore covers the miss, the new record and the rewrite of the whole file.
        if (store.FindWorkstationUpdate(0x2A, nullptr, "NEW-ONE") == nullptr)
            store.AddWorkstationUpdate(0x2A, nullptr, "NEW-ONE", 1765700002, 0);
        poll = microseconds(Clock::now() - t1);
    }

    constexpr int kLoads = 10;
    const auto t2 = Clock::now();
    for (int i = 0; i < kLoads; ++i) {
        // The document is made and destroyed inside the loop, so our time includes freeing the
        // tree, as libxml2's does through xmlFreeDoc.
        zxp::enterprise::xml::CXmlDocument doc;
        doc.LoadText(text);
    }
    const double ours = microseconds(Clock::now() - t2) / kLoads;
    const auto t3 = Clock::now();
    // The name "store.xml" only labels the document; libxml2 parses the same bytes in memory, so
    // neither side pays for file access.
    for (int i = 0; i < kLoads; ++i)
        xmlFreeDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "store.xml", nullptr, 0));
    const double theirs = microseconds(Clock::now() - t3) / kLoads;
    xmlCleanupParser();

    std::printf("store of %d records per section, %zu bytes\n", kPerSection, text.size());
    // A ratio below 1 meets the target: 5 us prints 0.100. The numbers are only printed, and a
    // missed target does not change the exit code.
    std::printf("lookup: %.2f us (target < 50 us): ratio to target %.3f\n", lookup, lookup / 50.0);
    std::printf("poll (lookup, add, save): %.0f us\n", poll);
    std::printf("load: ours %.0f us, libxml2 %.0f us: ratio %.2f (target <= 2)\n", ours, theirs, ours / theirs);
    std::filesystem::remove_all(folder);
    return 0;
}
