/*
 * Takes a chosen folder through to a burned disc in one blocking run. The order is fixed: check
 * the source tree, create a staging folder, write the media block into it, compare the space,
 * mirror the source there encrypted, then make a disc image from staging and write it. A step that
 * fails records it through fail(), and the staging folder is deleted on the way out either way.
 * The view shows progress and asks the user, while texts, recorder, free space and key lookup come
 * in through BurnSeams, whose defaults are assembled at the end.
 */
#include "media/optical/BurnWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "clients/zxpapi/zxpapi.h"
#include "media/optical/DiscImage.h"
#include "media/optical/StagingTree.h"
#include "platform/Environment.h"

namespace zxp::optical {

namespace {

constexpr std::uint32_t kTokenNameBuffer = 17;

bool isDirectory(const std::string& path)
{
    struct stat st
    {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The 316 bytes, written whole into a new file, or false.
bool writeMediaBlock(const std::string& path, const media::MediaBlock& block)
{
    // O_EXCL with O_NOFOLLOW refuses a path that already exists or is a link, and mode 0600 keeps
    // the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, &block, sizeof block) == static_cast<ssize_t>(sizeof block);
    // close comes first in the condition, so the descriptor is closed even after a short write,
    // and a failing close counts as not written.
    return ::close(fd) == 0 && written;
}

// One byte short gives 1, exactly 1,048,576 bytes also give 1, and one byte more gives 2.
std::string megabytesShort(std::uint64_t shortfall)
{
    // Rounded up: freeing what the text asks for is always enough.
    return std::to_string((shortfall + (1u << 20) - 1) >> 20);
}

// "%d" in text 147 takes the shortfall; the folder whose file system is short follows.
std::string freeSpaceText(const std::string& format, std::uint64_t shortfall, const std::string& where)
{
    std::string text = format;
    if (const auto at = text.find("%d"); at != std::string::npos)
        text.replace(at, 2, megabytesShort(shortfall));
    return text + where;
}

class Run
{
public:
    Run(const BurnRequest& request, BurnView& view, const BurnSeams& seams) : m_r(request), m_view(view), m_s(seams) {}

    BurnOutcome go()
    {
        steps();
        // The staging folder never outlives the run.
        if (!m_staging.empty())
            (void)DeleteTree(m_staging);
        m_out.succeeded = !m_failed;
        return m_out;
    }

private:
    std::string t(std::uint32_t id) const { return m_s.text ? m_s.text(id) : std::string(); }

    // Without a text the run still fails but errorText keeps what it held.
    void fail(std::string text = {})
    {
        m_failed = true;
        if (!text.empty())
            m_out.errorText = std::move(text);
    }

    void problems(const std::string& text, const std::vector<std::string>& lines)
    {
        m_view.showProblems(text, lines);
        m_out.pathProblems = true;
        fail();
    }

    void steps()
    {
        m_view.setPageText("");
        m_view.setHeader(txt::Encrypting, txt::Encrypting);
        m_view.setHeader(txt::Encrypting, txt::CheckingSource);
        // A source that is not a folder becomes an empty string, skips the check here and ends
        // below as an empty folder, with total 0.
        std::string source = isDirectory(m_r.source) ? m_r.source : std::string();
        if (!source.empty() && !checkSource(source))
            return;

        const auto staging = CreateStagingFolder();
        if (!staging) {
            (void)m_view.ask(t(txt::StagingNotCreated), AskKind::OkError);
            fail();
            return;
        }
        // Set at once, so that go() deletes the folder whichever later step returns.
        m_staging = *staging;
        m_view.stagingCreated();

        BuiltMediaBlock block;
        if (!m_s.buildBlock || !m_s.buildBlock(m_r, block)) {
            fail(t(txt::NoMediaBlock));
            m_out.toCompletion = true;
            return;
        }
        const bool written = writeMediaBlock(m_staging + "/" + kMediaBlockFileName, block.block);
        // Wiped before the result is looked at, so a failed write is covered too. The data key and
        // IV beside it are still needed by encrypt().
        secureWipe(&block.block, sizeof block.block);
        if (!written) {
            fail(t(txt::MediaBlockNotWritten));
            m_out.toCompletion = true;
            return;
        }

        source = isDirectory(m_r.source) ? m_r.source : std::string();
        m_view.setPageText("");
        m_view.setHeader(txt::Encrypting, txt::Enumerating);
        const std::uint64_t total = source.empty() ? 0 : GetTreeSize(source);
        // Zero covers a folder that has gone since the first look as well as one with nothing in
        // it. Stopping here also keeps encrypt() from dividing by zero.
        if (total == 0) {
            fail(t(txt::FolderEmpty));
            if (m_view.ask(t(txt::FolderEmpty) + t(txt::ChooseAnotherFolder), AskKind::OkCancelInfo) == Answer::Ok)
                m_out.goBackToFolder = true;
            return;
        }
        if (!enoughSpace(total) || !encrypt(source, total, block))
            return;
        burn();
    }

    bool checkSource(const std::string& source)
    {
        const SourceCheck check = CheckSourceTree(source, [&](const std::string& p) { m_view.setStatus(p); });
        if (check.ok())
            return true;
        // Every finding is listed, each group under its own text.
        std::string text;
        std::vector<std::string> lines;
        // With two kinds found, text becomes both sentences joined by a space, and the list holds
        // the first sentence, its paths, an empty line, the second sentence and its paths.
        auto add = [&](std::uint32_t id, const std::vector<std::string>& paths) {
            if (paths.empty())
                return;
            text += (text.empty() ? "" : " ") + t(id);
            if (!lines.empty())
                lines.push_back("");
            lines.push_back(t(id));
            lines.insert(lines.end(), paths.begin(), paths.end());
        };
        add(txt::PathsTooLong, check.tooLong);
        add(txt::FilesTooBig, check.tooBig);
        add(txt::FolderLinks, check.linkedFolders);
        add(txt::NotReadable, check.unreadable);
        // A single kind keeps its text above the list alone.
        if (lines.front() == text)
            lines.erase(lines.begin());
        problems(text, lines);
        return false;
    }

    bool enoughSpace(std::uint64_t total)
    {
        const std::string where = std::filesystem::path(m_staging).parent_path().string();
        for (;;) {
            // Measured again after each Retry, so space freed meanwhile counts.
            const auto available = m_s.freeBytes ? m_s.freeBytes(m_staging) : std::nullopt;
            if (!available) {
                fail(t(txt::FreeSpaceUnknown));
                return false;
            }
            // Equal is not enough.
            if (*available > total)
                return true;
            const std::string text = freeSpaceText(t(txt::NotEnoughFreeSpace), total - *available, where);
            if (m_view.ask(text, AskKind::RetryCancelError) != Answer::Retry) {
                fail(text);
                return false;
            }
        }
    }

    bool encrypt(const std::string& source, std::uint64_t total, const BuiltMediaBlock& block)
    {
        std::uint64_t done = 0;
        m_view.setProgressRange(100);
        m_view.setProgress(0);
        m_view.showProgress(true);
        m_view.setPageText("");
        m_view.setHeader(txt::Encrypting, txt::EncryptingToStaging);
        MirrorHooks hooks;
        hooks.status = [&](const std::string& p) { m_view.setStatus(p); };
        // Whole percent of the bytes finished: 300 of 1200 gives 25. Multiplying first keeps the
        // integer division from giving 0 until the end.
        hooks.fileDone = [&](std::uint64_t size) {
            done += size;
            if (done != 0)
                m_view.setProgress(done * 100 / total);
        };
        const MirrorResult mirrored =
            MirrorTree(source, m_staging + "/zxpenc", block.dataKey.data(), block.fileIv.data(), hooks);
        m_view.showProgress(false);
        m_view.setStatus("");
        if (!mirrored.failedFiles.empty()) {
            problems(t(txt::FilesNotEncrypted), mirrored.failedFiles);
            return false;
        }
        return true;
    }

    void burn()
    {
        m_view.setPageText("");
        m_view.setHeader(txt::BurningDisc, txt::Preparing);
        std::string error;
        std::unique_ptr<Recorder> recorder = m_s.master ? m_s.master->open(m_r.recorderId, error) : nullptr;
        if (!recorder) {
            fail();
            return;
        }
        // Leaves the loop once the recorder holds a blank disc; any answer but Retry ends the run
        // as failed.
        for (;;) {
            if (recorder->currentMediaType() != 0 && recorder->isBlank())
                break;
            if (m_view.ask(t(txt::InsertBlankDisc), AskKind::RetryCancelInfo) != Answer::Retry) {
                fail(t(txt::NoBlankDisc));
                m_out.toCompletion = true;
                return;
            }
        }
        std::string roam;
        if (m_r.passwordAccess) {
            // A missing folder is reported but does not stop the burn: the image is made without
            // it.
            if (const auto folder = m_s.roamFolder ? m_s.roamFolder() : std::nullopt)
                roam = *folder;
            else
                (void)m_view.ask(t(txt::NoInstallFolder), AskKind::OkError);
        }
        auto image = DiscImage::Create(m_staging, roam, error);
        if (!image || image->size() > recorder->freeBytes()) {
            fail(image ? t(txt::DiscTooSmall) : error);
            m_out.toCompletion = true;
            return;
        }
        m_view.setProgress(0);
        m_view.showProgress(true);
        m_view.setPageText("");
        m_view.setHeader(txt::BurningDisc, txt::WritingToDisc);
        bool rangeSet = false;
        const bool written = recorder->write(
            *image,
            [&](const WriteProgress& p) {
                // Relies on the texts for the actions having consecutive ids from Validating on,
                // in the order of WriteAction.
                m_view.setStatus(t(txt::Validating + static_cast<std::uint32_t>(p.action)));
                if (p.action != WriteAction::Writing)
                    return;
                // The range changes from the staging step's 100 to the disc's sectors once, at the
                // first writing report that knows the count.
                if (!rangeSet && p.sectorCount != 0) {
                    m_view.setProgressRange(p.sectorCount);
                    rangeSet = true;
                }
                m_view.setProgress(p.sectorsWritten);
            },
            error);
        if (!written)
            fail();
        // The image was made from the staging folder and is let go before go() deletes that. The
        // disc is ejected after a failed write too.
        image.reset();
        recorder->eject();
    }

    // References, so request, view and seams must outlive go(); RunBurn meets that by finishing
    // the run within the call.
    const BurnRequest& m_r;
    BurnView& m_view;
    const BurnSeams& m_s;
    BurnOutcome m_out;
    bool m_failed = false;
    std::string m_staging;
};

} // namespace

// master is kept as a plain pointer, so the caller has to keep it alive as long as the seams are
// used.
BurnSeams DefaultBurnSeams(DiscMaster* master, std::function<std::string(std::uint32_t id)> text)
{
    BurnSeams s;
    s.text = std::move(text);
    s.master = master;
    s.freeBytes = [](const std::string& folder) -> std::optional<std::uint64_t> {
        struct statvfs v
        {};
        if (::statvfs(folder.c_str(), &v) != 0)
            return std::nullopt;
        // Blocks open to ordinary users times the fragment size; widened first so that the product
        // is formed in 64 bits.
        return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    };
    s.roamFolder = []() -> std::optional<std::string> {
        const auto folder = platform::placePath(platform::Place::InstallDir) / "RoamFiles";
        if (!isDirectory(folder.string()))
            return std::nullopt;
        return folder.string();
    };
    s.buildBlock = [](const BurnRequest& r, BuiltMediaBlock& block) {
        // A key or key-file that went away while the wizard was open fails the burn here.
        if (!r.keyChosen || Zxp_FindEncryptionKey(r.serial, r.keyId, r.keySubId, nullptr) != 0)
            return false;
        char name[kTokenNameBuffer]{};
        if (Zxp_GetTokenNameA(r.serial, name, kTokenNameBuffer) != 0)
            return false;
        // A view of the bytes in the request, with its length, so no extra copy of the password is
        // made here.
        const std::string_view password(reinterpret_cast<const char*>(r.password.data()), r.password.size());
        return BuildMediaBlock(r.serial, r.keyId, r.keySubId, r.passwordAccess, password, name, block);
    };
    return s;
}

BurnOutcome RunBurn(const BurnRequest& request, BurnView& view, const BurnSeams& seams)
{
    return Run(request, view, seams).go();
}

} // namespace zxp::optical
