#pragma once
// The archive operations' questions on the desktop: message boxes and file dialogs through the
// prompt service, the front end's password, key and logout-block services, the archive dialogs,
// and the wait for a worker that keeps the window's events turning. A question asked from a
// worker thread is carried to the user-interface thread and answered there.
#include "archive/operations/ArchiveController.h"

#include <QPointer>

#include <QWidget>
#include <functional>
#include <vector>

namespace zxp::archive::app {

class QtArchivePrompts : public ops::ArchivePrompts
{
public:
    explicit QtArchivePrompts(QWidget* owner = nullptr) : m_owner(owner) {}
    void setOwner(QWidget* owner) { m_owner = owner; }
    // What the add progress window's Cancel does (the controller's abortOperation).
    void setAbort(std::function<void()> abort) { m_abort = std::move(abort); }
    // Runs without a window (the batch verbs): every message also goes to standard error as one
    // line, for whoever started the program from a terminal or a script.
    void setEchoToStandardError(bool on) { m_echo = on; }

    void message(const std::string& text, ops::MessageIcon icon) override;
    bool askYesNo(const std::string& text) override;
    std::uint32_t enterPassword(const std::string& prompt, SecureBuffer& digest) override;
    std::uint32_t pickKey(std::uint32_t tokenSerial, ops::KeyChoice& choice) override;
    std::optional<std::filesystem::path> saveFile(const std::string& title, const std::string& initialName) override;
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) override;
    std::uint32_t acquireLogoutBlock() override;
    std::uint32_t releaseLogoutBlock() override;
    ops::ReplaceAnswer askReplace(const std::string& text) override;
    std::optional<ops::AddChoice> chooseFilesToAdd() override;
    void waitForWorker(ops::OperationSignal& done) override;
    std::optional<std::filesystem::path> chooseFileToOpen(const std::string& filter) override;
    std::optional<std::filesystem::path> chooseFolder(const std::string& caption) override;
    void showWorking(const std::string& text) override;
    void closeWorking() override;
    void enableMainWindow(bool enable) override;
    void addProgress(std::size_t file, std::size_t total) override;
    void workingProgress(std::size_t done, std::size_t total) override;
    void addFileProgress(const std::string& name, std::uint64_t done, std::uint64_t total) override;

private:
    void openAddWindow();

    QPointer<QWidget> m_owner;
    // The parts of the owner this object disabled, and how deep the calls are.
    std::vector<QPointer<QWidget>> m_disabledParts;
    int m_disabledDepth = 0;
    std::function<void()> m_abort;
    bool m_addOpen = false; // the add progress window this object opened for a running add
    bool m_echo = false;
};

} // namespace zxp::archive::app
