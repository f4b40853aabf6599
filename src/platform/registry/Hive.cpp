#include "platform/registry/Hive.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <cctype>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zxp::platform::registry {
namespace {

using namespace win;

// 'ZXRG': marks a SQLite file as a hive, so that another program's database is never taken for one.
constexpr int kApplicationId = 0x5A585247;
constexpr int kSchemaVersion = 1;
// The change log keeps this many recent changes; an event armed before them reports a change.
constexpr std::int64_t kChangesKept = 4096;
constexpr std::int64_t kPruneEvery = 256;
// Writers in other processes hold the hive for milliseconds; waiting this long means something hangs.
constexpr auto kBusyTimeout = std::chrono::seconds(30);

constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    written INTEGER NOT NULL
);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE vals(
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL
);
CREATE UNIQUE INDEX vals_by_key ON vals(key, fold);
CREATE INDEX vals_in_order ON vals(key);
CREATE TABLE changes(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    kind INTEGER NOT NULL
);
)sql";

// A key id is never reused (AUTOINCREMENT), so a handle to a deleted key can never reach a new key
// that happens to get the same number.
constexpr const char* kStatements[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT written FROM keys WHERE id=?1",
    "SELECT parent, name FROM keys WHERE id=?1",
    "SELECT id FROM keys WHERE parent=?1 AND fold=?2",
    "INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)",
    "UPDATE keys SET written=?2 WHERE id=?1",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "SELECT id, name, written FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT id, name, written FROM keys WHERE parent=?1 ORDER BY fold",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent=sub.id) "
    "DELETE FROM vals WHERE key IN sub",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent=sub.id) "
    "DELETE FROM keys WHERE id IN sub",
    "DELETE FROM vals WHERE key=?1",
    "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid",
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND fold=?2",
    "INSERT INTO changes(path, kind) VALUES(?1, ?2)",
    "DELETE FROM changes WHERE seq<=?1",
    "SELECT COALESCE(MAX(seq), 0) FROM changes",
    "SELECT MIN(seq) FROM changes",
    "SELECT seq, path, kind FROM changes WHERE seq>?1 ORDER BY seq",
};

enum Sql : int
{
    Begin,
    BeginImmediate,
    Commit,
    Rollback,
    SelKeyExists,
    SelKeyWritten,
    SelKeyParent,
    SelChild,
    InsKey,
    UpdTouch,
    SelHasChild,
    SelChildAt,
    SelChildren,
    DelTreeValues,
    DelTreeKeys,
    DelValues,
    SelValue,
    SelValueAt,
    SelValues,
    UpsValue,
    DelValue,
    InsChange,
    PruneChanges,
    SelLastChange,
    SelFirstChange,
    SelChangesSince,
    SqlCount,
};
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == SqlCount);

// Waits in short steps so that a writer gets the hive soon after the previous one lets go.
int busyWait(void*, int count)
{
    thread_local std::chrono::steady_clock::time_point start;
    auto now = std::chrono::steady_clock::now();
    if (count == 0)
        start = now;
    if (now - start > kBusyTimeout)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(count < 10 ? 200 : 2000));
    return 1;
}

// Resets a statement (and drops its bindings) when the operation leaves, whatever the way out.
class Use
{
public:
    explicit Use(sqlite3_stmt* s) : m_s(s) {}
    ~Use()
    {
        if (m_s != nullptr) {
            sqlite3_reset(m_s);
            sqlite3_clear_bindings(m_s);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* get() const { return m_s; }
    explicit operator bool() const { return m_s != nullptr; }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(m_s, i, v); }
    void bind(int i, const std::string& v)
    {
        sqlite3_bind_text(m_s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    void bindBlob(int i, const void* data, std::size_t size)
    {
        static const std::uint8_t empty = 0;
        sqlite3_bind_blob64(m_s, i, size == 0 ? &empty : data, size, SQLITE_STATIC);
    }
    int step() { return sqlite3_step(m_s); }
    std::int64_t integer(int c) const { return sqlite3_column_int64(m_s, c); }
    std::string text(int c) const
    {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_s, c));
        return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_s, c)));
    }
    std::vector<std::uint8_t> blob(int c) const
    {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_s, c));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(m_s, c));
        return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
    }

private:
    sqlite3_stmt* m_s;
};

