/*
 * Implements the Win32 registry calls on top of hive files, one for the user and one for the
 * machine. A call turns its HKEY into a KeyRef, taken from the handle table or made for a
 * predefined root, splits the sub-key path into levels, and then works on the hive inside one Txn.
 * Names travel in two forms: the UTF-8 text as given, and a case-folded copy used for lookups and
 * for the paths in change records. Changes touch the key's write time and record what changed in
 * the same transaction, so commit publishes them together. The handle table and the hive cache are
 * process-wide, each under its own mutex, and a fork child gets new ones.
 */
#include "platform/registry/Registry.h"

#include "platform/Environment.h"
#include "platform/registry/ChangeEvents.h"
#include "platform/registry/RegistryInternal.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <pthread.h>

namespace zxp::platform::registry {
namespace {

using namespace win;

// Rights that need a hive open for writing. grantedRights drops them from MAXIMUM_ALLOWED on a
// read-only hive, and findKey refuses a handle that asks for one of them by name.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericAll = 0x10000000u;

// Open handles by number. Numbers only grow, so a closed handle is not reissued and a stale one
// fails with ERROR_INVALID_HANDLE instead of reaching another key.
struct HandleTable
{
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, KeyRef> keys;
    std::uintptr_t next = 0x1000;
};

// Open hives by file path. The mutex stays held while rootHive opens a file, so two threads cannot
// open the same hive twice.
struct HiveCache
{
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Hive>> hives;
};

// These are pointers so that childAfterFork can swap in new objects without destroying the old
// ones.
HandleTable* g_handles = new HandleTable;
HiveCache* g_hives = new HiveCache;
std::vector<void*>* g_abandoned = new std::vector<void*>;

// A child of fork() must not use the parent's connections or handles: it starts with empty tables.
void childAfterFork()
{
    // The parent's tables are set aside, neither cleared nor deleted. Another thread of the parent
    // may have held a mutex at the fork, and destroying the hives would run their cleanup on
    // connections that belong to the parent. The list keeps the old objects reachable.
    g_abandoned->push_back(g_handles);
    g_abandoned->push_back(g_hives);
    g_handles = new HandleTable;
    g_hives = new HiveCache;
    abandonChangeEventsAfterFork();
}

std::u16string_view view(const char16_t* s)
{
    return s == nullptr ? std::u16string_view() : std::u16string_view(s);
}

// Turns the requested mask into the one stored with the handle. Generic bits are expanded first
// and then cleared, so later tests see only specific rights. With the standard Windows values,
// MAXIMUM_ALLOWED on a read-only hive becomes 0xF003F without 0xD0026, which is 0x20019, or
// KEY_READ.
REGSAM grantedRights(REGSAM sam, const Hive& hive)
{
    // The 32-bit and 64-bit view flags are dropped because both views lead to the same hive here.
    sam &= ~KEY_WOW64_RES;
    if (sam & kGenericRead)
        sam |= KEY_READ;
    if (sam & kGenericWrite)
        sam |= KEY_WRITE;
    if (sam & (kGenericAll | MAXIMUM_ALLOWED))
        sam |= KEY_ALL_ACCESS;
    sam &= ~(kGenericRead | kGenericWrite | kGenericAll);
    if (sam & MAXIMUM_ALLOWED) {
        sam &= ~MAXIMUM_ALLOWED;
        // Only MAXIMUM_ALLOWED is trimmed to what the hive can do. Write rights asked for together
        // with it are trimmed too; without it they stay, and findKey then denies the open.
        if (!hive.writable())
            sam &= ~kWriteRights;
    }
    return sam;
}

// Stores the reference under a new number. The caller must have filled in hive, id, path and
// access; the handle field is set here.
HKEY newHandle(KeyRef ref)
{
    std::lock_guard lock(g_handles->mutex);
    std::uintptr_t h = g_handles->next;
    g_handles->next += 4;
    // Never hand out a number that reads as a predefined root.
    if ((h & ~std::uintptr_t{0xFF}) == 0x80000000u) {
        // The whole block 0x80000000 to 0x800000FF is skipped. Roots that isPredefined does not
        // know therefore miss in the table and give ERROR_INVALID_HANDLE.
        h = 0x80000100u;
        g_handles->next = h + 4;
    }
    ref.handle = h;
    g_handles->keys.emplace(h, std::move(ref));
    return reinterpret_cast<HKEY>(h);
}

// Tells a missing item from a missing key: `otherwise` comes back while the key exists,
// ERROR_KEY_DELETED once it is gone. A failure of the check itself takes precedence over both.
LSTATUS keyGone(Hive::Txn& txn, const KeyRef& ref, LSTATUS otherwise)
{
    bool exists = true;
    LSTATUS st = txn.keyExists(ref.id, exists);
    if (st != ERROR_SUCCESS)
        return st;
    return exists ? otherwise : ERROR_KEY_DELETED;
}

// Resolves a handle that must carry `right`.
LSTATUS keyWithRight(HKEY hKey, REGSAM right, KeyRef& ref)
{
    LSTATUS st = resolveKey(hKey, ref);
    if (st != ERROR_SUCCESS)
        return st;
    // Every bit of `right` must be present, not just one of them.
    return (ref.access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A read of the key in one transaction; its `miss` on a key deleted meanwhile reads ERROR_KEY_DELETED.
template <class Read> LSTATUS readKey(const KeyRef& ref, LSTATUS miss, Read&& read)
{
    // The existence check shares the transaction with the read, so both look at the same state of
    // the hive.
    Hive::Txn txn(*ref.hive, false);
    LSTATUS st = read(txn);
    return st == miss ? keyGone(txn, ref, st) : st;
}

// A change of the key, made whole or not at all.
template <class Write> LSTATUS writeKey(const KeyRef& ref, Write&& write)
{
    // The key's existence is checked under the write transaction, so it cannot be deleted between
    // the check and the change. Returning before commit leaves the change unmade.
    Hive::Txn txn(*ref.hive, true);
    LSTATUS st;
    if ((st = txn.status()) != ERROR_SUCCESS || (st = keyGone(txn, ref, ERROR_SUCCESS)) != ERROR_SUCCESS ||
        (st = write(txn)) != ERROR_SUCCESS)
        return st;
    return txn.commit();
}

// Builds the folded full path of a key from its root, the form used in change records. The display
// spelling of the names is not in it.
std::string pathOf(const KeyRef& base, const std::vector<PathPart>& parts)
{
    std::string path = base.path;
    for (const auto& p : parts)
        path = joinPath(path, p.fold);
    return path;
}

// "A\B" gives "A"; a top-level "A" gives the empty string, which is the path of the root itself,
// matching joinPath.
std::string parentPath(const std::string& path)
{
    auto pos = path.rfind('\\');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

// Copies a UTF-8 name into a caller's buffer of *cch characters; ERROR_MORE_DATA when it does not fit.
LSTATUS copyName(const std::string& utf8, char16_t* buf, DWORD* cch)
{
    std::u16string name = toUtf16Lossy(utf8);
    // The terminator must fit as well, but the count returned leaves it out: "Run" needs *cch to
    // be at least 4 and sets it to 3. When it does not fit, *cch is left alone.
    if (name.size() + 1 > *cch)
        return ERROR_MORE_DATA;
    std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
    buf[name.size()] = u'\0';
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Follows the Win32 size protocol. A null `cb` asks for nothing, a null `buf` asks for the size
// only, and a buffer that is too small gets the needed size with ERROR_MORE_DATA and no partial
// data.
LSTATUS copyData(const std::vector<std::uint8_t>& data, BYTE* buf, DWORD* cb)
{
    if (cb == nullptr)
        return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(data.size());
    if (buf != nullptr) {
        if (*cb < size) {
            *cb = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size != 0)
            std::memcpy(buf, data.data(), size);
    }
    *cb = size;
    return ERROR_SUCCESS;
}

// Upper-cases one UTF-16 unit by fixed rules, independent of the locale, so a name folds the same
// way in each process. Folds are handed to the hive with new keys and values; a changed mapping
// would make lookups miss names stored under the old one.
char16_t upper(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // 0xF7 is the division sign, which sits among the lower-case letters but has no upper case.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // These letters have no partner of their own inside this block, so the even and odd rule
        // below must not reach them.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        // Here the capital is the even code and the small letter the odd one after it: 0x101
        // becomes 0x100.
        if (c <= 0x137 || (c >= 0x14A && c <= 0x177))
            return (c & 1) ? static_cast<char16_t>(c - 1) : c;
        return (c & 1) ? c : static_cast<char16_t>(c - 1);
    }
    // Final sigma must be handled before the Greek range. Subtracting 0x20 would give the
    // unassigned 0x3A2, while 0x3A3 is also what the ordinary sigma 0x3C3 folds to.
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3C9)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

} // namespace

// Called by rootHive before it touches the cache. A first handle can only come from a predefined
// root, so the handler is in place before there is a hive or handle to abandon.
void registerForkHandler()
{
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, childAfterFork); });
}

// Folds unit by unit, so the length stays the same. Surrogates pass through unchanged, so valid
// UTF-16 stays valid.
std::u16string foldName(std::u16string_view name)
{
    std::u16string out(name);
    for (auto& c : out)
        c = upper(c);
    return out;
}

// Counts UTF-16 units without converting. Continuation bytes are skipped, and a lead byte of a
// four-byte sequence counts twice: C3 A9 gives 1, F0 9F 98 80 gives 2. The input must be valid
// UTF-8.
std::size_t utf16Length(std::string_view utf8)
{
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80)
            ++n;
        if (c >= 0xF0)
            ++n; // a surrogate pair
    }
    return n;
}

