/*
 * Binds the virtual-disk library at run time and turns what it reports into the tray's menu items.
 * VirtualDiskLibrary::load() opens the library and resolves its calls; the other methods are thin
 * wrappers over those pointers and need a loaded object. listVirtualDisks() works on plain facts
 * gathered by the caller, and returns the items together with the entries that tie each command
 * number to a container.
 */
#include "desktop/tray/VirtualDisks.h"

#include "desktop/tray/TrayTexts.h"
#include "platform/text/Text.h"

#include <dlfcn.h>
#include <sys/vfs.h>

#include <algorithm>

namespace zxp::tray {

namespace {

constexpr std::size_t kLabelRoom = 259; // characters, the terminator's place left out
constexpr long kIso9660Magic = 0x9660;
constexpr long kUdfMagic = 0x15013346;

// The enumeration's callback: the record carries the list it goes into as its context.
std::uint32_t collect(VdDiskRecord* record)
{
    // The record is copied into the list, so nothing refers to the library's memory after the
    // callback returns.
    if (record != nullptr && record->context != nullptr)
        static_cast<std::vector<VdDiskRecord>*>(record->context)->push_back(*record);
    return 0;
}

} // namespace

// dlsym checks no types, so these signatures must match the library's exports exactly; a mismatch
// would show only when the call is made.
struct VirtualDiskLibrary::Calls
{
    using Callback = std::uint32_t (*)(VdDiskRecord*);
    std::uint32_t (*enumerate)(std::uint32_t, Callback, void*) = nullptr;
    std::uint32_t (*information)(const void*, std::uint32_t, VdInformation*) = nullptr;
    std::uint8_t (*stateFlag)(const VdDiskRecord*) = nullptr;
    std::uint32_t (*mount)(std::uint32_t, const char16_t*, char16_t*, const std::uint8_t*) = nullptr;
    std::uint32_t (*dismount)(const char16_t*, std::uint32_t) = nullptr;
};

std::unique_ptr<VirtualDiskLibrary> VirtualDiskLibrary::load(const std::string& path)
{
    // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of other libraries' lookups.
    void* handle = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    auto calls = std::make_unique<Calls>();
    const auto bind = [handle](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        return slot != nullptr;
    };
    // The first missing name ends the chain. No object owns the handle yet, so it is closed by
    // hand.
    if (!bind(calls->enumerate, "ZXPVDAPI_EnumerateVirtualDisks") ||
        !bind(calls->information, "ZXPVDAPI_GetVirtualDiskInformation") ||
        !bind(calls->stateFlag, "ZXPVDAPI_GetDiskStateFlag") || !bind(calls->mount, "ZXPVDAPI_MountVirtualDisk") ||
        !bind(calls->dismount, "ZXPVDAPI_DismountVirtualDisk")) {
        ::dlclose(handle);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. Once m_handle is set, the
    // destructor closes the library.
    std::unique_ptr<VirtualDiskLibrary> library(new VirtualDiskLibrary());
    library->m_handle = handle;
    library->m_calls = std::move(calls);
    return library;
}

VirtualDiskLibrary::~VirtualDiskLibrary()
{
    if (m_handle != nullptr)
        ::dlclose(m_handle);
}

std::uint32_t VirtualDiskLibrary::enumerate(std::vector<VdDiskRecord>& records)
{
    records.clear();
    // The list travels as the context pointer, which collect() finds again in each record.
    return m_calls->enumerate(0, &collect, &records);
}

std::uint32_t VirtualDiskLibrary::information(const char16_t* path, VdInformation& out)
{
    // Cleared first, so that no field keeps a value from an earlier call.
    out = VdInformation{};
    return m_calls->information(path, 0, &out);
}

bool VirtualDiskLibrary::mountedReadOnly(const VdDiskRecord& record)
{
    return m_calls->stateFlag(&record) != 0;
}

std::uint32_t VirtualDiskLibrary::mount(std::uint32_t flags, const char16_t* path, char16_t* mountPoint,
                                        const std::uint8_t* digest)
{
    return m_calls->mount(flags, path, mountPoint, digest);
}

std::uint32_t VirtualDiskLibrary::dismount(const char16_t* path, bool force)
{
    return m_calls->dismount(path, force ? 1 : 0);
}

// "/data/work.v1.vol" gives "work.v1". A leading dot is not taken for an extension, so ".vol"
// stays whole, and a path ending in a slash gives an empty name.
std::u16string virtualDiskName(const std::u16string& path)
{
    const std::size_t slash = path.find_last_of(u'/');
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of(u'.');
    if (dot != std::u16string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// With a 300-character name and the mount point "/mnt/a", the tail takes 11 characters and leaves
// room for 248: 247 of the name and the ellipsis, 259 in all.
std::u16string virtualDiskLabel(const std::u16string& name, const std::u16string& mountPoint, bool readOnly,
                                const std::u16string& readOnlyText)
{
    std::u16string tail = u" ( " + mountPoint;
    if (readOnly)
        tail += u" " + readOnlyText;
    tail += u" )";
    if (name.size() + tail.size() <= kLabelRoom)
        return name + tail;
    // The mount point says where the files are; the name may give way.
    const std::size_t room = tail.size() < kLabelRoom ? kLabelRoom - tail.size() : 0;
    // Also keeps room - 1 below from wrapping around at zero.
    if (room == 0)
        return tail.substr(0, kLabelRoom);
    return name.substr(0, room - 1) + u"\u2026" + tail;
}

// Asks about the container file itself; a path that does not convert or cannot be queried counts
// as not optical.
bool onOpticalMedium(const std::u16string& path)
{
    const auto utf8 = platform::toUtf8(path);
    struct statfs info
    {};
    if (!utf8 || ::statfs(utf8->c_str(), &info) != 0)
        return false;
    return static_cast<long>(info.f_type) == kIso9660Magic || static_cast<long>(info.f_type) == kUdfMagic;
}

VirtualDiskListing listVirtualDisks(const std::vector<VirtualDiskFacts>& disks, bool loggedIn, bool managerItem)
{
    VirtualDiskListing out;
    for (const VirtualDiskFacts& disk : disks) {
        if (!disk.listed || (!loggedIn && !disk.mounted) || !disk.haveInformation)
            continue;
        // Mounting needs the manager item and, for a key-protected container, its key. Mounted
        // containers pass, so they can be unmounted.
        if (!disk.mounted && (!managerItem || (disk.protection == kVdProtectedByKey && !disk.keyPresent)))
            continue;
        // Added just before the first accepted container, so an empty list leaves no stray
        // separator.
        if (out.entries.empty() && managerItem)
            out.items.push_back(MenuItem::separator());
        // Numbers run on without gaps from 32828 to 33082, which allows 255 containers; later ones
        // are left out of the menu.
        const int command = kFirstVirtualDiskCommand + static_cast<int>(out.entries.size());
        if (command > kLastVirtualDiskCommand)
            break;
        out.entries.push_back({command, disk.path, disk.mounted});
        MenuItem popup{MenuItem::Kind::Popup};
        const std::u16string name = virtualDiskName(disk.path);
        MenuItem action{MenuItem::Kind::Command, command};
        if (disk.mounted) {
            // Optical wins over read-only when both hold; the label still says read-only.
            popup.iconSlot = disk.optical ? 13 : disk.readOnly ? 12 : 11;
            popup.text = virtualDiskLabel(name, disk.mountPoint, disk.readOnly, trayString(vdtext::ReadOnly));
            action.textId = vdtext::Unmount;
        } else {
            popup.iconSlot = 19;
            popup.text = name.empty() ? std::u16string(u" ") : name;
            action.textId = vdtext::Mount;
        }
        popup.items.push_back(std::move(action));
        out.items.push_back(std::move(popup));
    }
    return out;
}

} // namespace zxp::tray
