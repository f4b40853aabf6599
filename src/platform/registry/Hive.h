#pragma once
// One hive file: a SQLite database in WAL mode holding a tree of keys, their values and a log of
// changes that change events in other processes read. One connection per hive per process, its
// statements prepared once; every use goes through a Txn, which holds the hive's lock and, for
// writes, an immediate transaction, so each registry call is atomic and concurrent writers in other
// processes wait for each other instead of failing.
//
// Names reach this level as UTF-8 (as written, and folded for comparison); the registry calls above
// convert and check them.
#include "platform/registry/Registry.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct stat;
struct sqlite3_stmt;

namespace zxp::platform::registry {

enum class HiveKind
{
    User,
    Machine,
};

inline constexpr std::int64_t kRootKeyId = 1;

// Kinds of change in the log. kChangeDeleted marks the key of the record (and all below it) gone.
inline constexpr int kChangeName = static_cast<int>(win::REG_NOTIFY_CHANGE_NAME);
inline constexpr int kChangeLastSet = static_cast<int>(win::REG_NOTIFY_CHANGE_LAST_SET);
inline constexpr int kChangeDeleted = 0x100;

struct ChildRow
{
    std::int64_t id = 0;
    std::string name;
    std::uint64_t written = 0;
};

struct ValueRow
{
    std::string name;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
};

struct ChangeRow
{
    std::int64_t seq = 0;
    std::string path; // folded path of the key from the hive root, "" for the root
    int kind = 0;
};

// FILETIME of now: 100-nanosecond units since 1601-01-01 UTC.
std::uint64_t fileTimeNow();

class Hive
{
public:
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // Opens the hive file, creating an empty hive when the file is missing and may be created.
    // ERROR_BADDB: the file is not a hive; ERROR_REGISTRY_CORRUPT: a hive that fails its check;
    // ERROR_FILE_NOT_FOUND: missing and cannot be created. A refused file is left as it was.
    //
    // The live machine hive is its writers' alone (mode 0600, and its -wal and -shm with it): a
    // reader who could open it could hold SQLite's locks and stall every write. After each write
    // the writer publishes a whole copy beside it (copyPath), replaced by rename; a process that may
    // not write the machine hive reads that copy, opened immutable (no locks, no side files), and
    // moves to the newer copy at the start of its next transaction.
    static std::shared_ptr<Hive> open(HiveKind kind, const std::filesystem::path& file, win::LSTATUS& status);
    // An empty hive that refuses writes: what a process sees of a hive that does not exist yet and
    // that it may not create.
    static std::shared_ptr<Hive> emptyStandIn(HiveKind kind);

    HiveKind kind() const { return m_kind; }
    bool writable() const { return m_writable; }
    bool standIn() const { return m_file.empty(); }
    const std::filesystem::path& file() const { return m_file; }
    // Whether the file at the hive's path is still the one this connection reads.
    bool sameFile(const std::filesystem::path& file) const;
    // Where readers find the published copy of the machine hive at `file`.
    static std::filesystem::path copyPath(const std::filesystem::path& file);

    class Txn
    {
    public:
        Txn(Hive& hive, bool write);
        ~Txn();
        Txn(const Txn&) = delete;
        Txn& operator=(const Txn&) = delete;

        // ERROR_SUCCESS when the transaction began; anything else means no operation may run.
        win::LSTATUS status() const { return m_status; }
        win::LSTATUS commit();

        win::LSTATUS keyExists(std::int64_t id, bool& exists);
        win::LSTATUS keyWritten(std::int64_t id, std::uint64_t& written);
        win::LSTATUS keyParent(std::int64_t id, std::int64_t& parent, std::string& name);
        win::LSTATUS findChild(std::int64_t parent, const std::string& fold, std::int64_t& id);
        win::LSTATUS addChild(std::int64_t parent, const std::string& name, const std::string& fold, std::uint64_t now,
                              std::int64_t& id);
        win::LSTATUS touch(std::int64_t id, std::uint64_t now);
        win::LSTATUS hasChildren(std::int64_t id, bool& any);
        win::LSTATUS childAt(std::int64_t parent, std::int64_t index, ChildRow& row);
        win::LSTATUS children(std::int64_t parent, std::vector<ChildRow>& rows);
        // Deletes the key, every key below it and all their values.
        win::LSTATUS removeTree(std::int64_t id);
        win::LSTATUS removeValues(std::int64_t id, bool& any);

        win::LSTATUS getValue(std::int64_t key, const std::string& fold, ValueRow& row);
        win::LSTATUS valueAt(std::int64_t key, std::int64_t index, ValueRow& row);
        win::LSTATUS values(std::int64_t key, std::vector<ValueRow>& rows);
        win::LSTATUS putValue(std::int64_t key, const std::string& name, const std::string& fold, win::DWORD type,
                              const void* data, std::size_t size);
        win::LSTATUS removeValue(std::int64_t key, const std::string& fold, bool& removed);

        win::LSTATUS record(const std::string& path, int kind);
        win::LSTATUS lastChange(std::int64_t& seq);
        // Changes after `seq`; `lost` when the log no longer reaches back that far.
        win::LSTATUS changesSince(std::int64_t seq, std::vector<ChangeRow>& rows, bool& lost);
        // SQLite's own integrity check: ERROR_SUCCESS or ERROR_REGISTRY_CORRUPT.
        win::LSTATUS integrityCheck();

    private:
        Hive& m_hive;
        std::unique_lock<std::mutex> m_lock;
        win::LSTATUS m_status = win::ERROR_SUCCESS;
        bool m_open = false;
        bool m_write = false;
    };

private:
    Hive(HiveKind kind, std::filesystem::path file, sqlite3* db, bool writable);
    sqlite3_stmt* statement(int sql);
    win::LSTATUS exec(const char* sql);
    win::LSTATUS validateOrCreate();
    win::LSTATUS validateOrCreateOnce();
    win::LSTATUS checkFileHeader();
    static sqlite3* openCopyConnection(const std::filesystem::path& copy, int& rc);
    static std::shared_ptr<Hive> openCopy(HiveKind kind, const std::filesystem::path& file, const struct stat& live,
                                          win::LSTATUS& status);
    // Writer side: makes the live files the writers' own and writes the copy readers see.
    void keepLiveFilesPrivate();
    void publishCopy();
    // Reader side: moves to a newer published copy when there is one.
    void followCopy();
    void dropStatements();

    HiveKind m_kind;
    std::filesystem::path m_file;
    sqlite3* m_db = nullptr;
    bool m_writable = false;
    std::uint64_t m_dev = 0;
    std::uint64_t m_ino = 0;
    // A reader of the published copy: its path (empty otherwise) and the copy it has open.
    std::filesystem::path m_copy;
    std::uint64_t m_copyDev = 0;
    std::uint64_t m_copyIno = 0;
    std::mutex m_mutex;
    std::array<sqlite3_stmt*, 32> m_statements{};
};

// Maps a SQLite result to the registry's status values.
win::LSTATUS statusFromSqlite(int rc, bool writing);

} // namespace zxp::platform::registry
