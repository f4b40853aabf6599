/*
 * Stands in for a real store behind the FileSysAccessBase interface, with files and folders as
 * entries of one map keyed by store path. A test fills it through Add and sets the public
 * switches, then the code under test opens, reads, lists and moves entries by path or handle, and
 * the test inspects the counters and stored bytes. Handles refer to entries by path, so an entry
 * must stay at its path while it is open. Nothing here locks, so calls must not overlap between
 * threads.
 */
#pragma once
// The handlers' tests' store: a tree held in memory, mapped from URLs as the stores map them. In
// file mode its bodies are kept encrypted as a drive keeps them, so a handler that forgot to
// decrypt sends the wrong bytes.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/reader/StreamCipher.h"
#include "media/reader/store/FileSysAccessBase.h"
#include "media/reader/store/StoreUrl.h"
#include "platform/WinError.h"

namespace zxp::roam::testing {

class MemoryStore final : public FileSysAccessBase
{
public:
    // The entry's size is kept apart from the body's length; only Add and WriteFileData bring the
    // two into line.
    struct Node
    {
        StoreEntry entry;
        std::string body; // as stored
    };

    explicit MemoryStore(int kind) : m_kind(kind)
    {
        // Fixed, distinct bytes make every run encrypt alike and let a mixed-up key and IV show as
        // wrong output.
        for (std::size_t i = 0; i < sizeof m_key; ++i)
            m_key[i] = static_cast<std::uint8_t>(0x40 + i);
        for (std::size_t i = 0; i < sizeof m_iv; ++i)
            m_iv[i] = static_cast<std::uint8_t>(0xA0 + i);
        m_rootEntry.attributes = kAttrDirectory;
        m_rootEntry.name = "zxpenc";
        m_rootEntry.lastWriteTime = kSomeTime;
        // The root must exist from the start: creating or moving something directly below it looks
        // up "zxpenc" as the parent folder.
        m_nodes["zxpenc"] = {m_rootEntry, {}};
        m_ready = true;
    }

    // 2026-12-14 12:00:00 UTC.
    static constexpr FileTime kSomeTime = 134417232000000000ull;

    // A folder or file at a URL of the namespace (folders end in "/"); plain is the file's content.
    Node& Add(const std::string& url, const std::string& plain = {}, FileTime lastWrite = kSomeTime)
    {
        // Parent folders are neither checked nor created, so a test adds them itself if the
        // handler needs them. Adding a file at a path already present replaces its content. The
        // returned reference lets a test adjust the entry and holds until that entry is moved or
        // deleted.
        std::string path;
        std::string leaf;
        MapUrlToPath(url, path, &leaf);
        Node& node = m_nodes[path];
        node.entry.name = leaf;
        node.entry.lastWriteTime = node.entry.creationTime = node.entry.lastAccessTime = lastWrite;
        if (url.ends_with('/')) {
            node.entry.attributes = kAttrDirectory;
        } else {
            node.entry.attributes = kAttrArchive;
            node.entry.size = plain.size();
            node.body = plain;
            std::uint64_t position = 0;
            // CTR encryption keeps the length, so the body can be transformed in place and the
            // size set from the plain text stays right. Other store kinds keep the plain bytes.
            if ((m_kind & kStoreKindFileMode) != 0 &&
                !CtrTransformAt(m_key, m_iv, position, reinterpret_cast<std::uint8_t*>(node.body.data()),
                                node.body.size()))
                node.body.clear();
        }
        return node;
    }

