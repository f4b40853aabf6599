#pragma once
// The detector's work items bound to the suite: the arrival decision, set-up, pause, decrypt,
// removal, the end of a conversion and the portable-reader configuration, with the token library,
// the front end's dialogs, the service, the folder filter, udisks and the main window's messages as
// their real neighbours. Everything here runs on the worker; windows are shown on the window's
// thread by blocking calls to it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "media/drive-detector/app/DriveEvents.h"

namespace zxp::rdd {

class MainWindow;

// What the desktop's volume manager does to a mounted volume (udisks in the program).
struct VolumeActions
{
    std::function<bool(const std::filesystem::path& mountPoint, std::string& error)> dismount;
    std::function<bool(const std::filesystem::path& mountPoint, const std::u16string& label, std::string& error)>
        format;
};

class DriveWork
{
public:
    DriveWork(DriveEvents& events, MainWindow& window, DriveInfoSource& drives, VolumeActions volumes);
    ~DriveWork();
    DriveWork(const DriveWork&) = delete;
    DriveWork& operator=(const DriveWork&) = delete;

    // Hands the handlers to the events' worker (before it starts).
    void install();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace zxp::rdd
