#pragma once
// The module's dialogs: the name conflict (202), the question whether to delete the encrypted files
// after their decryption (204) and the choice how "Encrypt and Send" mails the selection (203).
#include "desktop/shell/ShellHelpers.h"
#include "ui/Dialog.h"

namespace zxp::shell {

class NameConflictDialog : public ui::Dialog
{
public:
    enum Id
    {
        ForAll = 210,
        Overwrite = 211,
        NewName = 212,
        Skip = 214,
        NewNameEdit = 216,
        ExistingEdit = 217,
    };
    NameConflictDialog(QWidget* owner, QString title, QString existing, QString newName, std::uint32_t allChoice);

    std::uint32_t choice() const { return m_choice; }
    std::uint32_t allChoice() const { return m_allChoice; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    QString m_title;
    QString m_existing;
    QString m_newName;
    std::uint32_t m_choice = conflict::Ask;
    std::uint32_t m_allChoice = conflict::Ask;
};

class DeleteOriginalsDialog : public ui::Dialog
{
public:
    enum Id
    {
        DontAskAgain = 214,
        FirstLine = 215,
        SecondLine = 216,
        Icon = 217,
    };
    DeleteOriginalsDialog(QWidget* owner, std::size_t files);
    // Whether "Do not ask me again" was ticked when the dialog ended.
    bool dontAskAgain() const { return m_dontAsk; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    std::size_t m_files;
    bool m_dontAsk = false;
};

class SendOptionDialog : public ui::Dialog
{
public:
    enum Id
    {
        AsArchive = 201,
        AsFiles = 202,
        Always = 203,
        Prompt = 204,
        ArchiveNote = 205,
        FilesNote = 206,
        ArchiveIcon = 207,
        FilesIcon = 208,
    };
    explicit SendOptionDialog(QWidget* owner);
    // After OK: sendmode::Archive or sendmode::Files, and whether "Always perform this action" was
    // ticked.
    std::uint32_t mode() const { return m_mode; }
    bool always() const { return m_always; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    std::uint32_t m_mode = 0;
    bool m_always = false;
};

} // namespace zxp::shell
