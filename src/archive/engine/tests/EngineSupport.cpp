/*
 * Support for the engine tests: it moves members and whole files between memory and disk, switches
 * the signatures of a finished archive, and runs outside programs under a time limit. The member
 * helpers need an engine that is already open, and they end the member before they pass an
 * exception on, so that it does not stay open.
 */
#include "EngineSupport.h"

#include "base/ByteOrder.h"
#include "testing/ReadRest.h"

#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::archive::testing {

void addMember(ArchiveEngine& engine, const std::string& name, const std::vector<std::uint8_t>& data, int level,
               const ZpkKeyContext* key, std::size_t piece)
{
    if (key != nullptr)
        engine.setKeyContext(*key);
    engine.resetBufferIndex();
    MemberHeader h;
    h.name = name;
    if (!engine.beginMember(h, level))
        throw ZipException(cause::Generic, "begin");
    try {
        // The data goes in pieces of at most piece bytes, which must not be 0: 100 bytes with a
        // piece of 40 are written as 40, 40 and 20. Empty data writes nothing between begin and
        // end.
        for (std::size_t at = 0; at < data.size(); at += piece)
            engine.writeMember(data.data() + at, static_cast<std::uint32_t>(std::min(piece, data.size() - at)));
        engine.endMember(false);
    } catch (...) {
        engine.endMember(true);
        throw;
    }
}

std::vector<std::uint8_t> readMember(ArchiveEngine& engine, std::size_t index, const ZpkKeyContext* key)
{
    if (key != nullptr)
        engine.setKeyContext(*key);
    engine.resetBufferIndex();
    if (!engine.openMember(index))
        throw ZipException(cause::Generic, "open");
    std::vector<std::uint8_t> out;
    std::uint8_t buf[40000];
    try {
        for (;;) {
            const std::uint32_t n = engine.readMember(buf, sizeof buf);
            out.insert(out.end(), buf, buf + n);
            // A short read marks the end. A member of 80,000 bytes takes two full reads and a
            // third that returns 0.
            if (n < sizeof buf)
                break;
        }
        if (engine.closeMember(false) != 1)
            throw ZipException(cause::Generic, "close");
    } catch (...) {
        engine.closeMember(true);
        throw;
    }
    return out;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Walks the archive from its first byte and changes the first two bytes of each signature, to "PK"
// or back to "ZX". On a false result the records passed so far are already changed.
bool patchSignatures(std::vector<std::uint8_t>& a, bool toPk)
{
    const std::uint8_t from0 = toPk ? 'Z' : 'P', from1 = toPk ? 'X' : 'K';
    const std::uint8_t to0 = toPk ? 'P' : 'Z', to1 = toPk ? 'K' : 'X';
    auto is = [&](std::size_t at, std::uint8_t c, std::uint8_t d) {
        return at + 4 <= a.size() && a[at] == from0 && a[at + 1] == from1 && a[at + 2] == c && a[at + 3] == d;
    };
    auto patch = [&](std::size_t at) {
        a[at] = to0;
        a[at + 1] = to1;
    };
    std::size_t at = 0;
    while (is(at, 3, 4)) {
        if (at + 30 > a.size())
            return false;
        // Next is the fixed 30 bytes plus name, extra field and compressed data. The size must
        // therefore stand in the local header: a 5-byte name, no extra field and 100 bytes of data
        // lead from 0 to 135.
        const std::size_t next = at + 30 + loadLe16(&a[at + 26]) + loadLe16(&a[at + 28]) + loadLe32(&a[at + 18]);
        patch(at);
        at = next;
    }
    while (is(at, 1, 2)) {
        if (at + 46 > a.size())
            return false;
        const std::size_t next = at + 46 + loadLe16(&a[at + 28]) + loadLe16(&a[at + 30]) + loadLe16(&a[at + 32]);
        patch(at);
        at = next;
    }
    if (!is(at, 5, 6))
        return false;
    patch(at);
    return true;
}

int run(const std::vector<std::string>& argv, std::string* output)
{
    std::vector<std::string> args{"timeout", "60"};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    for (auto& s : args)
        cargs.push_back(s.data());
    cargs.push_back(nullptr);
    char name[] = "/tmp/zxparchive-run-XXXXXX";
    // The file loses its name at once but lives on through the descriptor, so nothing is left
    // behind.
    const int fd = ::mkstemp(name);
    ::unlink(name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error share one file position, so their texts follow each other; the
    // parent must seek back to 0 before reading.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "timeout", &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (output != nullptr) {
        output->clear();
        ::lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // -1 means that the program could not be started or did not exit normally.
    return spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name)
{
    return run({"sh", "-c", "command -v " + name}) == 0;
}

} // namespace zxp::archive::testing
