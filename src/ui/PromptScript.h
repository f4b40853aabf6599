#pragma once
// The prompt service's test seam. While a ScriptedPrompts object lives it answers every prompt:
// a test queues the answers for the next prompts, runs the code, and then looks at what was shown.
//
//     ScriptedPrompts prompts;
//     prompts.answer(IDYES);
//     dlg.OnCommand(1025, Notification::Clicked);
//     ASSERT_EQ(prompts.shown().size(), 1u);
//     EXPECT_EQ(prompts.shown()[0].text, "Delete the key?");
//
// A prompt without a queued answer takes its default (a message box's default button, a
// cancelled file dialog) and is marked unanswered; an answer a prompt cannot give (IDYES to an
// MB_OK box, a path to a message box) is passed on but marked invalid. allAnswered() tells both.
#include "ui/Prompts.h"

#include <deque>
#include <functional>

namespace zxp::ui {

struct PromptAnswer
{
    int button = 0;    // message boxes: the button pressed; 0 = dismissed with Escape or the close box
    QStringList paths; // file and folder dialogs: the chosen paths; empty = cancelled
};

class ScriptedPrompts : public PromptBackend
{
public:
    ScriptedPrompts();
    ~ScriptedPrompts() override;
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    // The next message box returns `id`.
    void answer(int id);
    // The next message box with a "do not show again" choice is answered with it ticked.
    void tickDontShowAgain() { m_tickNext = true; }
    // The next file or folder dialog returns these paths.
    void answerPath(const QString& path) { answerPaths({path}); }
    void answerPaths(const QStringList& paths);
    // The next prompt of any kind is cancelled (IDCANCEL, or no path).
    void answerCancel();
    // The next prompt is answered by a call that sees it while it is "on screen": a test can act
    // there as a user or another program would while the box is open.
    void answerWith(std::function<PromptAnswer(const Prompt&)> call);

    const std::vector<Prompt>& shown() const { return m_shown; }
    // Only the prompts of one kind (balloons are recorded, never answered).
    std::vector<Prompt> shown(PromptKind kind) const;
    std::size_t pending() const { return m_queue.size(); }
    // Every prompt had a valid queued answer and no answer is left over.
    bool allAnswered() const;
    void clear();

    int messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style) override;
    int messageBoxCheck(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                        bool& dontShowAgain) override;
    int messageBoxLabelled(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                           const std::map<int, QString>& labels) override;
    // The prompt's `help` presses its Help button; an answerWith call may press it while the box is up.
    int messageBoxHelp(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                       const std::function<void()>& help) override;
    int messageBoxPicture(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                          std::uint32_t picture) override;
    std::optional<QStringList> fileDialog(PromptKind kind, const FileDialogRequest& request) override;
    std::optional<QString> folderDialog(const FolderRequest& request) override;
    void balloon(const BalloonRequest& request) override;

private:
    bool m_tickNext = false;
    enum class For
    {
        Any,
        MessageBox,
        Dialog,
    };
    struct Scripted
    {
        For target;
        std::function<PromptAnswer(const Prompt&)> call;
    };
    // The next answer and what it was meant for; nullopt when none is queued.
    std::optional<std::pair<For, PromptAnswer>> next(const Prompt& p);
    // Records a file or folder prompt and answers it with paths.
    std::optional<QStringList> pathPrompt(const Prompt& p, bool severalAllowed);

    PromptBackend* m_previous;
    std::deque<Scripted> m_queue;
    std::vector<Prompt> m_shown;
};

} // namespace zxp::ui
