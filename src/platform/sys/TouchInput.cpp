/*
 * Asks udev for input devices marked as touch screens and looks only at whether the resulting list
 * has a first entry.
 */
#include "platform/sys/TouchInput.h"

#include <libudev.h>

#include <memory>

namespace zxp::platform {

namespace {

struct UdevRelease
{
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

} // namespace

bool hasTouchScreen()
{
    std::unique_ptr<udev, UdevRelease> context(udev_new());
    if (!context)
        return false;
    // Declared after the context, so it is released before it.
    std::unique_ptr<udev_enumerate, UdevRelease> devices(udev_enumerate_new(context.get()));
    if (!devices || udev_enumerate_add_match_subsystem(devices.get(), "input") < 0 ||
        udev_enumerate_add_match_property(devices.get(), "ID_INPUT_TOUCHSCREEN", "1") < 0 ||
        udev_enumerate_scan_devices(devices.get()) < 0)
        return false;
    // The list belongs to the enumeration, so the entry needs no release.
    return udev_enumerate_get_list_entry(devices.get()) != nullptr;
}

} // namespace zxp::platform
