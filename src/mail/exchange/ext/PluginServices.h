#pragma once
// The services the extension uses inside a mail host with a desktop: its questions and notices as
// message boxes of the prompt service under the extension's caption, the viewer as its own dialog,
// file and folder choices through the prompt service. The front end's calls stay the defaults.
#include "mail/exchange/core/ExchServices.h"

namespace zxp::exch {

class PluginServices final : public ExtensionServices
{
public:
    bool askYesNo(WindowHandle owner, std::u16string_view text) override;
    void inform(WindowHandle owner, std::u16string_view text, bool error) override;
    void about(WindowHandle owner, std::u16string_view text, std::u16string_view caption) override;
    int showViewer(WindowHandle owner, std::u16string_view text) override;
    std::optional<std::filesystem::path> chooseSaveFile(WindowHandle owner, std::u16string_view title,
                                                        std::u16string_view filter,
                                                        const std::filesystem::path& proposal,
                                                        const std::string& defaultExtension) override;
    std::optional<std::filesystem::path> chooseFolder(WindowHandle owner, std::u16string_view title) override;
};

// Binds the plug-in's services when the host has a desktop and nothing else is bound (a test's
// scripted services stay); UnbindPluginServices undoes only that binding.
void BindPluginServices();
void UnbindPluginServices();

} // namespace zxp::exch