    int GetStoreKind() const override { return m_kind; }
    bool GetAttemptCounters(std::uint8_t&, std::uint8_t&) const override { return false; }
    bool UnlockStore(std::string_view, bool&) override { return true; }
    const std::uint8_t* GetDataKey() const override { return m_key; }
    const std::uint8_t* GetDataIV() const override { return m_iv; }
    bool GetSpace(std::uint64_t& total, std::uint64_t& free) const override
    {
        // A constant 1 GiB, unrelated to m_capacity, which only limits writes.
        total = free = 1 << 30;
        return true;
    }
    bool MapUrlToPath(std::string_view url, std::string& path, std::string* leaf = nullptr,
                      bool* isRoot = nullptr) const override
    {
        // The qualifier picks the free function; without it the name would find this member. When
        // the URL does not map, the outputs are left untouched.
        const auto mapped = roam::MapUrlToPath(url);
        if (!mapped)
            return false;
        path = mapped->relative;
        if (leaf != nullptr)
            *leaf = mapped->leaf;
        if (isRoot != nullptr)
            *isRoot = mapped->isRoot;
        return true;
    }

    // With kCreateAlways the file is made or emptied first, then opened like an existing one.
    // Folders never get a handle.
    StoreHandle OpenFileHandle(const std::string& path, std::uint32_t flags) override
    {
        if ((flags & kCreateAlways) != 0) {
            // For "zxpenc/a.txt" the parent is "zxpenc"; it must be there and be a folder. A
            // folder already at the path itself is refused as well, so creating a file cannot
            // replace it.
            const auto parent = m_nodes.find(path.substr(0, path.rfind('/')));
            if (m_failCreate || parent == m_nodes.end() || !parent->second.entry.IsDirectory() ||
                (m_nodes.count(path) != 0 && m_nodes[path].entry.IsDirectory())) {
                SetLastStoreError(m_failCreate ? win::ERROR_ACCESS_DENIED : win::ERROR_PATH_NOT_FOUND);
                return kInvalidStoreHandle;
            }
            Node& node = m_nodes[path];
            // Resetting the node drops the old body, size and times, so nothing of a replaced file
            // shows through.
            node = Node{};
            node.entry.attributes = kAttrArchive;
            node.entry.name = ListedName(path);
        }
        const auto it = m_nodes.find(path);
        if (it == m_nodes.end() || it->second.entry.IsDirectory())
            return kInvalidStoreHandle;
        // The handle keeps the path and its own offset, so two handles on one file read
        // independently.
        m_open[++m_nextHandle] = {path, 0};
        return m_nextHandle;
    }
    void CloseFileHandle(StoreHandle handle) override { m_open.erase(handle); }
    bool DeleteStoreFile(const std::string& path) override { return m_nodes.erase(path) == 1; }
    std::size_t ReadFileData(StoreHandle handle, void* buffer, std::size_t count) override
    {
        auto& [path, position] = m_open.at(handle);
        const std::string& body = m_nodes.at(path).body;
        // At or past the end the count is 0, which also keeps the subtraction from wrapping
        // around.
        const std::size_t n = position < body.size() ? std::min(count, body.size() - position) : 0;
        std::memcpy(buffer, body.data() + position, n);
        position += n;
        return n;
    }
    // Writes until the store holds m_capacity body bytes; then a short count with ERROR_DISK_FULL.
    std::size_t WriteFileData(StoreHandle handle, const void* buffer, std::size_t count) override
    {
        auto& [path, position] = m_open.at(handle);
        if (m_failWrites) {
            SetLastStoreError(win::ERROR_ACCESS_DENIED);
            return 0;
        }
        // The sum covers all bodies, this file's included. With a capacity of 10 and 8 bytes used,
        // a write of 5 stores 2 and reports a full disk.
        std::size_t used = 0;
        for (const auto& [other, node] : m_nodes)
            used += node.body.size();
        const std::size_t n = std::min(count, m_capacity > used ? m_capacity - used : 0);
        Node& node = m_nodes.at(path);
        // Overwrites what lies at the position and appends the rest: a 4-byte body written at 2
        // with 5 bytes ends up 7 long.
        node.body.replace(position, n, static_cast<const char*>(buffer), n);
        position += n;
        node.entry.size = node.body.size();
        SetLastStoreError(n < count ? win::ERROR_DISK_FULL : win::ERROR_SUCCESS);
        return n;
    }
    bool SeekFileData(StoreHandle handle, std::uint64_t offset) override
    {
        auto& [path, position] = m_open.at(handle);
        // Seeking exactly to the end is allowed, so that a write can append; going beyond it is
        // refused and not counted in m_seeks.
        if (offset > m_nodes.at(path).body.size())
            return false;
        ++m_seeks;
        position = static_cast<std::size_t>(offset);
        return true;
    }
    // The size as the entry records it, which a test may set above the body to stand for a file
    // that shrank while it was read.
    std::uint64_t GetFileHandleSize(StoreHandle handle) override
    {
        return m_nodes.at(m_open.at(handle).first).entry.size;
    }
    bool SetEntryAttributes(const std::string& path, std::uint32_t attributes) override
    {
        const auto it = m_nodes.find(path);
        if (it == m_nodes.end() || m_failSetters)
            return false;
        // The directory bit always comes from the existing entry, so a caller can turn neither a
        // folder into a file nor a file into a folder.
        it->second.entry.attributes = (it->second.entry.attributes & kAttrDirectory) | (attributes & ~kAttrDirectory);
        return true;
    }
    bool GetEntryTimes(const std::string& path, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) override
    {
        const auto it = m_nodes.find(path);
        if (it == m_nodes.end())
            return false;
        if (creation != nullptr)
            *creation = it->second.entry.creationTime;
        if (lastAccess != nullptr)
            *lastAccess = it->second.entry.lastAccessTime;
        if (lastWrite != nullptr)
            *lastWrite = it->second.entry.lastWriteTime;
        return true;
    }
    bool SetEntryTimes(const std::string& path, const FileTime* creation, const FileTime* lastAccess,
                       const FileTime* lastWrite) override
    {
        const auto it = m_nodes.find(path);
        if (it == m_nodes.end() || m_failSetters)
            return false;
        StoreEntry& entry = it->second.entry;
        // A null pointer means that time stays as it is.
        for (auto [given, into] :
             {std::pair{creation, &entry.creationTime}, std::pair{lastAccess, &entry.lastAccessTime},
              std::pair{lastWrite, &entry.lastWriteTime}})
            if (given != nullptr)
                *into = *given;
        return true;
    }
    // Takes a snapshot of the direct children, so later changes to the tree do not disturb a
    // running listing. An empty folder and a missing one both give the invalid handle.
    StoreHandle FindFirstEntry(const std::string& folder, StoreEntry& entry) override
    {
        std::vector<StoreEntry> children;
        // For "zxpenc", "zxpenc/a.txt" is listed but "zxpenc/sub/b.txt" is not, because of its
        // second slash. Temporary files are left out too.
        for (const auto& [path, node] : m_nodes)
            if (path.size() > folder.size() + 1 && path.starts_with(folder + "/") &&
                path.find('/', folder.size() + 1) == std::string::npos && !path.ends_with(kTemporarySuffix))
                children.push_back(node.entry);
        if (children.empty())
            return kInvalidStoreHandle;
        m_finds[++m_nextHandle] = std::move(children);
        return FindNextEntry(m_nextHandle, entry) ? m_nextHandle : kInvalidStoreHandle;
    }
    bool FindNextEntry(StoreHandle find, StoreEntry& entry) override
    {
        auto& list = m_finds.at(find);
        if (list.empty())
            return false;
        entry = list.front();
        list.erase(list.begin());
        return true;
    }
    void CloseFind(StoreHandle find) override { m_finds.erase(find); }
    bool GetEntryInfo(const std::string& path, StoreEntry& entry) override
    {
        // Counts failed lookups as well, so a test can tell how often a handler asks.
        ++m_entryLookups;
        const auto it = m_nodes.find(path);
        if (it == m_nodes.end())
            return false;
        entry = it->second.entry;
        return true;
    }
    bool CreateFolder(const std::string& path) override
    {
        // emplace leaves an existing entry alone, so a folder or file already at the path makes
        // this fail unchanged.
        if (!m_nodes.emplace(path, Node{}).second)
            return false;
        m_nodes[path].entry.attributes = kAttrDirectory;
        m_nodes[path].entry.name = ListedName(path);
        return true;
    }
    // Only an empty folder goes.
    bool RemoveFolder(const std::string& path) override
    {
        for (const auto& [other, node] : m_nodes)
            if (other.starts_with(path + "/"))
                return false;
        return m_nodes.erase(path) == 1;
    }
    bool Has(const std::string& path) const { return m_nodes.count(path) == 1; }
    bool MoveEntry(const std::string& from, const std::string& to) override
    {
        // The hook runs before anything is touched, so a refused move leaves the tree as it was.
        if (m_refuseMove && m_refuseMove(from, to)) {
            SetLastStoreError(win::ERROR_ACCESS_DENIED);
            return false;
        }
        const auto parent = m_nodes.find(to.substr(0, to.rfind('/')));
        if (m_nodes.count(from) == 0 || parent == m_nodes.end() || !parent->second.entry.IsDirectory()) {
            SetLastStoreError(win::ERROR_PATH_NOT_FOUND);
            return false;
        }
        // A move never replaces: the caller must remove the target first. Moving an entry onto
        // itself ends here too.
        if (m_nodes.count(to) != 0) {
            SetLastStoreError(win::ERROR_ALREADY_EXISTS);
            return false;
        }
        // Moved nodes are gathered in a second map so that the loop cannot meet them again under
        // their new paths. Moving "zxpenc/a" to "zxpenc/b" turns "zxpenc/a/x" into "zxpenc/b/x",
        // while "zxpenc/ab" stays, as the prefix includes the slash.
        std::map<std::string, Node> moved;
        for (auto it = m_nodes.begin(); it != m_nodes.end();) {
            if (it->first == from || it->first.starts_with(from + "/")) {
                moved[to + it->first.substr(from.size())] = std::move(it->second);
                it = m_nodes.erase(it);
            } else {
                ++it;
            }
        }
        m_nodes.merge(moved);
        // Only the top entry changes its name; those below it keep their last path part.
        m_nodes[to].entry.name = ListedName(to);
        return true;
    }

