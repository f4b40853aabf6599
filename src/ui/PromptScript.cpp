/*
 * Stands in for the real prompts by installing itself as the backend of PromptService and putting
 * the previous one back when destroyed. Queued answers are taken from the front, one for each
 * message box, file dialog or folder dialog, while every prompt is appended to a list the test can
 * read. A prompt is recorded before its answer is fetched, because the answering call may look at
 * the list or raise further prompts. Those nested prompts shape much of the code: records are
 * found again by index, not by reference or as the last entry.
 */
#include "ui/PromptScript.h"

#include <algorithm>
#include <utility>

namespace zxp::ui {

// setBackend only stores the pointer, so it can be given this object while it is still being
// built.
ScriptedPrompts::ScriptedPrompts() : m_previous(PromptService::setBackend(this)) {}

ScriptedPrompts::~ScriptedPrompts()
{
    // Puts back what was installed before, so nested objects of this class must be destroyed in
    // the reverse order of their creation.
    PromptService::setBackend(m_previous);
}

void ScriptedPrompts::answer(int id)
{
    m_queue.push_back({For::MessageBox, [id](const Prompt&) { return PromptAnswer{id, {}}; }});
}

void ScriptedPrompts::answerPaths(const QStringList& paths)
{
    m_queue.push_back({For::Dialog, [paths](const Prompt&) { return PromptAnswer{0, paths}; }});
}

void ScriptedPrompts::answerCancel()
{
    // An empty answer reads as a cancel both ways: button 0 for a message box, no paths for a
    // dialog.
    m_queue.push_back({For::Any, [](const Prompt&) { return PromptAnswer{}; }});
}

void ScriptedPrompts::answerWith(std::function<PromptAnswer(const Prompt&)> call)
{
    m_queue.push_back({For::Any, std::move(call)});
}

std::vector<Prompt> ScriptedPrompts::shown(PromptKind kind) const
{
    std::vector<Prompt> out;
    std::copy_if(m_shown.begin(), m_shown.end(), std::back_inserter(out),
                 [kind](const Prompt& p) { return p.kind == kind; });
    return out;
}

bool ScriptedPrompts::allAnswered() const
{
    return m_queue.empty() &&
           std::all_of(m_shown.begin(), m_shown.end(), [](const Prompt& p) { return p.answered && p.answerValid; });
}

void ScriptedPrompts::clear()
{
    m_queue.clear();
    m_shown.clear();
}

std::optional<std::pair<ScriptedPrompts::For, PromptAnswer>> ScriptedPrompts::next(const Prompt& p)
{
    if (m_queue.empty())
        return std::nullopt;
    // Taken off the queue before the call runs; otherwise a prompt raised inside the call would be
    // given this same answer again.
    Scripted s = std::move(m_queue.front());
    m_queue.pop_front();
    // The call may show further prompts itself; they are answered from what is queued after it.
    PromptAnswer a = s.call(p);
    return std::make_pair(s.target, std::move(a));
}

int ScriptedPrompts::messageBoxCheck(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                     bool& dontShowAgain)
{
    // The tick is used up before the box is answered, so a prompt raised during the answer does
    // not get it too.
    dontShowAgain = std::exchange(m_tickNext, false);
    // The index this box is about to get. Prompts nested in the answer are appended behind it, so
    // the last record may belong to another box; an answering call must leave the existing records
    // in place.
    const std::size_t index = m_shown.size();
    const int answer = messageBox(owner, text, caption, style);
    m_shown[index].checkBox = true;
    return answer;
}

int ScriptedPrompts::messageBoxLabelled(QWidget* owner, const QString& text, const QString& caption,
                                        std::uint32_t style, const std::map<int, QString>& labels)
{
    const std::size_t index = m_shown.size();
    const int answer = messageBox(owner, text, caption, style);
    m_shown[index].buttonLabels = labels;
    return answer;
}

int ScriptedPrompts::messageBoxPicture(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                       std::uint32_t picture)
{
    const std::size_t index = m_shown.size();
    const int answer = messageBox(owner, text, caption, style);
    m_shown[index].picture = picture;
    return answer;
}

int ScriptedPrompts::messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style)
{
    return messageBoxHelp(owner, text, caption, style, {});
}