// A null or empty name is accepted and yields empty parts, which name the key's default value. The
// limit is counted in UTF-16 units, before conversion.
LSTATUS valueNameParts(std::u16string_view name, PathPart& part)
{
    if (name.size() > kMaxValueNameChars)
        return ERROR_INVALID_PARAMETER;
    auto utf8 = toUtf8(name);
    if (!utf8)
        return ERROR_NO_UNICODE_TRANSLATION;
    part.name = std::move(*utf8);
    // The result is used without a check because the same name has just converted, and folding
    // cannot make it invalid.
    part.fold = *toUtf8(foldName(name));
    return ERROR_SUCCESS;
}

// Splits a path into levels, each with its given and folded name. An empty path gives no parts and
// means the base key itself. On failure `parts` may hold the levels read so far.
LSTATUS splitPath(std::u16string_view path, std::vector<PathPart>& parts)
{
    parts.clear();
    if (path.empty())
        return ERROR_SUCCESS;
    if (path.front() == u'\\')
        return ERROR_INVALID_PARAMETER;
    // One trailing backslash is tolerated: "A\B\" gives A and B. With two, the second leaves an
    // empty last level, which is refused below.
    if (path.back() == u'\\')
        path.remove_suffix(1);
    while (true) {
        auto pos = path.find(u'\\');
        std::u16string_view level = path.substr(0, pos);
        if (level.empty() || level.size() > kMaxKeyNameChars || parts.size() >= kMaxKeyDepth)
            return ERROR_INVALID_PARAMETER;
        PathPart part;
        auto utf8 = toUtf8(level);
        if (!utf8)
            return ERROR_NO_UNICODE_TRANSLATION;
        part.name = std::move(*utf8);
        part.fold = *toUtf8(foldName(level));
        parts.push_back(std::move(part));
        if (pos == std::u16string_view::npos)
            return ERROR_SUCCESS;
        path.remove_prefix(pos + 1);
    }
}

