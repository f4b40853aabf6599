#pragma once
// What the add-in asks of its surroundings: the key-file's policy, message boxes, error reports, the
// "Formatted Text" question, the options sheet and the service's note of the host version. The
// add-in's library binds the desktop forms; tests script them. In a process without a window
// system (the command line), messages go to standard error and the questions take their safe
// headless answer, so nothing waits for a click nobody can give.
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zxp::mail::addin {

struct WarningSettings;
struct MessageInfoView;

class AddinServices
{
public:
    virtual ~AddinServices() = default;

    // The logged-in key-file's absolute policy flags; 0 when no key-file is logged in.
    virtual std::uint32_t policyFlags();
    // A message box (MB_* style); the button pressed.
    virtual int messageBox(WindowHandle owner, const std::u16string& text, const std::u16string& caption,
                           std::uint32_t style);
    // The front end's error report of `status` after `text`.
    virtual void errorReport(WindowHandle owner, std::uint32_t status, const std::u16string& text);
    // The "Formatted Text" question: IDYES (6) or IDNO (7); FormatWarning becomes 0 when "Always allow
    // this" was ticked, else 1. Headless: Yes, the switch unchanged (the message already asked for
    // encryption and plain text is the only form it can go in).
    virtual int formattedTextQuestion(WindowHandle owner, WarningSettings& warnings);
    // The folder chooser of the prompt service; nullopt when none was chosen. Headless, the folder the
    // command line named (kCommandLineFolderVariable).
    virtual std::optional<std::filesystem::path> browseForFolder(WindowHandle owner, const std::u16string& title);
    // Message Info's dialog 215 (modal): 256 when the user pressed Request, else 0. Headless, the view
    // is written to standard output and Request is pressed when the command line asked for it
    // (kCommandLineRequestVariable) and the dialog would offer it.
    virtual int showMessageInfo(WindowHandle owner, const MessageInfoView& view);
    // The options sheet over `owner` (modal).
    virtual void showOptions(WindowHandle owner);
    virtual bool isEnterpriseClient();
    virtual void reportOutlookVersion(std::uint32_t major);
};

AddinServices& services();
// Binds `s` (null: the defaults again); the caller keeps it alive while bound.
void setServices(AddinServices* s);

class ScopedServices
{
public:
    explicit ScopedServices(AddinServices& s) { setServices(&s); }
    ~ScopedServices() { setServices(nullptr); }
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;
};

// True when this process shows windows (a QApplication runs).
bool hasDesktop();

} // namespace zxp::mail::addin
