/*
 * Turns numeric result codes into user-visible text and hands finished reports to a registered
 * display function. A code goes through composeErrorText, which tries the error-text library in
 * several steps and yields a short message and longer details. The display functions add caption,
 * icon and context, then pass everything to ZxpFEApi_DisplayErrorMsgsDirect, which calls the hook
 * in g_showReport. That hook is the one piece of shared state and is atomic, so it may be swapped
 * while reports are being shown. The exported functions catch exceptions so that none crosses the
 * C boundary.
 */
#include "frontend-api/ErrorText.h"

#include "clients/errortext/ZxpErr.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Strings.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/UiConstants.h"
#include "ui/resources/Format.h"

#include <algorithm>
#include <atomic>

namespace zxp::feapi {

namespace {

using ui::res::formatText;

constexpr std::uint32_t kTextCapacity = 1024;

// Null until a program installs a hook; while it is null, reports are dropped silently.
std::atomic<ErrorReportShow> g_showReport{nullptr};

// Empty result when the library reports anything but 0. Callers pass language 0 when they have no
// particular language to ask for.
std::optional<std::u16string> errorLibraryText(std::uint32_t code, std::uint32_t language)
{
    std::u16string buffer(kTextCapacity, u'\0');
    // Goes in as the buffer's capacity and is read back after the call as the text's length.
    std::uint32_t length = kTextCapacity;
    if (ZXP_FormatMessage(1, code, language, buffer.data(), &length, 0) != 0)
        return std::nullopt;
    // Cuts the zero fill off the end and never trusts a length beyond the buffer: a reported 2000
    // still gives 1023 characters.
    buffer.resize(std::min<std::size_t>(length, kTextCapacity - 1));
    return buffer;
}

// The system's text of a Windows error; the error-text library holds them for this system.
std::optional<std::u16string> systemText(std::uint32_t windowsError, std::uint32_t language)
{
    // Only the low 16 bits of the Windows error take part in the lookup; the marker bit is put
    // back because the library is asked with the combined code.
    auto text = errorLibraryText(kWindowsErrorBit | (windowsError & 0xFFFF), language);
    // An empty text counts as not found, so that composeErrorText goes on to its next source.
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

// Reads the language stored as decimal text: "1031" runs through 1, 10, 103 to 1031. Reading stops
// at the first non-digit, so text without leading digits gives 0, which the caller takes as no
// language set.
std::uint32_t installLanguage()
{
    const auto text = reg::readText(win::HKEY_LOCAL_MACHINE, reg::kClient, u"InstallLanguage");
    if (!text)
        return 0;
    std::uint32_t v = 0;
    for (char16_t c : text->substr(0, 260)) {
        if (c < u'0' || c > u'9')
            break;
        v = v * 10 + static_cast<std::uint32_t>(c - u'0');
        // Checked after each digit, so v is at most 65535 before the next multiplication and
        // cannot overflow.
        if (v > 0xFFFF)
            return 0;
    }
    return v;
}

std::optional<std::u16string> facilityDescription(std::uint32_t code)
{
    // The name is fetched because the call fills both buffers, but just the description is
    // returned.
    std::u16string name(kTextCapacity, u'\0'), description(kTextCapacity, u'\0');
    std::uint32_t nameLength = kTextCapacity, descriptionLength = kTextCapacity;
    if (ZXP_GetFacilityNameAndDesc(code, name.data(), &nameLength, description.data(), &descriptionLength) != 0)
        return std::nullopt;
    description.resize(std::min<std::size_t>(descriptionLength, kTextCapacity - 1));
    return description;
}

} // namespace

// Texts hold line breaks as a backslash followed by the letter n. The four characters a, \, n, b
// become three: a, a line feed, b. Other backslashes, including one at the very end, are copied
// unchanged.
std::u16string convertLineBreakPairs(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'n') {
            out.push_back(u'\n');
            // Skips the letter n, which the pushed line feed already stands for.
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool isErrorClass(std::uint32_t c)
{
    return isError(c);
}

// The Windows bit is tested first and gives the error icon whatever the top bits say. Otherwise
// the top two bits decide: 3 is an error, 2 a warning, 0 and 1 information.
std::uint32_t errorIcon(std::uint32_t c)
{
    if ((c & kWindowsErrorBit) != 0 || (c >> 30) == 3)
        return ui::IDI_ERROR;
    if ((c >> 30) == 2)
        return ui::IDI_WARNING;
    return ui::IDI_INFORMATION;
}

ErrorReportShow setErrorReportHook(ErrorReportShow show)
{
    return g_showReport.exchange(show);
}

// Looks for a text in falling order of preference: a Windows error in the install language, the
// same in language 0, then the whole code in language 0. The details always end with the number,
// and with the facility's description when there is one.
ErrorText composeErrorText(std::uint32_t c)
{
    const Library& lib = Library::instance();
    ErrorText out;
    std::optional<std::u16string> text;
    if (c & kWindowsErrorBit) {
        const std::uint32_t windowsError = c & ~kWindowsErrorBit;
        if (const std::uint32_t language = installLanguage(); language != 0)
            text = systemText(windowsError, language);
        if (!text)
            text = systemText(windowsError, 0);
    }
    // Also reached by a Windows error that had no system text; here the code is looked up with its
    // marker bit still in place.
    if (!text) {
        if (auto t = errorLibraryText(c, 0))
            text = convertLineBreakPairs(*t);
    }
    const auto facility = facilityDescription(c);
    if (text) {
        out.message = *text;
        out.details = *text;
        // A code with a known text is shown without the marker bit, so a Windows error appears
        // under its plain number; the unknown branch below prints the code whole.
        const std::uint32_t shown = c & ~kWindowsErrorBit;
        out.details +=
            convertLineBreakPairs(facility ? formatText(lib.string(str::ErrorWithFacility), {shown, *facility})
                                           : formatText(lib.string(str::ErrorCode), {shown}));
    } else {
        const std::u16string unknown =
            convertLineBreakPairs(facility ? formatText(lib.string(str::UnknownWithFacility), {c, *facility})
                                           : formatText(lib.string(str::Unknown), {c}));
        out.message = unknown;
        out.details += unknown;
    }
    return out;
}

std::u16string errorCaption(std::uint32_t code)
{
    const Library& lib = Library::instance();
    return lib.applicationTitle() + u" " + lib.string(isErrorClass(code) ? str::Error : str::Information);
}

void showStringError(WindowHandle owner, std::uint32_t stringId, std::uint32_t c)
{
    showStringError(owner, Library::instance().string(stringId), c);
}

// The fixed explanation is the message; the code's own text goes into the details alone, while the
// code still picks caption and icon.
void showStringError(WindowHandle owner, std::u16string_view text, std::uint32_t c)
{
    const Library& lib = Library::instance();
    const std::u16string message(text);
    const std::u16string caption = errorCaption(c);
    const std::u16string details = lib.string(str::Context) + u"\"" + message + u"\"\n\n" + composeErrorText(c).details;
    ZxpFEApi_DisplayErrorMsgsDirect(owner, caption.c_str(), message.c_str(), details.c_str(), errorIcon(c), 0);
}

// Caption and icon come from c alone; the second code merely adds a paragraph to the details. A
// leading text is put above both message and details.
std::uint32_t displayErrorMsgs(WindowHandle owner, std::uint32_t c, std::uint32_t second, const char16_t* leading)
{
    const Library& lib = Library::instance();
    const std::u16string caption = errorCaption(c);
    const ErrorText composed = composeErrorText(c);
    std::u16string message = composed.message;
    std::u16string details = composed.details;
    if (leading != nullptr) {
        message = std::u16string(leading) + u"\n\n" + composed.message;
        details = lib.string(str::Context) + leading + u"\n\n" + composed.details;
    }
    // Both 0 and 0xFFFFFFFF mean that there is no second code.
    if (second != 0 && second != 0xFFFFFFFFu)
        details += u"\n\n" + lib.string(str::AdditionalInformation) + composeErrorText(second).details;
    ZxpFEApi_DisplayErrorMsgsDirect(owner, caption.c_str(), message.c_str(), details.c_str(), errorIcon(c), 0);
    return 0;
}

} // namespace zxp::feapi

using namespace zxp::feapi;

extern "C" {

// Copies the details, not the short message, and cuts them to fit: a length of 5 gives at most
// four characters and the closing zero. The result is 0 in every case, so callers cannot tell from
// it that text was cut.
std::uint32_t ZxpFEApi_ZxpErr_FormatErrorMsg(std::uint32_t c, char16_t* buffer, std::uint32_t length)
{
    try {
        const ErrorText t = composeErrorText(c);
        // The zero test also protects length - 1 below, which would wrap round to a huge count.
        if (buffer != nullptr && length != 0) {
            const std::size_t n = std::min<std::size_t>(t.details.size(), length - 1);
            std::copy_n(t.details.begin(), n, buffer);
            buffer[n] = u'\0';
        }
    } catch (...) {
        // Out of memory: no text rather than an exception across the export.
        if (buffer != nullptr && length != 0)
            buffer[0] = u'\0';
    }
    return 0;
}

std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsgs(WindowHandle owner, std::uint32_t c, std::uint32_t second,
                                               const char16_t* leading)
{
    try {
        return displayErrorMsgs(owner, c, second, leading);
    } catch (...) {
        return 0;
    }
}

std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsg(WindowHandle owner, std::uint32_t c, const char16_t* leading)
{
    return ZxpFEApi_ZxpErr_DisplayErrorMsgs(owner, c, 0, leading);
}

// Wraps the context in the library's "error occurred" sentence before it becomes the leading text;
// a null context shows the report without one.
std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(WindowHandle owner, std::uint32_t c, std::uint32_t second,
                                                  const char16_t* context)
{
    try {
        if (context == nullptr)
            return displayErrorMsgs(owner, c, second, nullptr);
        const std::u16string leading =
            zxp::ui::res::formatText(Library::instance().string(str::ErrorOccurred), {std::u16string_view(context)});
        // The leading string is a local that outlives this call, so the pointer stays valid while
        // the report is shown.
        return displayErrorMsgs(owner, c, second, leading.c_str());
    } catch (...) {
        return 0;
    }
}

std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(WindowHandle owner, std::uint32_t c, const char16_t* context)
{
    return ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(owner, c, 0, context);
}

std::uint32_t ZxpFEApi_DisplayErrorMsgsDirect(WindowHandle owner, const char16_t* caption, const char16_t* message,
                                              const char16_t* details, std::uint32_t iconId, int startExpanded)
{
    try {
        // Loaded once into a local, so a hook removed by another thread between test and call
        // cannot lead to a call through null.
        if (const ErrorReportShow show = g_showReport.load())
            show(owner, caption, message, details, iconId, startExpanded != 0);
    } catch (...) {
    }
    return 0;
}

} // extern "C"
