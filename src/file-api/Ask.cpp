/*
 * Puts message boxes and save dialogs to the user through ui::PromptService, on the GUI thread.
 * Both functions test haveUserInterface() first and settle the question themselves when there is
 * none. Otherwise a lambda run by runOnGuiThread shows the prompt and hands the result back
 * through a captured local.
 */
#include "file-api/Ask.h"

#include "file-api/GuiThread.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QApplication>

#include <algorithm>

namespace zxp::maf {

namespace {

// "Name|*.a;*.b|Other|*.*||" as (description, patterns) pairs.
std::vector<ui::FileFilter> parseFilter(std::u16string_view filter)
{
    std::vector<ui::FileFilter> out;
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    // Letting i reach filter.size() closes the last piece, which has no bar after it.
    for (std::size_t i = 0; i <= filter.size(); ++i) {
        if (i == filter.size() || filter[i] == u'|') {
            parts.push_back(filter.substr(start, i - start));
            start = i + 1;
        }
    }
    // "A|*.a||" splits into "A", "*.a", "" and "": one pair, then the empty description ends the
    // list. A description without a pattern is dropped.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty())
            break;
        out.push_back({ui::qs(parts[i]), ui::qs(parts[i + 1])});
    }
    return out;
}

} // namespace

int ask(WindowHandle owner, std::u16string_view text, std::u16string_view caption, std::uint32_t style)
{
    if (!haveUserInterface()) {
        const auto buttons = ui::messageBoxButtons(style);
        // Cancel wins over No where a box has both; a box with neither falls to its default.
        for (int id : {ui::IDCANCEL, ui::IDNO})
            if (std::find(buttons.begin(), buttons.end(), id) != buttons.end())
                return id;
        return ui::messageBoxDefault(style);
    }
    int answer = ui::messageBoxDefault(style);
    // The lambda writes to this frame's locals, so it must have finished when runOnGuiThread
    // returns.
    runOnGuiThread([&] {
        answer = ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text), ui::qs(caption), style);
    });
    return answer;
}

std::optional<std::u16string> askSaveAs(const SaveAs& request)
{
    if (!haveUserInterface())
        return std::nullopt;
    ui::FileDialogRequest r;
    r.owner = ui::widgetFromHandle(request.owner);
    r.title = ui::qs(request.title);
    r.folder = ui::qs(request.folder);
    r.fileName = ui::qs(request.fileName);
    r.filters = parseFilter(request.filter);
    r.defaultExtension = ui::qs(request.defaultExtension);
    r.flags = ui::OFN_OVERWRITEPROMPT | ui::OFN_PATHMUSTEXIST;
    std::optional<QString> chosen;
    runOnGuiThread([&] { chosen = ui::PromptService::saveFile(r); });
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    return std::u16string(ui::u16(*chosen));
}

} // namespace zxp::maf