std::string joinPath(const std::string& base, const std::string& fold)
{
    return base.empty() ? fold : base + '\\' + fold;
}

bool isPredefined(HKEY key)
{
    return key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

const char* rootName(HiveKind kind)
{
    return kind == HiveKind::User ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

LSTATUS rootHive(HKEY root, std::shared_ptr<Hive>& hive)
{
    registerForkHandler();
    const HiveKind kind = root == HKEY_CURRENT_USER ? HiveKind::User : HiveKind::Machine;
    const Place place = kind == HiveKind::User ? Place::UserState : Place::MachineState;
    const std::filesystem::path file = placePath(place) / (kind == HiveKind::User ? "user.hive" : "machine.hive");

    std::lock_guard lock(g_hives->mutex);
    auto& cached = g_hives->hives[file.string()];
    if (cached != nullptr && !cached->standIn() && cached->sameFile(file)) {
        hive = cached;
        return ERROR_SUCCESS;
    }
    std::error_code ec;
    // The error code is not examined; if the directory could not be made, Hive::open reports what
    // follows from it.
    ensurePlace(place, ec);
    LSTATUS st = ERROR_SUCCESS;
    auto opened = Hive::open(kind, file, st);
    if (opened == nullptr && st == ERROR_FILE_NOT_FOUND) {
        // No hive, and this user may not make one: an empty hive that refuses writes.
        if (cached == nullptr || !cached->standIn())
            cached = Hive::emptyStandIn(kind);
        if (cached == nullptr)
            return ERROR_OUTOFMEMORY;
        hive = cached;
        return ERROR_SUCCESS;
    }
    if (opened == nullptr)
        return st;
    // Replacing the cache entry does not disturb open handles, because each KeyRef shares
    // ownership of the hive it was opened on.
    cached = opened;
    hive = opened;
    return ERROR_SUCCESS;
}

// Copies the entry out, so the table lock is not held during hive work. A handle closed by another
// thread meanwhile does not pull the hive away from this call.
LSTATUS resolveKey(HKEY key, KeyRef& ref)
{
    if (isPredefined(key)) {
        ref = KeyRef{};
        ref.handle = reinterpret_cast<std::uintptr_t>(key);
        ref.access = KEY_ALL_ACCESS;
        return rootHive(key, ref.hive);
    }
    std::lock_guard lock(g_handles->mutex);
    auto it = g_handles->keys.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == g_handles->keys.end())
        return ERROR_INVALID_HANDLE;
    ref = it->second;
    return ERROR_SUCCESS;
}

// Follows the folded names down from `start`. With no parts it succeeds without looking at the
// hive, so success does not prove that `start` still exists.
LSTATUS walkPath(Hive::Txn& txn, std::int64_t start, const std::vector<PathPart>& parts, std::int64_t& id)
{
    id = start;
    for (const auto& p : parts)
        if (LSTATUS st = txn.findChild(id, p.fold, id); st != ERROR_SUCCESS)
            return st;
    return ERROR_SUCCESS;
}

// Walks down like walkPath and adds the levels that are missing. Below a new key nothing can exist
// yet, so `created` is true exactly when the last level is new.
LSTATUS createPath(Hive::Txn& txn, std::int64_t start, const std::string& startPath, const std::vector<PathPart>& parts,
                   std::uint64_t now, std::int64_t& id, bool& created)
{
    created = false;
    id = start;
    std::string path = startPath;
    for (const auto& p : parts) {
        std::int64_t child = 0;
        LSTATUS st = txn.findChild(id, p.fold, child);
        if (st == ERROR_FILE_NOT_FOUND) {
            // `path` still names the parent here, since a new sub-key is a change of its parent.
            // Creating "a\b" under the root records "" and then "A".
            if ((st = txn.addChild(id, p.name, p.fold, now, child)) != ERROR_SUCCESS ||
                (st = txn.touch(id, now)) != ERROR_SUCCESS || (st = txn.record(path, kChangeName)) != ERROR_SUCCESS)
                return st;
            created = true;
        } else if (st != ERROR_SUCCESS) {
            return st;
        }
        id = child;
        path = joinPath(path, p.fold);
    }
    return ERROR_SUCCESS;
}

// Removes a key with its subtree and records it twice: as a name change of the parent, and as a
// deletion at the key's own path. The caller refuses the root and supplies a parent id and path
// that belong together.
LSTATUS deleteTree(Hive::Txn& txn, std::int64_t id, const std::string& path, std::int64_t parentId,
                   const std::string& parentPathText, std::uint64_t now)
{
    LSTATUS st;
    if ((st = txn.removeTree(id)) != ERROR_SUCCESS || (st = txn.touch(parentId, now)) != ERROR_SUCCESS ||
        (st = txn.record(parentPathText, kChangeName)) != ERROR_SUCCESS)
        return st;
    return txn.record(path, kChangeName | kChangeDeleted);
}

LSTATUS setValue(Hive::Txn& txn, std::int64_t key, const std::string& path, const PathPart& name, DWORD type,
                 const void* data, std::size_t size, std::uint64_t now)
{
    LSTATUS st;
    if ((st = txn.putValue(key, name.name, name.fold, type, data, size)) != ERROR_SUCCESS ||
        (st = txn.touch(key, now)) != ERROR_SUCCESS)
        return st;
    return txn.record(path, kChangeLastSet);
}

LSTATUS deleteValue(Hive::Txn& txn, std::int64_t key, const std::string& path, const PathPart& name, std::uint64_t now)
{
    bool removed = false;
    LSTATUS st = txn.removeValue(key, name.fold, removed);
    if (st != ERROR_SUCCESS)
        return st;
    // Leaving here keeps the write time and the change records untouched when there was nothing to
    // delete.
    if (!removed)
        return ERROR_FILE_NOT_FOUND;
    if ((st = txn.touch(key, now)) != ERROR_SUCCESS)
        return st;
    return txn.record(path, kChangeLastSet);
}

} // namespace zxp::platform::registry