void readValueRow(const Use& s, ValueRow& row)
{
    row.name = s.text(0);
    row.type = static_cast<DWORD>(s.integer(1));
    row.data = s.blob(2);
}

} // namespace

std::uint64_t fileTimeNow()
{
    constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochAsFileTime + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

LSTATUS statusFromSqlite(int rc, bool writing)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_NOTADB:
        return ERROR_BADDB;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_OUTOFMEMORY;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    default:
        return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
    }
}

Hive::Hive(HiveKind kind, std::filesystem::path file, sqlite3* db, bool writable)
    : m_kind(kind), m_file(std::move(file)), m_db(db), m_writable(writable)
{}

Hive::~Hive()
{
    dropStatements();
    sqlite3_close_v2(m_db);
}

std::shared_ptr<Hive> Hive::open(HiveKind kind, const std::filesystem::path& file, LSTATUS& status)
{
    // Either hive is its writers' alone: the user's for the user hive, whoever may write the machine
    // state (root on a real machine) for the machine hive, which everyone else reads as its copy.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EEXIST) {
        status = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    struct stat st
    {};
    if (::lstat(file.c_str(), &st) != 0) {
        status = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        status = ERROR_BADDB;
        return nullptr;
    }
    const bool writable = ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
    if (kind == HiveKind::Machine && !writable)
        return openCopy(kind, file, st, status);

    sqlite3* db = nullptr;
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        status = statusFromSqlite(rc, false);
        return nullptr;
    }
    std::shared_ptr<Hive> hive(new Hive(kind, file, db, writable));
    hive->m_dev = st.st_dev;
    hive->m_ino = st.st_ino;
    sqlite3_busy_handler(db, busyWait, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Keep the -wal and -shm files when the last connection closes, so that they keep the mode
    // given to them here.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    status = hive->validateOrCreate();
    if (status != ERROR_SUCCESS)
        return nullptr;
    if (kind == HiveKind::Machine) {
        hive->keepLiveFilesPrivate();
        hive->publishCopy();
    }
    return hive;
}

std::filesystem::path Hive::copyPath(const std::filesystem::path& file)
{
    return file.string() + "-copy";
}

sqlite3* Hive::openCopyConnection(const std::filesystem::path& copy, int& rc)
{
    // A URI, so that the copy opens immutable: SQLite then takes no lock and makes no side file.
    std::string uri = "file:";
    for (unsigned char c : copy.string()) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    uri += "?immutable=1";
    sqlite3* db = nullptr;
    rc = sqlite3_open_v2(uri.c_str(), &db,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                             SQLITE_OPEN_EXRESCODE,
                         nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return db;
}

std::shared_ptr<Hive> Hive::openCopy(HiveKind kind, const std::filesystem::path& file, const struct stat& live,
                                     LSTATUS& status)
{
    const std::filesystem::path copy = copyPath(file);
    struct stat st
    {};
    // No copy yet: no writer has opened the hive since it was made, so there is nothing to read.
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        status = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    int rc = SQLITE_OK;
    sqlite3* db = openCopyConnection(copy, rc);
    if (db == nullptr) {
        status = statusFromSqlite(rc, false);
        return nullptr;
    }
    std::shared_ptr<Hive> hive(new Hive(kind, file, db, false));
    hive->m_dev = live.st_dev;
    hive->m_ino = live.st_ino;
    hive->m_copy = copy;
    hive->m_copyDev = st.st_dev;
    hive->m_copyIno = st.st_ino;
    status = hive->validateOrCreate();
    if (status != ERROR_SUCCESS)
        return nullptr;
    return hive;
}

void Hive::keepLiveFilesPrivate()
{
    // A path descriptor, not an open file: closing an open descriptor of the -shm file would drop every
    // POSIX lock this process holds on it, SQLite's included, and another process would then take the
    // shared memory for unused and truncate it under this process's mapping.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = m_file.string() + suffix;
        const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st
        {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
            const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
            ::chmod(byDescriptor.c_str(), 0600);
        }
        ::close(fd);
    }
}

