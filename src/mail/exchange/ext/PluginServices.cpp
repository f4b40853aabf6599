/*
 * Turns the extension's requests for questions, notices, the viewer and file choices into calls of
 * the prompt service and the extension's own dialog. Each call converts the owner handle to a
 * widget and UTF-16 text to Qt strings, then maps the answer back to a bool, a result code or an
 * optional path. A single instance is installed by BindPluginServices and taken out by
 * UnbindPluginServices, so binding has to wait until the QApplication exists.
 */
#include "mail/exchange/ext/PluginServices.h"

#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "platform/SecureBuffer.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QApplication>

namespace zxp::exch {

namespace {

// Built on first use and kept until the process ends. Its address is what binding and unbinding
// compare against.
PluginServices& pluginServices()
{
    static PluginServices s;
    return s;
}

QString caption()
{
    return ui::qs(LoadTextW(str::Caption));
}

} // namespace

bool PluginServices::askYesNo(WindowHandle owner, std::u16string_view text)
{
    // Only IDYES counts as consent; whatever else the box returns is a no.
    return ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text), caption(),
                                         ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES;
}

void PluginServices::inform(WindowHandle owner, std::u16string_view text, bool error)
{
    (void)ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text), caption(),
                                        ui::MB_OK | (error ? ui::MB_ICONERROR : ui::MB_ICONINFORMATION));
}

void PluginServices::about(WindowHandle owner, std::u16string_view text, std::u16string_view caption)
{
    (void)ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text), ui::qs(caption),
                                        ui::MB_OK | ui::MB_ICONINFORMATION);
}

int PluginServices::showViewer(WindowHandle owner, std::u16string_view text)
{
    // The dialog works on a private copy, which is wiped once it returns. The length is in bytes:
    // 10 characters make 20. The caller's own text isn't touched and remains the caller's to wipe.
    std::u16string copy(text);
    const int result = ShowExtensionDialog(owner, kShowViewer, copy);
    secureWipe(copy.data(), copy.size() * sizeof(char16_t));
    return result;
}

std::optional<std::filesystem::path> PluginServices::chooseSaveFile(WindowHandle owner, std::u16string_view title,
                                                                    std::u16string_view filter,
                                                                    const std::filesystem::path& proposal,
                                                                    const std::string& defaultExtension)
{
    ui::FileDialogRequest request;
    request.owner = ui::widgetFromHandle(owner);
    request.title = ui::qs(title);
    // Name and folder go in separately: "/home/a/x.txt" gives "x.txt" and "/home/a". A bare name
    // leaves the folder unset.
    request.fileName = QString::fromStdString(proposal.filename().string());
    if (proposal.has_parent_path())
        request.folder = QString::fromStdString(proposal.parent_path().string());
    // "Description|pattern|" pairs, as the save dialogs of the extension give them.
    const QStringList parts = ui::qs(filter).split(u'|', Qt::SkipEmptyParts);
    // "Text|*.txt|All|*|" splits into four parts and gives two filters; a last description without
    // a pattern is dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        request.filters.push_back({parts[i], parts[i + 1]});
    request.defaultExtension = QString::fromStdString(defaultExtension);
    request.flags = ui::OFN_OVERWRITEPROMPT | ui::OFN_PATHMUSTEXIST;
    const auto chosen = ui::PromptService::saveFile(request);
    if (!chosen)
        return std::nullopt;
    return std::filesystem::path(chosen->toStdString());
}

std::optional<std::filesystem::path> PluginServices::chooseFolder(WindowHandle owner, std::u16string_view title)
{
    ui::FolderRequest request;
    request.owner = ui::widgetFromHandle(owner);
    request.title = ui::qs(title);
    const auto chosen = ui::PromptService::browseForFolder(request);
    if (!chosen)
        return std::nullopt;
    return std::filesystem::path(chosen->toStdString());
}

void BindPluginServices()
{
    // The cast yields null both without an application object and with one that has no widgets, so
    // in either case no message box service is bound.
    if (boundServices() == nullptr && qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
        setServices(&pluginServices());
}

void UnbindPluginServices()
{
    // Comparing addresses leaves a binding made by someone else in place, and makes a second call
    // do nothing.
    if (boundServices() == &pluginServices())
        setServices(nullptr);
}

} // namespace zxp::exch
