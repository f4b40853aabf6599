#pragma once
// zxptsu, the key-file utility: restore a key-file from a backup folder, or back the key-file up
// and reset to none, in one small dialog; `-restore` restores one chosen file and ends. Folders
// and files are chosen through the prompt service.
#include "keyfile/KeyFileUtility.h"
#include "ui/Dialog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::keyfile {

namespace fs = std::filesystem;

std::u16string tsuString(std::uint32_t id);

class UtilityDialog : public ui::Dialog
{
public:
    enum Id
    {
        Restore = 1020,
        DoIt = 1021,
        Reset = 1022,
        Location = 1023,
        Picture = 1027,
    };

    explicit UtilityDialog(utility::Seams seams, QWidget* owner = nullptr);

    // The operations as "Do It" runs them; true when done (the dialog then ends).
    bool restoreFromFolder();
    bool backUpAndReset();

protected:
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    // The current key-file folder under "Current Location"; a folder that cannot be read is
    // reported with the token library's reasons when `report` is set, else left blank.
    void showLocation(bool report = false);
    int say(const QString& text, std::uint32_t style, const QString& caption = {});

    utility::Seams m_seams;
};

// The current key-file (flag 1) or its folder (flag 0), as the token library names them;
// `status` gets the library's result when given.
std::optional<fs::path> currentKeyFilePlace(bool fullPath, std::uint32_t* status = nullptr);

// `-restore`: one chosen file over the current key-file. Returns the exit code.
int restoreChosenFile(const utility::Seams& seams);

// The program after its windows started; `args` without the program name.
int runUtility(const std::vector<std::string>& args, utility::Seams seams);

} // namespace zxp::keyfile