void Hive::publishCopy()
{
    // Under the write lock, so that copies are published in the order of the commits they show and
    // a later copy never gives way to an earlier one.
    if (exec("BEGIN IMMEDIATE") != ERROR_SUCCESS)
        return;
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(m_db, "main", &size, 0);
    if (bytes != nullptr && size >= 100) {
        // The copy is a rollback-journal file: opened immutable it needs no -wal or -shm.
        bytes[18] = 1;
        bytes[19] = 1;
        const std::filesystem::path copy = copyPath(m_file);
        std::string temp = copy.string() + ".XXXXXX";
        const int fd = ::mkstemp(temp.data());
        bool written = fd >= 0 && ::fchmod(fd, 0644) == 0;
        for (sqlite3_int64 done = 0; written && done < size;) {
            const ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            done += n > 0 ? n : 0;
        }
        // Not synced: the copy is made again from the live hive by the next writer, whose data is
        // what must survive a crash.
        if (fd >= 0 && ::close(fd) != 0)
            written = false;
        if (!written || ::rename(temp.c_str(), copy.c_str()) != 0)
            ::unlink(temp.c_str());
    }
    sqlite3_free(bytes);
    exec("ROLLBACK");
}

void Hive::dropStatements()
{
    for (sqlite3_stmt*& s : m_statements) {
        sqlite3_finalize(s);
        s = nullptr;
    }
}

void Hive::followCopy()
{
    struct stat st
    {};
    if (::lstat(m_copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_dev == m_copyDev && st.st_ino == m_copyIno))
        return;
    int rc = SQLITE_OK;
    sqlite3* db = openCopyConnection(m_copy, rc);
    if (db == nullptr)
        return;
    dropStatements();
    sqlite3_close_v2(m_db);
    m_db = db;
    m_copyDev = st.st_dev;
    m_copyIno = st.st_ino;
}

std::shared_ptr<Hive> Hive::emptyStandIn(HiveKind kind)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::shared_ptr<Hive> hive(new Hive(kind, {}, db, true));
    if (hive->exec(kSchema) != ERROR_SUCCESS ||
        hive->exec("INSERT INTO keys(id, parent, name, fold, written) VALUES(1, 0, '', '', 0)") != ERROR_SUCCESS)
        return nullptr;
    hive->m_writable = false;
    return hive;
}

bool Hive::sameFile(const std::filesystem::path& file) const
{
    struct stat st
    {};
    return ::lstat(file.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

LSTATUS Hive::exec(const char* sql)
{
    return statusFromSqlite(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), m_writable);
}

sqlite3_stmt* Hive::statement(int sql)
{
    sqlite3_stmt*& s = m_statements[static_cast<std::size_t>(sql)];
    if (s == nullptr)
        sqlite3_prepare_v3(m_db, kStatements[sql], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
}

namespace {

// The rows of sqlite_schema, in one fixed order and one string each.
std::vector<std::string> schemaRows(sqlite3* db, int& rc)
{
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name",
                            -1, &s, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 4; ++c) {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            row.append(p == nullptr ? "" : p).push_back('\x1F');
        }
        rows.push_back(std::move(row));
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    return rows;
}

// What sqlite_schema holds in a hive: made once from the schema itself, so the two cannot drift.
const std::vector<std::string>& ourSchemaRows()
{
    static const std::vector<std::string> rows = [] {
        sqlite3* db = nullptr;
        std::vector<std::string> out;
        int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK && sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK)
            out = schemaRows(db, rc);
        sqlite3_close_v2(db);
        return out;
    }();
    return rows;
}

} // namespace

// Looks at the file's own header while the caller's transaction keeps writers from changing it. SQLite
// reads a file shorter than one page as an empty database, which a writer would then initialise over
// whatever the file held: such a file is a damaged hive and is refused.
LSTATUS Hive::checkFileHeader()
{
    const std::filesystem::path& read = m_copy.empty() ? m_file : m_copy;
    int fd = ::open(read.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ERROR_CANTOPEN;
    struct stat st
    {};
    std::uint8_t header[100] = {};
    const bool statted = ::fstat(fd, &st) == 0;
    const ssize_t got = statted && st.st_size > 0 ? ::pread(fd, header, sizeof header, 0) : 0;
    ::close(fd);
    if (!statted || got < 0)
        return ERROR_CANTREAD;
    if (st.st_size == 0)
        return ERROR_SUCCESS;
    static constexpr char kMagic[] = "SQLite format 3";
    if (got < static_cast<ssize_t>(sizeof kMagic) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return ERROR_BADDB;
    const unsigned raw = static_cast<unsigned>(header[16]) << 8 | header[17];
    const std::int64_t pageSize = raw == 1 ? 65536 : raw;
    if (got < static_cast<ssize_t>(sizeof header) || st.st_size < pageSize)
        return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

// Making a fresh hive or turning on its write-ahead log can answer busy at once, without the busy
// handler, while other processes open the same file; those answers are retried within the same
// time-out as any other wait for the hive.
LSTATUS Hive::validateOrCreate()
{
    const auto start = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
        const LSTATUS st = validateOrCreateOnce();
        if (st != ERROR_BUSY || std::chrono::steady_clock::now() - start > kBusyTimeout)
            return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 10));
    }
}

