#pragma once
// The handlers behind the file manager's menu entries, with the roles and the logic of the
// system's context-menu handlers; a file manager has no live menu to fill, so each handler answers
// what it would show (QueryContextMenu) and runs its command when chosen (InvokeCommand).
//
//   DefaultContextMenu  every file: encrypt the plain files and decrypt the encrypted ones of a
//                       selection, with one key or password choice for all of them.
//   DefaultAction       one .zxp file: decrypt it next to itself.
//   DecryptToFolder     the right-drag handler's role: decrypt the encrypted files of a selection
//                       into a folder the user chose.
#include "desktop/shell/ShellHelpers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

// Policy bit: no single-file encryption from the shell menus.
inline constexpr std::uint32_t kPolicyNoShellFileEncryption = 0x1000;

struct SelectionEntry
{
    fs::path path;
    bool encrypted = false;
};

// The item a handler adds: its caption (under the product submenu for the default menu) and
// whether it can be chosen (not while no key-file is logged in).
struct MenuItem
{
    std::u16string productCaption; // empty: added directly to the file manager's menu
    std::u16string caption;
    bool enabled = true;
};

// The token and policy gate of the menu handlers.
struct TokenGate
{
    std::uint32_t serial = 0;
    bool loggedIn = false;
    // kS_OK, or kE_FAIL when the policy forbids the handler (or cannot be read).
    HRESULT check();
};

class DefaultContextMenu
{
public:
    // kS_OK, kE_FAIL when policy forbids the handler, kE_INVALIDARG when there is nothing to offer.
    HRESULT Initialize(const std::vector<fs::path>& files);
    // nullopt with defaultOnly (a double-click asks only for the default item).
    std::optional<MenuItem> QueryContextMenu(bool defaultOnly) const;
    // The help text of command offset 1; nullopt for any other offset.
    std::optional<std::u16string> GetCommandString(unsigned offset) const;
    // Runs command offset 1; kE_INVALIDARG for any other.
    HRESULT InvokeCommand(WindowHandle owner, unsigned offset = 1);

    const std::vector<SelectionEntry>& selection() const { return m_selection; }
    std::uint32_t encryptedCount() const { return m_encrypted; }
    std::uint32_t plainCount() const { return m_plain; }
    bool passwordNeeded() const { return m_passwordNeeded; }
    bool loggedIn() const { return m_gate.loggedIn; }
    // After InvokeCommand: whether every selected file was encrypted or decrypted.
    bool allDone() const { return m_done == m_selection.size(); }

private:
    TokenGate m_gate;
    std::vector<SelectionEntry> m_selection;
    std::size_t m_done = 0;
    std::uint32_t m_encrypted = 0;
    std::uint32_t m_plain = 0;
    bool m_passwordNeeded = false;
};

class DefaultAction
{
public:
    HRESULT Initialize(const std::vector<fs::path>& files);
    std::optional<MenuItem> QueryContextMenu(bool defaultOnly) const;
    std::optional<std::u16string> GetCommandString(unsigned offset) const;
    HRESULT InvokeCommand(WindowHandle owner, unsigned offset = 0);
    bool loggedIn() const { return m_gate.loggedIn; }
    // After InvokeCommand: whether the file was decrypted.
    bool done() const { return m_done; }

private:
    TokenGate m_gate;
    fs::path m_path;
    bool m_done = false;
};

class DecryptToFolder
{
public:
    // `folder` is where the files go (a link to a folder counts as that folder).
    HRESULT Initialize(const std::vector<fs::path>& files, const fs::path& folder);
    std::optional<MenuItem> QueryContextMenu(bool defaultOnly) const;
    HRESULT InvokeCommand(WindowHandle owner, unsigned offset = 0);

    const std::vector<SelectionEntry>& selection() const { return m_selection; }
    const fs::path& targetFolder() const { return m_target; }
    bool loggedIn() const { return m_gate.loggedIn; }
    // After InvokeCommand: whether every selected file was decrypted.
    bool allDone() const { return m_done == m_selection.size(); }

private:
    TokenGate m_gate;
    std::vector<SelectionEntry> m_selection;
    std::size_t m_done = 0;
    std::uint32_t m_encrypted = 0;
    bool m_passwordNeeded = false;
    fs::path m_target;
};

} // namespace zxp::shell
