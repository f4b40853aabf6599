#pragma once
// Everything the main dialog asks of its neighbours: the virtual-disk library, the token library,
// the front end's password box and error report, the file manager and the kept folder. Tests give
// a fake library with records in memory; the real calls bind the libraries of this machine.
#include "media/containers/windows/ContainerFiles.h"
#include "media/containers/windows/ListEntry.h"
#include "media/containers/windows/ListRows.h"
#include "media/containers/windows/MountToggle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace zxp::vdman {

// What the creation wizard hands back when it ends with Finish.
struct CreatedContainer
{
    std::u16string path;
    bool automount = false;
    bool autoUnmount = false;
    bool forceUnmount = false;
    bool mountNow = false;
};

struct ManagerCalls
{
    // The library's list: one record per known container, in its order; 0 or the failure (the
    // records delivered before it are kept).
    std::function<std::uint32_t(std::vector<VirtualDiskEnumRecord>& records)> enumerate;
    std::function<std::uint32_t(const VirtualDiskEnumRecord& record, VirtualDiskMountSettings& settings)>
        mountInformation;
    // `container` is a path or a record that begins with one.
    std::function<std::uint32_t(const void* container, VirtualDiskInfo& info)> information;
    std::function<std::uint8_t(const VirtualDiskEnumRecord& record)> diskStateFlag;
    std::function<std::uint32_t(const VirtualDiskMountSettings& settings)> addToDatabase;
    std::function<std::uint32_t(const VirtualDiskInfo& container, const char16_t* preferredDrive)> setPreferredDrive;

    // The library's mount and unmount and the password box; the dialog adds its own prompts.
    MountCalls mount;
    // The file system and database parts of rename and delete; the dialog adds its own prompts.
    ContainerFileCalls files;
    RowFacts facts;

    // The key is in the logged-in key-file.
    std::function<bool(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)> keyHeld;
    std::function<bool(std::uint32_t serial, std::uint32_t mask)> policyFlag;
    // The suite's error report, owned by `owner`, with a leading text.
    std::function<void(QWidget* owner, std::uint32_t status, std::uint32_t textId)> errorReport;
    // Calls `onEvent(serial, event)` on any thread until the result is dropped; null when the token
    // library cannot be reached.
    std::function<std::shared_ptr<void>(std::function<void(std::uint32_t, std::uint32_t)> onEvent)> tokenEvents;
    // Opens a folder in the desktop's file manager.
    std::function<void(const std::string& folder)> openFolder;
    // Stores the folder of a chosen path as the last one; answers that folder (empty when the path
    // has none), which the manager keeps in memory whether or not it could be stored.
    std::function<std::u16string(std::u16string_view path)> saveLastPath;
    // The slots D..Z that are taken: the machine's drive-slot table, with this session's mounts.
    std::function<DriveMask()> lettersInUse;
    // Keeps the tray from logging out while a container is being made.
    std::function<void()> acquireLogoutBlock;
    std::function<void()> releaseLogoutBlock;
    // Runs the creation wizard over `owner`, telling `running` its window; true and the container
    // when it ended with Finish. The wizard proposes its file in `lastFolder`, the manager's last
    // folder, and leaves there the folder it chose, so that the next Import opens in it.
    std::function<bool(QWidget* owner, std::uint32_t serial, std::u16string& lastFolder, CreatedContainer& created,
                       const std::function<void(QWidget* window)>& running)>
        runWizard;
};

// The calls of this machine for the key-file `serial`.
ManagerCalls realManagerCalls(std::uint32_t serial);

// The slots taken according to the machine's drive-slot table (nothing when there is none).
DriveMask machineDriveSlots();

} // namespace zxp::vdman
