/*
 * Turns engine and file failures into the text of an error report, and passes the progress of an
 * add on to a window. Both report overloads build the same paragraphs, parted by blank lines: the
 * context sentence, the numeric code, the cause in words and, on request, the file. The progress
 * callback keeps the name, source and byte counts of the current file; init clears the counts, so
 * the total has to be set after it and before the first step.
 */
#include "archive/engine/Reports.h"

#include <cerrno>
#include <cstring>

namespace zxp::archive {

namespace {

std::string contextText(ErrorContext context)
{
    // Without a default label, Other and any value outside the enum both reach the general
    // sentence below.
    switch (context) {
    case ErrorContext::Adding:
        return "An error occurred whilst adding files to the archive";
    case ErrorContext::Extracting:
        return "One or more files could not be extracted due to the following error";
    case ErrorContext::Deleting:
        return "The following error has prevented files being deleted from the archive";
    case ErrorContext::Opening:
        return "The archive was unable to be opened as an error occurred";
    case ErrorContext::Other:
        break;
    }
    return "An operational error occurred, details are below";
}

std::string systemMessage(int error)
{
    char buffer[256];
    // The GNU form answers a pointer to the text, which may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    std::string message = text != nullptr ? text : "";
    // A line end left here would add to the blank lines the report puts between its paragraphs.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

std::string errorCode(unsigned code)
{
    return "Error Code : " + std::to_string(code);
}

} // namespace

std::string zipErrorText(int cause)
{
    // A name before :: is looked up without regard to variables, so cause::Generic still finds its
    // scope although the parameter has the same name.
    switch (cause) {
    case 0:
        return {};
    case cause::Generic:
        return "Unknown error";
    case cause::BadZip:
        return "Archive it not recognized as valid.";
    case cause::BadCrc:
        return "Internal checksum does not match. Archive may be corrupt.";
    case cause::TooLongName:
        return "The filename is too long to be archived.";
    case 113:
        return "The file could not be removed : " + std::to_string(errno);
    case 114:
        return "The file could not be renamed : " + std::to_string(errno);
    case 115:
        return "The platform specified for this archive is not valid.";
    case cause::NotZx:
        return "Archive was not saved correctly and is corrupt";
    case cause::TooBig:
        return "The file would make the archive exceed its maximum size.";
    default:
        break;
    }
    // Eight consecutive causes share one text. The switch runs first, so a cause listed there
    // keeps its own.
    if (cause >= cause::ZlibBase && cause <= cause::ZlibBase + 7)
        return "An internal compression error occurred";
    return "An error occurred";
}

std::optional<std::string> operationalErrorText(const ZipException& failure, bool showFile, ErrorContext context)
{
    // Returning here also means zipErrorText below never gives an empty paragraph.
    if (failure.cause() == 0)
        return std::nullopt;
    std::string text = contextText(context) + "\n\n" + errorCode(static_cast<unsigned>(failure.cause())) + "\n\n" +
                       zipErrorText(failure.cause());
    if (showFile && !failure.file().empty())
        text += "\n\nFile : " + failure.file();
    return text;
}

std::optional<std::string> operationalErrorText(const FileException& failure, bool showFile, ErrorContext context)
{
    std::string text = contextText(context) + "\n\n" + errorCode(static_cast<unsigned>(failure.error()));
    // Error 0 carries no system message, so the system is not asked for one.
    const std::string message = failure.error() != 0 ? systemMessage(failure.error()) : std::string();
    const bool file = showFile && !failure.file().empty();
    // The message's place is kept even when it is empty but a file follows, so code 0 with a file
    // leaves a wider gap before "File". With neither, the report ends at the code.
    if (!message.empty() || file)
        text += "\n\n" + message;
    if (file)
        text += "\n\nFile : " + failure.file();
    return text;
}

void AddProgressCallback::init(const std::string& nameInArchive, const std::filesystem::path& source)
{
    // The window hears of the new file before the fields change, so during this call the accessors
    // still answer for the previous one.
    m_window.nextFile(nameInArchive);
    m_name = nameInArchive;
    m_source = source;
    m_total = m_done = 0;
}

bool AddProgressCallback::step(std::int64_t bytes)
{
    // A step of -1 carries no byte count: it leaves the sum alone but still moves the window.
    if (bytes != -1)
        m_done += static_cast<std::uint64_t>(bytes);
    // Sent on every step, not just the first, so the window itself must see to setting up its bar
    // once per file.
    m_window.beginFileBytes(m_total);
    m_window.stepBytes();
    return true;
}

} // namespace zxp::archive
