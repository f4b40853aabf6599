#pragma once
// The text encryption tool's start-up: only for a logged-in user whose policy allows it, one copy
// per session (a second start brings the running dialog forward and ends without a word).
#include "desktop/text-encryption/TextToolDialog.h"

namespace zxp::txtenc {

// The single-instance mutex: the front-end library waits for it after starting the tool, and the
// tray leaves the hot keys to the tool while it exists.
inline constexpr const char16_t* kInstanceMutex = hotkeys::kTextToolMutex;

class TextToolProgram
{
public:
    explicit TextToolProgram(const ToolOptions& options) : m_options(options) {}
    ~TextToolProgram();
    TextToolProgram(const TextToolProgram&) = delete;
    TextToolProgram& operator=(const TextToolProgram&) = delete;

    // The checks, then the dialog until it closes; windows must be started. The program's exit code.
    int run();

    // Runs with the dialog once it is shown (tests act there).
    std::function<void(TextToolDialog&)> onDialogShown;

private:
    ToolOptions m_options;
    win::HANDLE m_mutex = nullptr;
};

} // namespace zxp::txtenc
