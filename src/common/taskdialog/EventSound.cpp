#include "common/taskdialog/EventSound.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>

namespace zxp::taskdialog {

namespace {

// The library is loaded at run time so that the suite neither builds nor installs against it: a
// machine without it (servers, containers) simply has no dialog sounds.
struct Canberra
{
    using Create = int (*)(void**);
    using Change = int (*)(void*, ...);
    using Play = int (*)(void*, std::uint32_t, ...);

    void* context = nullptr;
    Play play = nullptr;
};

Canberra* canberra()
{
    static std::once_flag once;
    static Canberra loaded;
    static bool ready = false;
    std::call_once(once, [] {
        void* lib = ::dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return;
        auto create = reinterpret_cast<Canberra::Create>(::dlsym(lib, "ca_context_create"));
        auto change = reinterpret_cast<Canberra::Change>(::dlsym(lib, "ca_context_change_props"));
        auto play = reinterpret_cast<Canberra::Play>(::dlsym(lib, "ca_context_play"));
        if (create == nullptr || change == nullptr || play == nullptr || create(&loaded.context) != 0) {
            ::dlclose(lib);
            return;
        }
        // The context lives as long as the process: sounds still playing must not lose it.
        (void)change(loaded.context, "application.name", "Zentrox+", static_cast<const char*>(nullptr));
        loaded.play = play;
        ready = true;
    });
    return ready ? &loaded : nullptr;
}

} // namespace

const char* eventSoundId(EventSound sound)
{
    switch (sound) {
    case EventSound::Error:
        return "dialog-error";
    case EventSound::Warning:
        return "dialog-warning";
    case EventSound::Information:
        return "dialog-information";
    }
    return "";
}

std::optional<EventSound> mainIconSound(const TASKDIALOGCONFIG& config)
{
    if ((config.dwFlags & TDF_USE_HICON_MAIN) != 0 || !IS_INTRESOURCE(config.pszMainIcon))
        return std::nullopt;
    switch (resourceId(config.pszMainIcon)) {
    case TD_ERROR_ICON:
        return EventSound::Error;
    case TD_WARNING_ICON:
        return EventSound::Warning;
    case TD_INFORMATION_ICON:
        return EventSound::Information;
    default:
        return std::nullopt;
    }
}

bool playDesktopEventSound(EventSound sound)
{
    Canberra* ca = canberra();
    if (ca == nullptr)
        return false;
    // One play call at a time: the library's context is not meant for concurrent callers.
    static std::mutex serial;
    const std::lock_guard lock(serial);
    return ca->play(ca->context, 0, "event.id", eventSoundId(sound), "event.description", "Task dialog",
                    static_cast<const char*>(nullptr)) == 0;
}

} // namespace zxp::taskdialog
