#pragma once
// The archive window's commands and when each is enabled, as a function of the window's state alone,
// so the window, the batch verbs and the tests share one answer.
#include <cstdint>

namespace zxp::archive::ops {

namespace command {
inline constexpr std::uint32_t New = 57600, Open = 57601, Close = 57602, AddFile = 34003, DeleteFile = 34017,
                               DeleteFiles = 34008, DeleteTransfer = 32797, ExtractFiles = 32778, Extract = 34006,
                               ExtractAndDelete = 34004, RenameFile = 32812, Properties = 34005, Refresh = 32782,
                               FullRefresh = 32791, AddKeyRequest = 34011, AnswerRequestFile = 32776,
                               ProcessTransfer = 32784, SendToKeyFile = 32779, ApplyTransfer = 32796, ApplyAll = 32794,
                               DeleteAll = 32795, EmptyArchive = 32788, Compact = 32813, UpFolder = 32774,
                               FindFiles = 32775, ChangeView = 34012, Options = 34015, SmallIcons = 59408,
                               LargeIcons = 59409, List = 59410, Details = 59411, Arrange = 59412, ArrangeNone = 59413;
} // namespace command

enum class ViewMode : std::uint8_t
{
    SmallIcons = 0,
    LargeIcons = 1,
    List = 2,
    Details = 3,
};

struct WindowState
{
    bool open = false;
    bool readOnly = false;
    bool transfersView = false; // the key-transfers node is selected instead of a folder
    bool rowSelected = false;
    ViewMode viewMode = ViewMode::Details;
};

struct CommandState
{
    bool enabled = true;
    bool radio = false; // the view-mode commands mark the current mode
};

CommandState commandState(std::uint32_t command, const WindowState& state);

} // namespace zxp::archive::ops