LSTATUS Hive::validateOrCreateOnce()
{
    // Everything here reads until the file is known to be an empty SQLite file or a hive: a file
    // that is neither is refused untouched.
    // One transaction, so one snapshot: a hive being made by another process at this moment is seen
    // either before or after, never half, and the file's header is looked at under the same lock.
    auto readHeader = [this](std::int64_t& appId, std::int64_t& version, std::int64_t& tables) -> LSTATUS {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(m_db,
                                    "SELECT (SELECT application_id FROM pragma_application_id), "
                                    "(SELECT user_version FROM pragma_user_version), "
                                    "(SELECT count(*) FROM sqlite_schema)",
                                    -1, &s, nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            appId = sqlite3_column_int64(s, 0);
            version = sqlite3_column_int64(s, 1);
            tables = sqlite3_column_int64(s, 2);
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW)
            return statusFromSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc, false);
        return checkFileHeader();
    };
    auto readHeaderAlone = [&](std::int64_t& appId, std::int64_t& version, std::int64_t& tables) -> LSTATUS {
        LSTATUS st = exec("BEGIN");
        if (st == ERROR_SUCCESS)
            st = readHeader(appId, version, tables);
        exec("ROLLBACK");
        return st;
    };

    std::int64_t appId = 0, version = 0, tables = 0;
    LSTATUS st = readHeaderAlone(appId, version, tables);
    if (st != ERROR_SUCCESS)
        return st;
    if (appId == 0 && tables == 0) {
        if (!m_writable)
            return ERROR_FILE_NOT_FOUND;
        if ((st = exec("PRAGMA journal_mode=WAL")) != ERROR_SUCCESS || (st = exec("BEGIN IMMEDIATE")) != ERROR_SUCCESS)
            return st;
        // Another process may have made the hive while this one waited for the lock.
        st = readHeader(appId, version, tables);
        if (st == ERROR_SUCCESS && appId == 0 && tables == 0) {
            const std::string init = std::string(kSchema) + "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                     ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                     ";INSERT INTO keys(id, parent, name, fold, written) VALUES(1, 0, '', '', " +
                                     std::to_string(fileTimeNow()) + ");";
            st = exec(init.c_str());
        }
        if (st != ERROR_SUCCESS) {
            exec("ROLLBACK");
            return st;
        }
        if ((st = exec("COMMIT")) != ERROR_SUCCESS || (st = readHeaderAlone(appId, version, tables)) != ERROR_SUCCESS)
            return st;
    }
    if (appId != kApplicationId || version != kSchemaVersion)
        return ERROR_BADDB;
    // Anything beyond our tables and indexes (a trigger, a view) would run or answer in place of ours.
    int rc = SQLITE_OK;
    const auto rows = schemaRows(m_db, rc);
    if (rc != SQLITE_DONE)
        return statusFromSqlite(rc, false);
    if (ourSchemaRows().empty() || rows != ourSchemaRows())
        return ERROR_REGISTRY_CORRUPT;

    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    bool ok = rc == SQLITE_ROW && std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "ok";
    sqlite3_finalize(s);
    if (!ok)
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_REGISTRY_CORRUPT : statusFromSqlite(rc, false);

    if (m_writable) {
        if ((st = exec("PRAGMA journal_mode=WAL")) != ERROR_SUCCESS)
            return st;
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA journal_size_limit=1048576");
    }
    return ERROR_SUCCESS;
}

// ---- transactions ------------------------------------------------------------------------------

Hive::Txn::Txn(Hive& hive, bool write) : m_hive(hive), m_lock(hive.m_mutex), m_write(write)
{
    if (write && !hive.m_writable) {
        m_status = ERROR_ACCESS_DENIED;
        return;
    }
    if (!hive.m_copy.empty())
        hive.followCopy();
    Use s(hive.statement(write ? BeginImmediate : Begin));
    if (!s) {
        m_status = statusFromSqlite(sqlite3_errcode(hive.m_db), write);
        return;
    }
    int rc = s.step();
    m_status = statusFromSqlite(rc, write);
    m_open = m_status == ERROR_SUCCESS;
}

