#pragma once
// "Zentrox+ properties..." on files: the encryption page (dialog 201) in a one-page sheet, filled
// from the headers of the selected encrypted files.
#include "desktop/shell/EncryptionPage.h"
#include "ui/PropertySheet.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace zxp::shell {

class EncryptionPropertyPage : public ui::PropertyPage
{
public:
    enum Id
    {
        Icon = 201,
        FirstCount = 202,
        SecondCount = 203,
        Type = 204,
        KeyName = 205,
        KeySerial = 206,
        Algorithm = 207,
        EncryptedOn = 208,
        Size = 209,
        KeyNameLabel = 210,
        KeySerialLabel = 211,
        AlgorithmLabel = 212,
        KeyGroup = 213,
        HideBox = 218,
        SizeLabel = 219,
        Warning = 220,
    };
    // Writes a folder's hide option (1 hide, 0 show): 0 or the folder layer's status.
    using SetHideOption = std::function<std::uint32_t(const std::filesystem::path&, int)>;
    explicit EncryptionPropertyPage(EncryptionPageRecord record, SetHideOption setHide = {});

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    bool OnApply() override;

private:
    EncryptionPageRecord m_record;
    SetHideOption m_setHide;
};

// The sheet titled with the product's name, holding the page.
class EncryptionPropertySheet : public ui::PropertySheet
{
public:
    explicit EncryptionPropertySheet(EncryptionPageRecord record, EncryptionPropertyPage::SetHideOption setHide = {});
    ~EncryptionPropertySheet() override;

private:
    std::unique_ptr<EncryptionPropertyPage> m_page;
};

// The record of a selection of files: each file with the encrypted-file signature is read through
// the message-and-file library, the others are counted. nullopt when no file is encrypted (no page).
std::optional<EncryptionPageRecord> fileSelectionRecord(const std::vector<std::filesystem::path>& files,
                                                        const KeyNameLookup& keyName);

// The record of one encrypted folder through the folder layer; nullopt when it is not one.
std::optional<EncryptionPageRecord> folderRecord(const std::filesystem::path& folder, bool loggedIn,
                                                 const KeyNameLookup& keyName);
// The folder layer's hide option writer.
EncryptionPropertyPage::SetHideOption folderHideOption();

// The key names of the logged-in token through the token library.
KeyNameLookup tokenKeyNames(std::uint32_t serial);

// The host's verb `properties`: one encrypted folder, or files; the exit code.
int runProperties(const std::vector<std::filesystem::path>& paths);

} // namespace zxp::shell
