#pragma once
// The questions this library asks, through the prompt service (which tests answer from a script).
// A process without a user interface has nobody to ask: a question there takes the answer that
// leaves everything as it was (Cancel, else No), and a file dialog counts as cancelled.
#include "ui/Prompts.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::maf {

int ask(WindowHandle owner, std::u16string_view text, std::u16string_view caption, std::uint32_t style);

struct SaveAs
{
    WindowHandle owner = nullptr;
    std::u16string title;
    std::u16string folder;
    std::u16string fileName;
    std::u16string defaultExtension; // without the dot
    std::u16string filter;           // "Name|*.a|Other|*.*||"
};
// The chosen path, nullopt when cancelled.
std::optional<std::u16string> askSaveAs(const SaveAs& request);

} // namespace zxp::maf