Hive::Txn::~Txn()
{
    if (m_open) {
        Use s(m_hive.statement(Rollback));
        if (s)
            s.step();
    }
}

LSTATUS Hive::Txn::commit()
{
    if (!m_open)
        return m_status == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : m_status;
    Use s(m_hive.statement(Commit));
    if (!s)
        return ERROR_OUTOFMEMORY;
    int rc = s.step();
    LSTATUS st = statusFromSqlite(rc, m_write);
    if (st != ERROR_SUCCESS)
        return st;
    m_open = false;
    if (m_write && m_hive.m_kind == HiveKind::Machine && !m_hive.m_file.empty())
        m_hive.publishCopy();
    // The new time stamp is what wakes change events in other processes (see ChangeEvents.h); it
    // comes after the commit (and the copy) so that whoever looks then sees the change.
    if (m_write && !m_hive.m_file.empty())
        ::utimensat(AT_FDCWD, m_hive.m_file.c_str(), nullptr, 0);
    return ERROR_SUCCESS;
}

#define ZXP_STMT(name, sql)                                                                                            \
    if (!m_open)                                                                                                       \
        return m_status == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : m_status;                                            \
    Use name(m_hive.statement(sql));                                                                                   \
    if (!name)                                                                                                         \
        return statusFromSqlite(sqlite3_errcode(m_hive.m_db), m_write);