namespace zxp::win {

using namespace zxp::platform::registry;
using zxp::platform::toUtf16Lossy;
using zxp::platform::toUtf8;

namespace {

// Finds the key a handle and a sub-key path name, for a handle of the rights asked: ERROR_FILE_NOT_FOUND
// when it is missing (`base` and `parts` then tell where to make it).
LSTATUS findKey(HKEY hKey, const char16_t* lpSubKey, REGSAM samDesired, KeyRef& base, std::vector<PathPart>& parts,
                KeyRef& ref)
{
    LSTATUS st = resolveKey(hKey, base);
    if (st != ERROR_SUCCESS || (st = splitPath(view(lpSubKey), parts)) != ERROR_SUCCESS)
        return st;
    const REGSAM access = grantedRights(samDesired, *base.hive);
    // This comes before the lookup, so asking for write rights in a read-only hive is denied
    // whether or not the key exists.
    if ((access & kWriteRights) != 0 && !base.hive->writable())
        return ERROR_ACCESS_DENIED;
    // The reference is complete except for its id and handle number. RegCreateKeyExW relies on
    // this: after a miss it only has createPath fill in the id.
    ref = KeyRef{base.hive, 0, pathOf(base, parts), access, 0};
    Hive::Txn txn(*base.hive, false);
    st = walkPath(txn, base.id, parts, ref.id);
    // A walk that ends on the handle's own key has not shown that key still exists.
    if (base.id != kRootKeyId && (st == ERROR_FILE_NOT_FOUND || (st == ERROR_SUCCESS && parts.empty())))
        st = keyGone(txn, base, st);
    return st;
}

} // namespace

// A null or empty sub-key gives a second handle to the same key, with rights taken from
// samDesired. The result is cleared first, so a failed call leaves a null handle.
LSTATUS RegOpenKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef base, ref;
    std::vector<PathPart> parts;
    if (LSTATUS st = findKey(hKey, lpSubKey, samDesired, base, parts, ref); st != ERROR_SUCCESS)
        return st;
    *phkResult = newHandle(std::move(ref));
    return ERROR_SUCCESS;
}

