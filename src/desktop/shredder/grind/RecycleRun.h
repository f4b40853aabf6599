#pragma once
// Shredding the user's trash: a small progress window (101) with an animated icon and Cancel, a
// question before anything is touched, every item of every trash folder of the user shredded,
// the emptied folders removed, and the trash's records tidied when nothing is left.
#include "desktop/shredder/ShredWorker.h"
#include "ui/Dialog.h"

#include <vector>

namespace zxp::shredder {

inline constexpr int kRecycleDialogId = 101;
inline constexpr int kRecycleOverall = 1000;
inline constexpr int kRecyclePath = 1001;
inline constexpr int kRecycleFile = 1002;
inline constexpr int kRecycleIcon = 1003;
inline constexpr int kRecycleTimer = 1;
inline constexpr int kRecycleFrameMs = 200;

class RecycleProgressDialog : public ui::Dialog
{
public:
    explicit RecycleProgressDialog(QWidget* owner = nullptr);

    bool cancelled() const { return m_cancelled; }
    void clearCancel() { m_cancelled = false; }
    int frame() const { return m_frame; }

    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCancel() override { m_cancelled = true; }

private:
    std::vector<QImage> m_frames;
    int m_frame = 0;
    bool m_cancelled = false;
};

enum class RecycleResult
{
    Completed = 0,
    EndedEarly = 1, // declined, or no trash of the user's could be named
    Cancelled = 2,
};

// Runs the whole trash shredding with these trash folders (userTrashFolders in the program).
RecycleResult ShredRecycleBin(const std::vector<fs::path>& trashFolders, int method, ShredBackend& backend);

} // namespace zxp::shredder