LSTATUS Hive::Txn::keyExists(std::int64_t id, bool& exists)
{
    ZXP_STMT(s, SelKeyExists)
    s.bind(1, id);
    int rc = s.step();
    exists = rc == SQLITE_ROW;
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::keyWritten(std::int64_t id, std::uint64_t& written)
{
    ZXP_STMT(s, SelKeyWritten)
    s.bind(1, id);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_KEY_DELETED;
    if (rc == SQLITE_ROW)
        written = static_cast<std::uint64_t>(s.integer(0));
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::keyParent(std::int64_t id, std::int64_t& parent, std::string& name)
{
    ZXP_STMT(s, SelKeyParent)
    s.bind(1, id);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_KEY_DELETED;
    if (rc == SQLITE_ROW) {
        parent = s.integer(0);
        name = s.text(1);
    }
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::findChild(std::int64_t parent, const std::string& fold, std::int64_t& id)
{
    ZXP_STMT(s, SelChild)
    s.bind(1, parent);
    s.bind(2, fold);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc == SQLITE_ROW)
        id = s.integer(0);
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::addChild(std::int64_t parent, const std::string& name, const std::string& fold, std::uint64_t now,
                            std::int64_t& id)
{
    ZXP_STMT(s, InsKey)
    s.bind(1, parent);
    s.bind(2, name);
    s.bind(3, fold);
    s.bind(4, static_cast<std::int64_t>(now));
    int rc = s.step();
    if (rc == SQLITE_DONE)
        id = sqlite3_last_insert_rowid(m_hive.m_db);
    return statusFromSqlite(rc, true);
}

LSTATUS Hive::Txn::touch(std::int64_t id, std::uint64_t now)
{
    ZXP_STMT(s, UpdTouch)
    s.bind(1, id);
    s.bind(2, static_cast<std::int64_t>(now));
    return statusFromSqlite(s.step(), true);
}

LSTATUS Hive::Txn::hasChildren(std::int64_t id, bool& any)
{
    ZXP_STMT(s, SelHasChild)
    s.bind(1, id);
    int rc = s.step();
    any = rc == SQLITE_ROW;
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::childAt(std::int64_t parent, std::int64_t index, ChildRow& row)
{
    ZXP_STMT(s, SelChildAt)
    s.bind(1, parent);
    s.bind(2, index);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_NO_MORE_ITEMS;
    if (rc == SQLITE_ROW) {
        row.id = s.integer(0);
        row.name = s.text(1);
        row.written = static_cast<std::uint64_t>(s.integer(2));
    }
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::children(std::int64_t parent, std::vector<ChildRow>& rows)
{
    ZXP_STMT(s, SelChildren)
    s.bind(1, parent);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        rows.push_back({s.integer(0), s.text(1), static_cast<std::uint64_t>(s.integer(2))});
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::removeTree(std::int64_t id)
{
    {
        ZXP_STMT(s, DelTreeValues)
        s.bind(1, id);
        if (LSTATUS st = statusFromSqlite(s.step(), true); st != ERROR_SUCCESS)
            return st;
    }
    ZXP_STMT(s, DelTreeKeys)
    s.bind(1, id);
    return statusFromSqlite(s.step(), true);
}

LSTATUS Hive::Txn::removeValues(std::int64_t id, bool& any)
{
    ZXP_STMT(s, DelValues)
    s.bind(1, id);
    int rc = s.step();
    any = sqlite3_changes(m_hive.m_db) > 0;
    return statusFromSqlite(rc, true);
}

LSTATUS Hive::Txn::getValue(std::int64_t key, const std::string& fold, ValueRow& row)
{
    ZXP_STMT(s, SelValue)
    s.bind(1, key);
    s.bind(2, fold);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc == SQLITE_ROW)
        readValueRow(s, row);
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::valueAt(std::int64_t key, std::int64_t index, ValueRow& row)
{
    ZXP_STMT(s, SelValueAt)
    s.bind(1, key);
    s.bind(2, index);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ERROR_NO_MORE_ITEMS;
    if (rc == SQLITE_ROW)
        readValueRow(s, row);
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::values(std::int64_t key, std::vector<ValueRow>& rows)
{
    ZXP_STMT(s, SelValues)
    s.bind(1, key);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        rows.emplace_back();
        readValueRow(s, rows.back());
    }
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::putValue(std::int64_t key, const std::string& name, const std::string& fold, DWORD type,
                            const void* data, std::size_t size)
{
    ZXP_STMT(s, UpsValue)
    s.bind(1, key);
    s.bind(2, name);
    s.bind(3, fold);
    s.bind(4, static_cast<std::int64_t>(type));
    s.bindBlob(5, data, size);
    return statusFromSqlite(s.step(), true);
}

LSTATUS Hive::Txn::removeValue(std::int64_t key, const std::string& fold, bool& removed)
{
    ZXP_STMT(s, DelValue)
    s.bind(1, key);
    s.bind(2, fold);
    int rc = s.step();
    removed = sqlite3_changes(m_hive.m_db) > 0;
    return statusFromSqlite(rc, true);
}

LSTATUS Hive::Txn::record(const std::string& path, int kind)
{
    std::int64_t seq = 0;
    {
        ZXP_STMT(s, InsChange)
        s.bind(1, path);
        s.bind(2, static_cast<std::int64_t>(kind));
        if (LSTATUS st = statusFromSqlite(s.step(), true); st != ERROR_SUCCESS)
            return st;
        seq = sqlite3_last_insert_rowid(m_hive.m_db);
    }
    if (seq % kPruneEvery != 0 || seq <= kChangesKept)
        return ERROR_SUCCESS;
    ZXP_STMT(s, PruneChanges)
    s.bind(1, seq - kChangesKept);
    return statusFromSqlite(s.step(), true);
}

LSTATUS Hive::Txn::lastChange(std::int64_t& seq)
{
    ZXP_STMT(s, SelLastChange)
    int rc = s.step();
    if (rc == SQLITE_ROW)
        seq = s.integer(0);
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::changesSince(std::int64_t seq, std::vector<ChangeRow>& rows, bool& lost)
{
    lost = false;
    {
        ZXP_STMT(s, SelFirstChange)
        int rc = s.step();
        if (rc != SQLITE_ROW)
            return statusFromSqlite(rc, false);
        // Sequence numbers of committed changes follow each other without gaps, so a first kept
        // change beyond seq + 1 means some were pruned unseen.
        if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL && s.integer(0) > seq + 1)
            lost = true;
    }
    ZXP_STMT(s, SelChangesSince)
    s.bind(1, seq);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        rows.push_back({s.integer(0), s.text(1), static_cast<int>(s.integer(2))});
    return statusFromSqlite(rc, false);
}

LSTATUS Hive::Txn::integrityCheck()
{
    if (!m_open)
        return m_status == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : m_status;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m_hive.m_db, "PRAGMA integrity_check", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    bool ok = rc == SQLITE_ROW && std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "ok";
    sqlite3_finalize(s);
    if (ok)
        return ERROR_SUCCESS;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_REGISTRY_CORRUPT : statusFromSqlite(rc, false);
}

#undef ZXP_STMT

} // namespace zxp::platform::registry