// Class, options and security attributes are accepted and ignored. The disposition is written only
// on success.
LSTATUS RegCreateKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD, const char16_t*, DWORD, REGSAM samDesired,
                        const void*, PHKEY phkResult, DWORD* lpdwDisposition)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef base, ref;
    std::vector<PathPart> parts;
    bool created = false;
    // Most calls find the key there already; only a missing key takes the hive's write lock.
    LSTATUS st = findKey(hKey, lpSubKey, samDesired, base, parts, ref);
    if (st == ERROR_FILE_NOT_FOUND) {
        if ((base.access & KEY_CREATE_SUB_KEY) == 0 || !base.hive->writable())
            return ERROR_ACCESS_DENIED;
        // The path is walked again under the write lock. If another process made the key since
        // findKey looked, it is simply opened and `created` stays false.
        st = writeKey(base, [&](Hive::Txn& t) {
            return createPath(t, base.id, base.path, parts, fileTimeNow(), ref.id, created);
        });
    }
    if (st != ERROR_SUCCESS)
        return st;
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = newHandle(std::move(ref));
    return ERROR_SUCCESS;
}

// Closing a predefined root succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey)
{
    if (isPredefined(hKey))
        return ERROR_SUCCESS;
    const auto h = reinterpret_cast<std::uintptr_t>(hKey);
    {
        std::lock_guard lock(g_handles->mutex);
        if (g_handles->keys.erase(h) == 0)
            return ERROR_INVALID_HANDLE;
    }
    // Runs after the table lock is released, and once per handle, because only the call that
    // erased the entry gets here.
    keyHandleClosed(h);
    return ERROR_SUCCESS;
}

