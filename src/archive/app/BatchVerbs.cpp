#include "archive/app/BatchVerbs.h"

#include "archive/operations/PackTexts.h"

#include "archive/operations/Signals.h"
#include "desktop/shell/mailhelper/MailHandover.h"
#include "desktop/shell/mailhelper/MailHelper.h"
#include "platform/ipc/MessageBus.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"

#include <cstring>
#include <thread>

namespace zxp::archive::app {

namespace fs = std::filesystem;
using ops::MessageIcon;

bool startAdd(ops::ArchiveController& controller, const std::optional<fs::path>& archive,
              const std::vector<fs::path>& files, bool deleteFirst)
{
    if (archive) {
        std::error_code ec;
        if (fs::is_regular_file(*archive, ec)) {
            // The archive is to be written: a read-only mark set on it by hand is lifted first.
            fs::permissions(*archive, fs::perms::owner_write, fs::perm_options::add, ec);
            if (deleteFirst)
                fs::remove(*archive, ec); // when it stays, the existing archive is used
        }
    }
    if (!controller.openOrCreateForAdd(archive, false)) {
        if (archive) {
            const std::string text = packFormat(
                txt::ArchiveNotOpened,
                {archive->filename().string(), packText(files.size() == 1 ? txt::FileNotAdded : txt::FilesNotAdded)});
            controller.prompts().message(text, MessageIcon::Error);
        }
        return false;
    }
    bool added = false;
    if (controller.ensureLoggedIn(true))
        added = controller.addPathList(files, std::nullopt);
    controller.closeArchive();
    return added;
}

bool startExtract(ops::ArchiveController& controller, const fs::path& archive, const fs::path& destination)
{
    if (!controller.openArchive(archive, true))
        return false;
    // Nobody is asked in a batch run, and nothing already in the destination is replaced: a
    // name that is taken, by a file that was there or by an earlier member, gets a number.
    controller.setNumberExistingFiles(true);
    bool done = false;
    // A folder that is not there yet is made, as a copy to a new folder would.
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (!fs::is_directory(destination, ec)) {
        controller.prompts().message(replaceFirstMarker("The folder '%s' could not be created.", destination.string()),
                                     MessageIcon::Error);
    } else if (controller.ensureLoggedIn(true)) {
        controller.prompts().showWorking(packText(txt::ExtractingFiles));
        // The members are written on a worker while the working window keeps turning; its end is
        // a signal of this run alone, never a name another process could set.
        ops::OperationSignal finished;
        std::thread worker;
        // A system out of threads extracts nothing and is not waited for: the working window
        // closes and the run fails.
        if (platform::startWorker(worker, [&] {
                done = controller.extractAll(destination);
                finished.set();
            })) {
            controller.prompts().waitForWorker(finished);
            worker.join();
        }
        controller.prompts().closeWorking();
    }
    controller.setNumberExistingFiles(false);
    controller.closeArchive();
    return done;
}

bool sendArchiveToMailHelper(const fs::path& archive)
{
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    const win::HWND helper = mail::reachMailHelper(1000ms);
    if (helper == nullptr) {
        // A helper that could not even be started is given the same second as one that is slow.
        std::this_thread::sleep_until(start + 1000ms);
        return false;
    }
    const auto record = mail::encodeMailFile(platform::toUtf16Lossy(archive.string()));
    win::COPYDATASTRUCT data{mail::kMailFile, static_cast<win::DWORD>(record.size()),
                             const_cast<std::uint8_t*>(record.data())};
    (void)win::SendMessageW(helper, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&data));
    std::this_thread::sleep_for(2000ms);
    return true;
}

namespace {

void removeMailFolder(const std::optional<fs::path>& folder)
{
    if (!folder)
        return;
    std::error_code ec;
    fs::remove_all(*folder, ec);
}

// The helper mails only files that lie in one of this account's own mail folders, since it deletes
// what it mails. An archive asked for anywhere else is built where the user wants it and stays
// there; a copy of it in a fresh mail folder is what the helper gets.
bool buildAndMail(ops::ArchiveController& controller, const fs::path& archive, const std::vector<fs::path>& files,
                  const MailSender& send)
{
    const fs::path root = mail::mailRoot();
    std::optional<fs::path> folder;
    fs::path handed = archive;
    if (!mail::acceptedFile(platform::toUtf16Lossy(archive.string()), root)) {
        int error = 0;
        folder = mail::makeMailFolder(root, error);
        if (!folder) {
            controller.prompts().message(
                replaceFirstMarker("The archive cannot be handed to the mail program: the folder %s cannot be made.",
                                   root.string()) +
                    "\n" + std::strerror(error),
                MessageIcon::Error);
            return false;
        }
        handed = *folder / archive.filename();
    }
    // The request holds at most 259 characters: a longer path is refused before anything is built,
    // never cut to name some other file.
    if (platform::toUtf16Lossy(handed.string()).size() > kMailPathLimit) {
        removeMailFolder(folder);
        controller.prompts().message(
            replaceFirstMarker("The archive's path is too long to hand to the mail program:\n%s", handed.string()),
            MessageIcon::Error);
        return false;
    }
    if (!startAdd(controller, archive, files, true)) {
        removeMailFolder(folder);
        return false;
    }
    if (folder) {
        std::error_code ec;
        if (!fs::copy_file(archive, handed, ec)) {
            removeMailFolder(folder);
            controller.prompts().message(
                replaceFirstMarker("The archive %s was built but could not be copied for the mail program.",
                                   archive.string()) +
                    "\n" + ec.message(),
                MessageIcon::Error);
            return false;
        }
    }
    if (send(handed))
        return true;
    // Nobody took the copy: it would only wait for the helper's sweep.
    removeMailFolder(folder);
    return false;
}

} // namespace

bool runBatch(ops::ArchiveController& controller, Action action, const CommandLine& line, const MailSender& mail)
{
    std::vector<fs::path> files(line.files.begin(), line.files.end());
    switch (action) {
    case Action::BatchAdd:
        files.emplace_back(line.first);
        return startAdd(controller, std::nullopt, files, false);
    case Action::BatchMulti:
        return startAdd(controller, fs::path(line.first), files, false);
    case Action::BatchMail:
        return buildAndMail(controller, fs::absolute(fs::path(line.first)), files, mail);
    case Action::BatchExtract:
        return startExtract(controller, fs::path(line.first), fs::path(line.second));
    default:
        return false;
    }
}

} // namespace zxp::archive::app
