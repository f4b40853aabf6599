#pragma once
// The Mount button: unmount a mounted container (asking before forcing it off while files are
// open), or mount one (asking for its password, offering a read-only mount when it is in use
// elsewhere or its file is read-only), with the messages each outcome shows.
#include "media/containers/windows/ListEntry.h"
#include "platform/SecureBuffer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zxp::vdman {

namespace mountflag {
inline constexpr std::uint32_t ReadOnly = 0x01;
inline constexpr std::uint32_t AnySlot = 0x20;
inline constexpr std::uint32_t Interactive = 0x40;
} // namespace mountflag

struct MountCalls
{
    // The password's 20-byte digest: 0, the cancel answer, or a failure.
    std::function<std::uint32_t(SecureBuffer& digest)> enterPassword;
    // The library's mount; `mountPoint` is a whole record field, written back.
    std::function<std::uint32_t(std::uint32_t flags, const ListEntry& entry, char16_t* mountPoint,
                                const std::uint8_t* digest)>
        mount;
    std::function<std::uint32_t(const ListEntry& entry, std::uint32_t force)> dismount;
    // A message box with the application's caption; the button pressed.
    std::function<int(std::uint32_t textId, std::uint32_t style)> message;
    // A notice the user may switch off for good, its choice kept under `key`.
    std::function<void(std::uint32_t textId, std::uint32_t style, const std::u16string& key)> notice;
    std::function<void(std::uint32_t status, std::uint32_t textId)> errorReport;
};

// Mounts or unmounts the entry; true when its state changed (its row needs drawing again).
bool toggleMount(ListEntry& entry, const MountCalls& calls);

} // namespace zxp::vdman
