#pragma once
// Loading the extensions (host version 11) and running their message events. Extensions are listed
// under HKCU Software\Microsoft\Exchange\Client\Extensions as "4.0;<library>;1"; a library is opened
// under the same rule as add-ins (see PluginHost.h).
#include "mail/host/exchext/ExchangeExtension.h"

#include <QEvent>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zxp::mail::exchext {

struct ExtensionEntry
{
    std::string name;
    std::filesystem::path library;
};

// The callback of one context over the session and its message (none outside compose and read
// contexts); AddRef'd once for the caller. Its IOutlookExtCallback gives the message's item unless
// `offerItem` is false (a host that keeps its object model to itself).
IExchExtCallback* makeCallback(mapi::MapiSession* session, mapi::MapiMessage* message, bool offerItem = true);

// Sends a window one of its commands the way a menu click would, once the current command has
// returned (the command message an extension posts to its window). The window routes it as any
// other command: the extensions' DoCommand first.
void postWindowCommand(om::HostWindow window, std::uint32_t commandId);
// The event that carries it to the window. Its type is a fixed number, not one registered at run
// time: an extension's library holds its own copy of this code, and a number registered there
// would not be the one the window looks for (Qt hands registered numbers out from QEvent::MaxUser
// downwards, so this one stays clear of them).
class WindowCommandEvent final : public QEvent
{
public:
    explicit WindowCommandEvent(std::uint32_t commandId) : QEvent(eventType()), m_command(commandId) {}
    std::uint32_t commandId() const { return m_command; }
    static constexpr QEvent::Type eventType() { return static_cast<QEvent::Type>(QEvent::User + 0x411); }

private:
    std::uint32_t m_command;
};

// The entries whose value has the form "4.0;<absolute path>;..." (others are named in problems).
std::vector<ExtensionEntry> listExtensions(std::vector<std::string>& problems);

// What a window tells the extensions' callback about itself; the headless send path has none.
struct ContextSite
{
    virtual ~ContextSite() = default;
    virtual om::HostWindow window() = 0;
    virtual MenuModel* menu() = 0;
    virtual ToolbarModel* toolbar(std::uint32_t toolbarId) = 0;
    // The main window's selected entry ids in list order (empty elsewhere).
    virtual std::vector<std::vector<std::uint8_t>> selection() = 0;
    // Body editors of a context without a window (none for a window: its widget holds them).
    virtual EditorHost* editorHost() { return nullptr; }
};

class ExtensionContext;

class ExtensionHost
{
public:
    explicit ExtensionHost(mapi::MapiSession* session);
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    // Opens every listed library (without installing anything yet); the number opened.
    std::size_t loadExtensions();
    // The send path of a compose context over `message`: ExchEntryPoint and Install for context 6,
    // then OnSubmit, OnWrite, OnWriteComplete of every extension that stays. False when one stopped
    // the send (E_ABORT or another failure); OnSubmitComplete comes through submitComplete().
    bool runSubmit(mapi::MapiMessage* message);
    // OnSubmitComplete to the extensions of the last runSubmit, with EEME_FAILED when the
    // transport failed.
    void submitComplete(bool failed);
    const std::vector<std::string>& problems() const { return m_problems; }
    // Opens a window's context over every loaded library (see ExtensionContext).
    std::unique_ptr<ExtensionContext> openContext(std::uint32_t context, ContextSite* site, mapi::MapiMessage* message,
                                                  std::uint32_t flags = 0);
    mapi::MapiSession* session() const { return m_session; }

private:
    friend class ExtensionContext;
    struct Library
    {
        std::string name;
        void* handle = nullptr;
        ExchEntryPointFn entry = nullptr;
    };
    struct Installed
    {
        IExchExt* root = nullptr;
        IExchExtMessageEvents* events = nullptr;
        IExchExtCallback* callback = nullptr;
    };
    void releaseInstalled();

    mapi::MapiSession* m_session; // AddRef'd
    std::vector<Library> m_libraries;
    std::vector<Installed> m_installed;
    std::vector<std::string> m_problems;
};

// One window's context: every extension whose root installed itself there (ExchEntryPoint, then
// Install with the context), with the interfaces it answers. The window drives its menus, toolbar,
// commands, selection, attachment and message events through it; the context releases the roots
// when it goes.
class ExtensionContext
{
public:
    ~ExtensionContext();
    ExtensionContext(const ExtensionContext&) = delete;
    ExtensionContext& operator=(const ExtensionContext&) = delete;

    std::uint32_t context() const { return m_context; }
    std::size_t installed() const { return m_roots.size(); }

    // InstallCommands to every extension with commands (ids taken from `nextCommandId` on, which is
    // advanced); then each button index the extensions took on `toolbar` is asked through
    // QueryButtonInfo and put there, from `nextButtonIndex` on (advanced too).
    void installCommands(MenuModel& menu, ToolbarModel* toolbar, std::uint32_t& nextCommandId,
                         std::uint32_t& nextButtonIndex);
    void initMenu();
    // The tool tips QueryButtonInfo gave with the extensions' buttons, by command.
    const std::map<std::uint32_t, std::u16string>& buttonTips() const { return m_tips; }
    // S_OK when an extension handled the command, S_FALSE when every one let the window go on, or
    // the first failure an extension answered.
    HRESULT doCommand(std::uint32_t commandId);
    HRESULT help(std::uint32_t commandId);
    // The first text an extension gives for the command (EECQHT_STATUS or EECQHT_TOOLTIP).
    std::optional<std::u16string> helpText(std::uint32_t commandId, std::uint32_t flags);
    void selectionChanged();
    void objectChanged();

    // A file attached by the user: S_FALSE when the window is to read it into the message.
    HRESULT attachedFile(mapi::MapiAttach* attach, const std::filesystem::path& file);
    // False when an extension forbids opening the attachment.
    bool mayOpenAttachment(mapi::MapiAttach* attach);

    // Message events in the window's order; false when an extension stopped the step (an error, or
    // E_ABORT). OnRead/OnReadComplete when a read window loads; OnWrite/OnWriteComplete on Save;
    // OnSubmit, then the write, then OnSubmitComplete on Send.
    bool read();
    void readComplete(std::uint32_t flags);
    bool write();
    bool writeComplete(std::uint32_t flags);
    bool submit();
    void submitComplete(std::uint32_t flags);

    // Tools -> Options pages of context 12: the records every extension fills; hand them back to
    // freePages when the sheet has ended.
    std::vector<PropSheetPageRecord> pages(std::uint32_t flags);
    void freePages(std::vector<PropSheetPageRecord>& records, std::uint32_t flags);

private:
    friend class ExtensionHost;
    struct Root
    {
        IExchExt* root = nullptr;
        IExchExtCommands* commands = nullptr;
        IExchExtUserEvents* user = nullptr;
        IExchExtMessageEvents* events = nullptr;
        IExchExtAttachedFileEvents* attach = nullptr;
        IExchExtPropertySheets* sheets = nullptr;
        std::size_t pageStart = 0, pageCount = 0; // its records of the last pages()
    };
    ExtensionContext(std::uint32_t context, IExchExtCallback* callback);

    std::uint32_t m_context;
    IExchExtCallback* m_callback; // AddRef'd
    std::vector<Root> m_roots;
    std::map<std::uint32_t, std::u16string> m_tips;
};

} // namespace zxp::mail::exchext
