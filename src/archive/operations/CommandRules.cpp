/*
 * Decides from the window's state alone whether a command is enabled and, for the view-mode
 * commands, whether it carries the radio mark. One switch groups the command numbers that share a
 * condition, and nothing is kept between calls.
 */
#include "archive/operations/CommandRules.h"

namespace zxp::archive::ops {

CommandState commandState(std::uint32_t c, const WindowState& s)
{
    namespace k = command;
    const bool writable = s.open && !s.readOnly;
    const bool files = !s.transfersView;
    switch (c) {
    case 34001:
    case 34002:
    case 32789:
    case 32790:
        return {false};
    case k::UpFolder:
    case k::FindFiles:
    case k::Close:
    case k::Refresh:
    case k::FullRefresh:
    case 57642:
    case 34007:
    case 34009:
        return {s.open};
    case k::Compact:
    case k::RenameFile:
    case k::DeleteFiles:
    case k::DeleteFile:
    case k::EmptyArchive:
        return {writable};
    case k::ExtractFiles:
    case k::Properties:
    case k::Extract:
        return {s.open && files};
    case k::ExtractAndDelete:
        return {writable && files};
    case k::AddFile:
    case k::AddKeyRequest:
    case k::AnswerRequestFile:
        // With no archive open these create one first.
        return {!(s.open && s.readOnly)};
    case k::ProcessTransfer:
        return {s.open && s.transfersView && s.rowSelected};
    case k::DeleteTransfer:
        return {writable && s.rowSelected};
    case k::ApplyTransfer:
        return {s.rowSelected && s.open};
    case k::ChangeView:
        return {files};
    case k::SmallIcons:
    case k::LargeIcons:
    case k::List:
    case k::Details:
        // The ViewMode values follow the order of the command numbers: Details gives 59411 - 59408
        // = 3, which is ViewMode::Details. Reordering either list would move the mark.
        return {true, static_cast<std::uint32_t>(s.viewMode) == c - k::SmallIcons};
    case k::Arrange:
        return {s.viewMode == ViewMode::SmallIcons || s.viewMode == ViewMode::LargeIcons};
    // A number without a case is enabled even with no archive open, New and Open among them.
    default:
        return {true};
    }
}

} // namespace zxp::archive::ops
