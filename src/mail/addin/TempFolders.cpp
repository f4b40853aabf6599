/*
 * Makes a new private folder for working copies and later empties and removes it. removeTemporary
 * does not read the policy itself: its caller passes the choice, which plainDeleteTemporary takes
 * from the policy flags.
 */
#include "mail/addin/TempFolders.h"

#include "common/securedelete/SecureDelete.h"
#include "mail/addin/AddinIds.h"
#include "mail/addin/AddinServices.h"

#include <cstdlib>
#include <string>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace zxp::mail::addin {

namespace fs = std::filesystem;

std::optional<fs::path> CreateUniqueTempFolder()
{
    const char* root = std::getenv("TMPDIR");
    struct statfs memory
    {};
    if (root == nullptr || *root != '/')
        root = ::statfs("/dev/shm", &memory) == 0 && memory.f_type == TMPFS_MAGIC ? "/dev/shm" : "/tmp";
    std::string pattern = (fs::path(root) / "zxpol-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable string,
    // and it holds the folder's path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return fs::path(pattern);
}

void removeTemporary(const fs::path& folder, bool plainDelete)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec))
            continue;
        if (plainDelete || shred::ShredPath(it->path()) != 0)
            fs::remove(it->path(), ec);
    }
    fs::remove_all(folder, ec);
}

bool plainDeleteTemporary()
{
    return (services().policyFlags() & kPolicyPlainDeleteTemp) != 0;
}

} // namespace zxp::mail::addin
