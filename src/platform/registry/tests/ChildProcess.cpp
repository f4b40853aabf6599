/*
 * Runs the helper program with its standard output on a pipe and turns its end into one number,
 * and separately asks SQLite whether a hive file is sound. A Child carries the process id and the
 * read end of the pipe from start, through line-by-line reading, to the wait that closes the one
 * and reaps the other. A started child has to be waited for once, or its descriptor and its
 * process entry stay behind.
 */
#include "ChildProcess.h"

#include "testing/TestEnvironment.h"

#include <cerrno>

#include <fcntl.h>
#include <sqlite3.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::testing {

Child startRegistryChild(const std::vector<std::string>& args, int asUid)
{
    const std::string exe = (testExecutableDir() / "zxpregistry_child").string();
    // The pointers borrow from `exe` and `args`, which both outlive the fork; execv wants the list
    // to end in a null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec shuts both pipe ends in the started program; the copy dup2 puts on standard
    // output lacks that flag and lives on.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        if (asUid >= 0) {
            auto id = static_cast<uid_t>(asUid);
            // Groups go first, while the process still has the right to change them; after setuid
            // it would not.
            if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
                ::_exit(125);
        }
        ::execv(exe.c_str(), argv.data());
        ::_exit(errno == EACCES ? 126 : 127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

int waitChild(Child& child)
{
    // Closed before the wait, so a child still writing to a full pipe gets an error instead of
    // blocking forever.
    if (child.out >= 0)
        ::close(child.out);
    child.out = -1;
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

bool readChildLine(const Child& child, std::string& line)
{
    line.clear();
    char c;
    for (;;) {
        // One byte per read takes nothing past the newline, so the next call starts at the next
        // line without a shared buffer.
        ssize_t n = ::read(child.out, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // A last line without a newline still counts; the call after it returns false.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

int runRegistryChild(const std::vector<std::string>& args, std::string* output, int asUid)
{
    Child child = startRegistryChild(args, asUid);
    if (child.pid < 0)
        return -1;
    std::string line, all;
    // Output is drained before the wait, since a child stuck on a full pipe would never exit.
    while (readChildLine(child, line))
        all += line + "\n";
    if (output != nullptr)
        *output = all;
    return waitChild(child);
}

std::string hiveIntegrity(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        verdict = "cannot check";
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return verdict;
}

} // namespace zxp::testing
