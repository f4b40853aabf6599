#pragma once
// The administrator password record: an HTML page made from the program's template with the
// password, its phonetics and where and when it was made, saved only where the machine cannot take
// it with it (a removable medium or a network share) and never over an existing file.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"
#include "platform/file/FolderMedium.h"

namespace zxp::sde {

// The page the program carries (UTF-8) with its five placeholders.
extern const std::string_view kAdminPasswordTemplate;

struct RecordFields
{
    std::string date;          // the locale's date and time, UTF-8
    std::string workstationId; // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
    std::string pcName;        // the host name
};

// The template with "$DATE$", "$WORKSTATIONID$", "$PCNAME$", "$PASSWORD$" and "$PHONETICS$"
// replaced wherever they occur, each value HTML-escaped (a host name cannot inject markup); a
// leading byte-order mark is kept. False for an empty template.
bool buildAdminPasswordHtml(std::string_view templ, const RecordFields& fields, std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> phonetics, SecureBuffer& record);

// "$DATE$": the locale's date and time now ("%c").
std::string recordDateNow();

enum class SaveOutcome
{
    Saved,
    NotRemovable, // not a removable medium or a network share: string 177
    Exists,       // the file is there already: string 197
    NotBuilt,     // the record could not be made: string 170
    CannotOpen,   // the file could not be created or written: string 172 with the error
};

using MediumOf = std::function<platform::FolderMedium(const std::filesystem::path& folder)>;

// Whether the chosen file may be written (the save dialog keeps asking while it may not).
SaveOutcome checkSaveLocation(const std::filesystem::path& file, const MediumOf& mediumOf = platform::folderMedium);

// Writes the record to a new file (0600, never through a link, never over a file); a failure leaves
// no file behind and gives the error in `error`.
SaveOutcome writeRecordFile(const std::filesystem::path& file, std::span<const std::uint8_t> record, int& error);

} // namespace zxp::sde