int ScriptedPrompts::messageBoxHelp(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                    const std::function<void()>& help)
{
    Prompt p;
    p.kind = PromptKind::MessageBox;
    p.owner = owner;
    p.caption = caption;
    p.text = text;
    p.style = style;
    p.help = help;
    std::size_t index = m_shown.size();
    m_shown.push_back(p);
    // The call is handed the local prompt and not the record, so its reference stays good when
    // nested prompts make the vector reallocate.
    auto a = next(p);
    Prompt& rec = m_shown[index]; // taken after the answer: nested prompts may have grown the list
    // A style with an unknown button set has no default, and IDOK takes its place.
    const int fallback = messageBoxDefault(style) != 0 ? messageBoxDefault(style) : IDOK;
    if (!a) {
        rec.answered = false;
        rec.result = fallback;
    } else if (a->first == For::Dialog) {
        rec.answerValid = false;
        rec.result = fallback;
    } else if (a->second.button == 0) {
        // MB_OKCANCEL gives IDCANCEL and MB_OK gives IDOK, but MB_YESNO has no Escape answer, so
        // dismissing it is marked invalid and returns the default button.
        int escape = messageBoxEscape(style);
        rec.answerValid = escape != 0;
        rec.result = escape != 0 ? escape : fallback;
    } else {
        auto buttons = messageBoxButtons(style);
        // The button is returned even when the box does not have it; only the mark tells the test.
        rec.answerValid = std::find(buttons.begin(), buttons.end(), a->second.button) != buttons.end();
        rec.result = a->second.button;
    }
    return rec.result;
}

std::optional<QStringList> ScriptedPrompts::pathPrompt(const Prompt& p, bool severalAllowed)
{
    std::size_t index = m_shown.size();
    m_shown.push_back(p);
    auto a = next(p);
    Prompt& rec = m_shown[index];
    if (!a) {
        rec.answered = false;
        return std::nullopt;
    }
    const QStringList& paths = a->second.paths;
    // Two paths queued for a dialog that takes one are marked invalid, and the first path is still
    // returned. No path at all is a valid cancel.
    rec.answerValid = a->first != For::MessageBox && (paths.size() <= 1 || severalAllowed);
    if (a->first == For::MessageBox || paths.isEmpty())
        return std::nullopt;
    rec.paths = severalAllowed ? paths : paths.mid(0, 1);
    return rec.paths;
}

std::optional<QStringList> ScriptedPrompts::fileDialog(PromptKind kind, const FileDialogRequest& request)
{
    Prompt p;
    p.kind = kind;
    p.owner = request.owner;
    p.caption = request.title;
    p.text = request.fileName;
    p.style = request.flags;
    // Several paths need both the open dialog and the flag; a save dialog takes one whatever its
    // flags say.
    return pathPrompt(p, kind == PromptKind::OpenFile && (request.flags & OFN_ALLOWMULTISELECT));
}

std::optional<QString> ScriptedPrompts::folderDialog(const FolderRequest& request)
{
    Prompt p;
    p.kind = PromptKind::Folder;
    p.owner = request.owner;
    p.caption = request.title;
    p.text = request.folder;
    auto paths = pathPrompt(p, false);
    if (!paths)
        return std::nullopt;
    // pathPrompt gives either nullopt or at least one path, so there is a first element.
    return paths->front();
}

void ScriptedPrompts::balloon(const BalloonRequest& request)
{
    Prompt p;
    p.kind = PromptKind::Balloon;
    p.owner = request.anchor;
    p.caption = request.title;
    p.text = request.text;
    p.style = request.icon;
    // Recorded without touching the queue, so a balloon never uses up an answer meant for a later
    // prompt.
    m_shown.push_back(p);
}

} // namespace zxp::ui