namespace {

// Deletes the named key, or the handle's own key when the path is empty. Lookup, the sub-key check
// and removal share one write transaction, so no sub-key can be added between the check and the
// removal.
LSTATUS deleteKey(HKEY hKey, const char16_t* lpSubKey, bool tree)
{
    KeyRef base;
    std::vector<PathPart> parts;
    LSTATUS st = resolveKey(hKey, base);
    if (st != ERROR_SUCCESS || (st = splitPath(view(lpSubKey), parts)) != ERROR_SUCCESS)
        return st;
    if (!base.hive->writable())
        return ERROR_ACCESS_DENIED;
    Hive::Txn txn(*base.hive, true);
    if ((st = txn.status()) != ERROR_SUCCESS)
        return st;
    std::int64_t parent = base.id, id = base.id;
    // All levels but the last lead to the parent: for "A\B\C" the walk over A and B sets `parent`,
    // and findChild then sets `id` to C. An empty path leaves both on the base key.
    std::vector<PathPart> above(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
    if ((st = walkPath(txn, base.id, above, parent)) != ERROR_SUCCESS ||
        (!parts.empty() && (st = txn.findChild(parent, parts.back().fold, id)) != ERROR_SUCCESS)) {
        return st == ERROR_FILE_NOT_FOUND ? keyGone(txn, base, st) : st;
    }
    std::string path = pathOf(base, parts);
    if (parts.empty()) {
        // RegDeleteKeyW(h, L"") deletes h itself; the parent comes from the hive.
        std::string name;
        // The root has no parent to look up and cannot be deleted. As `st` is still ERROR_SUCCESS
        // in that case, it becomes ERROR_ACCESS_DENIED.
        if (id == kRootKeyId || (st = txn.keyParent(id, parent, name)) != ERROR_SUCCESS)
            return st == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : st;
    }
    if (id == kRootKeyId)
        return ERROR_ACCESS_DENIED;
    // Without `tree`, a key that has sub-keys is refused. Values do not prevent the deletion.
    if (!tree) {
        bool any = false;
        if ((st = txn.hasChildren(id, any)) != ERROR_SUCCESS)
            return st;
        if (any)
            return ERROR_ACCESS_DENIED;
    }
    if ((st = deleteTree(txn, id, path, parent, parentPath(path), fileTimeNow())) != ERROR_SUCCESS)
        return st;
    return txn.commit();
}

} // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, const char16_t* lpSubKey)
{
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, lpSubKey, false);
}

// The view and the reserved argument are ignored, since there is only one view of the hive.
LSTATUS RegDeleteKeyExW(HKEY hKey, const char16_t* lpSubKey, REGSAM, DWORD)
{
    return RegDeleteKeyW(hKey, lpSubKey);
}

// A named sub-key is deleted together with its contents, while a null or empty name only empties
// the handle's key. Either way it is one transaction, so a failure part way leaves everything in
// place.
LSTATUS RegDeleteTreeW(HKEY hKey, const char16_t* lpSubKey)
{
    if (lpSubKey != nullptr && *lpSubKey != u'\0')
        return deleteKey(hKey, lpSubKey, true);
    // Everything below hKey goes; hKey stays.
    KeyRef base;
    LSTATUS st = resolveKey(hKey, base);
    if (st != ERROR_SUCCESS)
        return st;
    if (!base.hive->writable())
        return ERROR_ACCESS_DENIED;
    Hive::Txn txn(*base.hive, true);
    std::vector<ChildRow> children;
    if ((st = txn.status()) != ERROR_SUCCESS || (st = keyGone(txn, base, ERROR_SUCCESS)) != ERROR_SUCCESS ||
        (st = txn.children(base.id, children)) != ERROR_SUCCESS)
        return st;
    const std::uint64_t now = fileTimeNow();
    for (const auto& child : children) {
        // The fold is worked out from the stored name in the same way as splitPath does it, so the
        // recorded path matches the one held by handles to that key.
        std::string fold = *toUtf8(foldName(toUtf16Lossy(child.name)));
        if ((st = deleteTree(txn, child.id, joinPath(base.path, fold), base.id, base.path, now)) != ERROR_SUCCESS)
            return st;
    }
    bool anyValues = false;
    if ((st = txn.removeValues(base.id, anyValues)) != ERROR_SUCCESS)
        return st;
    // A key without values gets no value change record; the deleted sub-keys have already touched
    // it and recorded their own changes.
    if (anyValues && ((st = txn.touch(base.id, now)) != ERROR_SUCCESS ||
                      (st = txn.record(base.path, kChangeLastSet)) != ERROR_SUCCESS))
        return st;
    return txn.commit();
}

