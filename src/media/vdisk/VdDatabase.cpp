/*
 * Keeps the container list in one JSON file that is read and written as a whole. Lookups take a
 * shared lock and parse the file. Changes go through change(), which holds the exclusive lock from
 * load() through the edit to store(), so no other writer using this lock can slip in between. No
 * list is cached between calls, so each call works on the file as it stands then.
 */
#include "media/vdisk/VdDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <json/json.h>

#include "media/vdisk/VdCodes.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"

namespace zxp::vdisk {

namespace {

// 4 << 20 is 4,194,304 bytes, the limit load() passes to readWholeFile().
constexpr std::size_t kMaxDatabase = 4u << 20;

// The lock lives beside the database: the database itself is replaced by a rename, which would
// leave a lock taken on it behind on the old file.
class DatabaseLock
{
public:
    // Failure does not throw: m_fd stays or becomes -1, and callers must check held() before they
    // touch the database. The error from creating the folder is dropped because the open below
    // then fails as well.
    DatabaseLock(const std::filesystem::path& file, bool exclusive)
    {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        const std::string lockPath = file.string() + ".lock";
        // O_CLOEXEC matters for the lock itself: a program started meanwhile would inherit the
        // descriptor and keep the flock after this object has closed its own. O_NOFOLLOW refuses a
        // symbolic link in place of the lock file.
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0 && ::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~DatabaseLock()
    {
        // Closing the descriptor gives up the flock. The lock file stays, since deleting it would
        // let two processes lock two different files under one name.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Returns true only when entries holds the complete list. After false it may hold the items read
// before the bad one, so callers must not use it.
bool load(const std::filesystem::path& file, std::vector<DatabaseEntry>& entries)
{
    entries.clear();
    std::vector<std::uint8_t> bytes;
    const std::error_code ec = readWholeFile(file, kMaxDatabase, bytes, false);
    // A missing file is an empty list, which lets the first add() create the database.
    if (ec == std::errc::no_such_file_or_directory)
        return true;
    if (ec)
        return false;
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    // isObject() has to come first, because looking up a member by name in a value that is neither
    // an object nor null throws. A missing "containers" reads as null and so fails isArray().
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject() || !root["containers"].isArray())
        return false;
    for (const Json::Value& item : root["containers"]) {
        // One malformed item fails the whole load. Skipping it instead would make the next
        // change() write the list back without it.
        if (!item.isObject() || !item["path"].isString() || !item["containerId"].isString())
            return false;
        DatabaseEntry entry;
        entry.path = item["path"].asString();
        // A flag missing from the item is a null value, which asBool() turns into false.
        entry.automount = item["automount"].asBool();
        entry.autoUnmount = item["autoUnmount"].asBool();
        entry.forceUnmount = item["forceUnmount"].asBool();
        entry.passwordProtected = item["passwordProtected"].asBool();
        entry.containerId = std::strtoull(item["containerId"].asCString(), nullptr, 16);
        entries.push_back(std::move(entry));
    }
    return true;
}

bool store(const std::filesystem::path& file, const std::vector<DatabaseEntry>& entries)
{
    Json::Value root(Json::objectValue);
    root["version"] = 1;
    Json::Value list(Json::arrayValue);
    for (const DatabaseEntry& entry : entries) {
        Json::Value item(Json::objectValue);
        item["path"] = entry.path;
        item["automount"] = entry.automount;
        item["autoUnmount"] = entry.autoUnmount;
        item["forceUnmount"] = entry.forceUnmount;
        item["passwordProtected"] = entry.passwordProtected;
        // Sixteen hex digits and the terminator. An id of 255 becomes "00000000000000ff", which
        // load() reads back in base 16; as text it keeps all 64 bits, which a JSON number may not
        // in readers that use doubles.
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(entry.containerId));
        item["containerId"] = id;
        list.append(item);
    }
    root["containers"] = list;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    const std::string text = Json::writeString(writer, root) + "\n";
    // The call yields an error that is empty on success, hence the negation.
    return !replaceFileAtomically(
        file, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Runs one read-edit-write cycle. The lock is declared first and so released last, after store()
// has finished.
std::uint32_t change(const std::filesystem::path& file,
                     const std::function<std::uint32_t(std::vector<DatabaseEntry>&)>& edit)
{
    DatabaseLock lock(file, true);
    std::vector<DatabaseEntry> entries;
    if (!lock.held() || !load(file, entries))
        return codes::DatabaseFailed;
    // Any code but Ok from the edit ends the cycle with the file untouched; AlreadyListed and
    // NotListed reach the caller this way.
    const std::uint32_t result = edit(entries);
    if (result != codes::Ok)
        return result;
    return store(file, entries) ? codes::Ok : codes::DatabaseFailed;
}

} // namespace

VdDatabase::VdDatabase() : m_file(platform::placePath(platform::Place::UserState) / "vdisks.json") {}

VdDatabase::VdDatabase(std::filesystem::path file) : m_file(std::move(file)) {}

std::uint32_t VdDatabase::list(std::vector<DatabaseEntry>& entries) const
{
    DatabaseLock lock(m_file, false);
    // Without the lock load() is not run, and entries keeps what the caller had in it.
    return lock.held() && load(m_file, entries) ? codes::Ok : codes::DatabaseFailed;
}

std::uint32_t VdDatabase::find(const std::string& path, DatabaseEntry& entry) const
{
    std::vector<DatabaseEntry> entries;
    const std::uint32_t result = list(entries);
    if (result != codes::Ok)
        return result;
    // Paths are compared byte for byte, so another spelling of the same file is not found. The
    // caller's entry is written only on a match.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == path; });
    if (it == entries.end())
        return codes::NotListed;
    entry = *it;
    return codes::Ok;
}

std::uint32_t VdDatabase::add(const DatabaseEntry& entry)
{
    if (entry.path.empty())
        return codes::InvalidParameter;
    return change(m_file, [&](std::vector<DatabaseEntry>& entries) {
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == entry.path; });
        if (it == entries.end()) {
            entries.push_back(entry);
            return codes::Ok;
        }
        // The comparison covers all the fields, so a difference in a single flag replaces the
        // entry in place and keeps its position in the list.
        if (*it == entry)
            return codes::AlreadyListed;
        *it = entry;
        return codes::Ok;
    });
}

std::uint32_t VdDatabase::remove(const std::string& path)
{
    return change(m_file, [&](std::vector<DatabaseEntry>& entries) {
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == path; });
        if (it == entries.end())
            return codes::NotListed;
        // Removing one match is enough for lists built by add(), which replaces an entry with the
        // same path rather than appending a second.
        entries.erase(it);
        return codes::Ok;
    });
}

} // namespace zxp::vdisk
