#pragma once
// Result codes into the texts users see.
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::feapi {

struct ErrorText
{
    std::u16string message;
    std::u16string details;
};

ErrorText composeErrorText(std::uint32_t code);

// The caption word (string 2 "Error" or 3 "Information") and the system icon of a code.
bool isErrorClass(std::uint32_t code);
std::uint32_t errorIcon(std::uint32_t code);
// The title of a report about a code: the application's title, a space, and that word.
std::u16string errorCaption(std::uint32_t code);

// The report of a known situation with a fixed explanation (a library string, or a text of the
// same module's other tables): the explanation, and in the details a "Context:" line quoting it
// over the code's own text.
void showStringError(WindowHandle owner, std::uint32_t stringId, std::uint32_t code);
void showStringError(WindowHandle owner, std::u16string_view text, std::uint32_t code);

// The window that shows a report. The core knows no window system: the dialogs register the error
// report here, and a program that links only the core shows nothing (the caller still has the code).
using ErrorReportShow = void (*)(WindowHandle owner, const char16_t* caption, const char16_t* message,
                                 const char16_t* details, std::uint32_t icon, bool startExpanded);
// Installs `show` (null: reports are dropped) and returns the one before.
ErrorReportShow setErrorReportHook(ErrorReportShow show);

// Turns two-character "\n" pairs into line feeds.
std::u16string convertLineBreakPairs(std::u16string_view text);

} // namespace zxp::feapi