LSTATUS RegQueryValueExW(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    PathPart name;
    ValueRow row;
    LSTATUS st;
    if ((st = keyWithRight(hKey, KEY_QUERY_VALUE, ref)) != ERROR_SUCCESS ||
        (st = valueNameParts(view(lpValueName), name)) != ERROR_SUCCESS ||
        (st = readKey(ref, ERROR_FILE_NOT_FOUND, [&](Hive::Txn& t) { return t.getValue(ref.id, name.fold, row); })) !=
            ERROR_SUCCESS)
        return st;
    // The type is written before the data is copied, so it is also valid for a size query or with
    // ERROR_MORE_DATA.
    if (lpType != nullptr)
        *lpType = row.type;
    return copyData(row.data, lpData, lpcbData);
}

// Null data is allowed only with a size of zero. The bytes go to the hive as given; no string
// terminator is added or checked here.
LSTATUS RegSetValueExW(HKEY hKey, const char16_t* lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    PathPart name;
    LSTATUS st;
    if ((st = keyWithRight(hKey, KEY_SET_VALUE, ref)) != ERROR_SUCCESS ||
        (st = valueNameParts(view(lpValueName), name)) != ERROR_SUCCESS)
        return st;
    return writeKey(
        ref, [&](Hive::Txn& t) { return setValue(t, ref.id, ref.path, name, dwType, lpData, cbData, fileTimeNow()); });
}

LSTATUS RegDeleteValueW(HKEY hKey, const char16_t* lpValueName)
{
    KeyRef ref;
    PathPart name;
    LSTATUS st;
    if ((st = keyWithRight(hKey, KEY_SET_VALUE, ref)) != ERROR_SUCCESS ||
        (st = valueNameParts(view(lpValueName), name)) != ERROR_SUCCESS)
        return st;
    return writeKey(ref, [&](Hive::Txn& t) { return deleteValue(t, ref.id, ref.path, name, fileTimeNow()); });
}

