#pragma once
// zxpkfi, the key-file introducer: installs a key-file an administrator prepared (a `.keyfile`)
// after checking it against the address it was made for, and only after the user confirmed that
// the current key-file is replaced (it is kept under a backup name that the question names).
#include "keyfile/KeyFileInstall.h"
#include "ui/Dialog.h"

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zxp::keyfile {

namespace kfistr {
inline constexpr std::uint32_t InstallFiles = 130;
inline constexpr std::uint32_t AnyFile = 131;
inline constexpr std::uint32_t RegisterFailed = 132;
inline constexpr std::uint32_t OpenFailed = 133;
inline constexpr std::uint32_t InvalidAddress = 134;
inline constexpr std::uint32_t WrongAddress = 135;
inline constexpr std::uint32_t Corrupt = 136;
inline constexpr std::uint32_t CreateFailed = 137;
inline constexpr std::uint32_t ReadFailed = 139;
inline constexpr std::uint32_t ConfirmExit = 140;
inline constexpr std::uint32_t Title = 141;
inline constexpr std::uint32_t FileType = 142;
inline constexpr std::uint32_t AppName = 143;
// Ours: the question before a key-file is replaced.
inline constexpr std::uint32_t ConfirmReplace = 150;
} // namespace kfistr

std::u16string kfiString(std::uint32_t id);

struct IntroducerCommand
{
    enum class Kind
    {
        Dialog,
        Register,
        Unregister,
    } kind = Kind::Dialog;
    std::optional<std::string> open; // the install file to preselect, exactly as given
};

// "/i" registers, else "/u" unregisters; "/open:" takes the path after its colon, or the next
// argument when nothing follows the colon. Switches in any case; the path is never altered.
IntroducerCommand parseIntroducerArguments(std::span<const std::string> args);

class IntroducerDialog : public ui::Dialog
{
public:
    enum Id
    {
        Path = 1000,
        Browse = 1001,
        Address = 1002,
        Install = 1003,
        Picture = 1032,
    };

    IntroducerDialog(const std::optional<std::string>& path, install::Seams seams, QWidget* owner = nullptr);

    // The key-file the install replaces: the default key-file place.
    static fs::path target();

protected:
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override {} // Enter does not close the introducer
    void OnCancel() override;

private:
    void updateInstall();
    void install();
    int say(std::uint32_t id, std::uint32_t style = 0);

    std::optional<std::string> m_preset;
    install::Seams m_seams;
};

// "/i" and "/u": `change` adds or removes the file association and gives 0, or the errno of what
// failed with `error` naming the file and why. A registration that failed is shown in a box with the
// system's error when `startWindows` can start them; either failure is also written to standard
// error for the setup that ran it. Returns the exit code.
int runAssociationCommand(IntroducerCommand::Kind kind, const std::function<int(std::string* error)>& change,
                          const std::function<bool()>& startWindows);

// The program with windows started; returns its exit code.
int runIntroducer(const IntroducerCommand& command, install::Seams seams);

} // namespace zxp::keyfile