    // The stored bytes of the entry at a store path (encrypted in file mode).
    const std::string& Stored(const std::string& path) const { return m_nodes.at(path).body; }
    // Store paths of every entry, temporary ones included.
    std::vector<std::string> Paths() const
    {
        std::vector<std::string> paths;
        for (const auto& [path, node] : m_nodes)
            paths.push_back(path);
        return paths;
    }

    int m_entryLookups = 0;
    int m_seeks = 0;
    // Checked by WriteFileData alone; bodies placed by Add may exceed it.
    std::size_t m_capacity = SIZE_MAX; // body bytes the store can hold
    bool m_failCreate = false;
    bool m_failWrites = false;
    // Makes SetEntryAttributes and SetEntryTimes return false without setting an error code.
    bool m_failSetters = false;
    std::function<bool(const std::string& from, const std::string& to)> m_refuseMove; // true: that move fails

private:
    // The name a listing shows for the entry at a store path.
    static std::string ListedName(const std::string& path)
    {
        // "zxpenc/a.txt.zxpext" is listed as "a.txt"; 7 is the length of the suffix. A path
        // without a slash is its own leaf, since npos + 1 is 0.
        std::string leaf = path.substr(path.rfind('/') + 1);
        if (leaf.ends_with(".zxpext"))
            leaf.resize(leaf.size() - 7);
        return leaf;
    }

    int m_kind;
    std::uint8_t m_key[kAesKeySize];
    std::uint8_t m_iv[kCtrIvSize];
    // The tree exists only in these keys. Prefix tests add the "/" themselves, so a folder's key
    // must not end in one.
    std::map<std::string, Node> m_nodes; // store path → node
    std::map<StoreHandle, std::pair<std::string, std::size_t>> m_open;
    std::map<StoreHandle, std::vector<StoreEntry>> m_finds;
    // Shared by open files and listings, so no number is handed out twice.
    StoreHandle m_nextHandle = 0;
};

} // namespace zxp::roam::testing