// Each call reads in its own transaction and keeps no cursor, so keys added or removed between
// calls can shift the index. Past the end it returns ERROR_NO_MORE_ITEMS, or ERROR_KEY_DELETED if
// the key itself is gone.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName, DWORD* lpReserved,
                      char16_t* lpClass, DWORD* lpcchClass, std::uint64_t* lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    ChildRow row;
    LSTATUS st;
    if ((st = keyWithRight(hKey, KEY_ENUMERATE_SUB_KEYS, ref)) != ERROR_SUCCESS ||
        (st = readKey(ref, ERROR_NO_MORE_ITEMS, [&](Hive::Txn& t) { return t.childAt(ref.id, dwIndex, row); })) !=
            ERROR_SUCCESS ||
        (st = copyName(row.name, lpName, lpcchName)) != ERROR_SUCCESS)
        return st;
    // Key classes are not kept, so the class is reported as empty.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        *lpClass = u'\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr)
        *lpftLastWriteTime = row.written;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, char16_t* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    ValueRow row;
    LSTATUS st;
    if ((st = keyWithRight(hKey, KEY_QUERY_VALUE, ref)) != ERROR_SUCCESS ||
        (st = readKey(ref, ERROR_NO_MORE_ITEMS, [&](Hive::Txn& t) { return t.valueAt(ref.id, dwIndex, row); })) !=
            ERROR_SUCCESS ||
        (st = copyName(row.name, lpValueName, lpcchValueName)) != ERROR_SUCCESS)
        return st;
    if (lpType != nullptr)
        *lpType = row.type;
    // The name and type have been written by now. With ERROR_MORE_DATA from the data, the caller's
    // name count is already the returned length and must be reset before a retry.
    return copyData(row.data, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, char16_t* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues, DWORD* lpcbMaxValueNameLen,
                         DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor, std::uint64_t* lpftLastWriteTime)
{
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    LSTATUS st = resolveKey(hKey, ref);
    if (st != ERROR_SUCCESS)
        return st;
    if ((ref.access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    std::uint64_t written = 0;
    std::vector<ChildRow> children;
    std::vector<ValueRow> values;
    {
        // One read transaction covers the write time, sub-keys and values, so the counts and
        // maximum lengths describe the same moment.
        Hive::Txn txn(*ref.hive, false);
        if ((st = txn.keyWritten(ref.id, written)) != ERROR_SUCCESS ||
            (st = txn.children(ref.id, children)) != ERROR_SUCCESS ||
            (st = txn.values(ref.id, values)) != ERROR_SUCCESS)
            return st;
    }
    // Name lengths are in UTF-16 units without the terminator, so a caller adds one for its
    // buffer; data lengths are in bytes. Sub-keys "Run" and "Setup" give 5.
    std::size_t maxKey = 0, maxName = 0, maxData = 0;
    for (const auto& c : children)
        maxKey = std::max(maxKey, utf16Length(c.name));
    for (const auto& v : values) {
        maxName = std::max(maxName, utf16Length(v.name));
        maxData = std::max(maxData, v.data.size());
    }
    if (lpClass != nullptr && *lpcchClass > 0)
        *lpClass = u'\0';
    if (lpcchClass != nullptr)
        *lpcchClass = 0;
    auto put = [](DWORD* p, std::size_t v) {
        if (p != nullptr)
            *p = static_cast<DWORD>(v);
    };
    put(lpcSubKeys, children.size());
    put(lpcbMaxSubKeyLen, maxKey);
    put(lpcbMaxClassLen, 0);
    put(lpcValues, values.size());
    put(lpcbMaxValueNameLen, maxName);
    put(lpcbMaxValueLen, maxData);
    put(lpcbSecurityDescriptor, 0);
    if (lpftLastWriteTime != nullptr)
        *lpftLastWriteTime = written;
    return ERROR_SUCCESS;
}

HREGEVENT RegCreateChangeEvent()
{
    return createChangeEvent();
}

BOOL RegCloseChangeEvent(HREGEVENT hEvent)
{
    return closeChangeEvent(hEvent) ? 1 : 0;
}

BOOL RegResetChangeEvent(HREGEVENT hEvent)
{
    return resetChangeEvent(hEvent) ? 1 : 0;
}

DWORD RegWaitForChangeEvent(HREGEVENT hEvent, DWORD dwMilliseconds)
{
    return waitChangeEvent(hEvent, dwMilliseconds);
}

int RegChangeEventFd(HREGEVENT hEvent)
{
    return changeEventFd(hEvent);
}

// Arms an event for the next matching change. With an event the call returns as soon as it is
// armed, even if fAsynchronous is false; without one it blocks until the change arrives.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HREGEVENT hEvent,
                                BOOL fAsynchronous)
{
    // Refuses unknown flags, and also a filter with none of the four low bits, which would select
    // no kind of change.
    if ((dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER) != 0 || (dwNotifyFilter & 0xF) == 0)
        return ERROR_INVALID_PARAMETER;
    if (hEvent == nullptr && fAsynchronous)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    LSTATUS st = keyWithRight(hKey, KEY_NOTIFY, ref);
    if (st != ERROR_SUCCESS)
        return st;
    // The handle number goes along with the key; it is the same number that RegCloseKey passes to
    // keyHandleClosed.
    ArmRequest request{ref.hive, ref.id, ref.path, ref.handle, bWatchSubtree != 0, dwNotifyFilter};
    if (hEvent != nullptr)
        return armChangeEvent(hEvent, request);
    // The blocking form waits on an event of its own, which is closed below whether arming and
    // waiting succeeded or not.
    HREGEVENT own = createChangeEvent();
    if (own == nullptr)
        return ERROR_OUTOFMEMORY;
    st = armChangeEvent(own, request);
    if (st == ERROR_SUCCESS && waitChangeEvent(own, INFINITE) != WAIT_OBJECT_0)
        st = ERROR_INVALID_HANDLE;
    closeChangeEvent(own);
    return st;
}

void RegCloseCachedHives()
{
    // Declared outside the locked block, so the cache's references are dropped after the mutex is
    // released. Hives still used by open handles live on until those close, and the next use of a
    // root opens its file anew.
    std::map<std::string, std::shared_ptr<Hive>> closing;
    {
        std::lock_guard lock(g_hives->mutex);
        closing.swap(g_hives->hives);
    }
}

} // namespace zxp::win
