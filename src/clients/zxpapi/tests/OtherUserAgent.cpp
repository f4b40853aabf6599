/*
 * Starts a token agent under an unprivileged account and runs test programs as that same user
 * against it. The constructor lays out the user's folders and key-file, starts the agent and waits
 * for its socket; login() and transformAsUser() then go through runAsUser(), which forks a peer
 * program and reads its answer from a file. Agent and peer get the same environment, and so meet
 * at the same runtime folder. Callers should look at missing() and failure() before using the
 * rest.
 */
#include "OtherUserAgent.h"

#include "Hex.h"
#include "TestAgent.h"
#include "clients/zxpapi/Protocol.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::zxpapi::testing {
namespace fs = std::filesystem;

namespace {

// Has to stay plain ASCII, because login() narrows each unit to one byte for the command line.
constexpr char16_t kPassword[] = u"other user's password 1";

// The pointers lead into the strings, which must stay alive and unchanged until execve has run.
// The closing null is the end mark that execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> v;
    for (auto& s : strings)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

// Forks a child that becomes uid/gid and runs `program` with `args` and `env`, its standard output
// going to `out` when that is open. Everything is prepared before the fork.
pid_t startAs(uid_t uid, gid_t gid, const std::string& program, std::vector<std::string> args,
              std::vector<std::string> env, int out = -1)
{
    // The program's name becomes argv[0]. It goes in before the pointers are taken, as inserting
    // moves the strings.
    args.insert(args.begin(), program);
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    const pid_t pid = ::fork();
    // The parent leaves here, also with -1 when the fork failed.
    if (pid != 0)
        return pid;
    // The copy made by dup2 does not inherit close-on-exec, so standard output survives the execve
    // while the original descriptor is closed by it.
    if (out >= 0)
        ::dup2(out, 1);
    // Groups and gid go first, since the process may no longer change them once it has given up
    // root's uid. The child leaves with _exit, so the parent's exit handlers and buffered output
    // are not run a second time: 126 means the identity could not be taken, 127 that the program
    // could not be started.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// Waits again when a signal interrupts the call. A child ended by a signal has no exit status and
// gives -1, like a failed wait.
int waitExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

OtherUserAgent::OtherUserAgent(const fs::path& folder) : m_folder(folder)
{
    if (::geteuid() != 0) {
        m_missing = "root, to run a token agent as another user";
        return;
    }
    const auto who = zxp::testing::unprivilegedIdentity();
    m_uid = who.uid;
    m_gid = who.gid;
    m_runtime = folder / "run";
    m_userDir = folder / "user";
    fs::create_directories(m_runtime);
    fs::create_directories(m_userDir);
    fs::permissions(m_runtime, fs::perms::owner_all, fs::perm_options::replace);
    m_serial = installKeyFileIn(m_userDir, u"Other user", kPassword, [this](keyfile::Body& body) {
        // A fatal assertion leaves only this lambda; the constructor goes on.
        ASSERT_TRUE(keyfile::addKey(body, 1, Algorithm::Aes, keyfile::toName(u"Drive key"), 0));
        // Slot numbers start at 1, so slot 1 is the array's element 0.
        m_keyId = body.slots[0].keyId;
        m_keySubId = body.slots[0].keySubId;
        body.defaultSlot = 1;
    });
    zxp::testing::grantUnprivilegedAccess(folder);
    const fs::path bin = zxp::testing::testExecutableDir();
    if (::access(bin.c_str(), X_OK) != 0) {
        m_missing = "the tests' programs in reach of uid " + std::to_string(m_uid);
        return;
    }
    // Only the user's own account may open the place; the agent is the one in front.
    const fs::path agent = bin / protocol::kAgentProgram;
    m_agent = startAs(m_uid, m_gid, agent.string(), {"--foreground"}, userEnvironment());
    const fs::path socket = m_runtime / protocol::kSocketName;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The socket's appearance is the sign that the agent is up; it is looked for every 20 ms.
    while (!fs::exists(socket)) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the agent runs and its pid once it has ended. The
        // child is then reaped and its pid may be reused, so m_agent goes back to -1 and the
        // destructor sends no signal.
        if (m_agent < 0 || ::waitpid(m_agent, &status, WNOHANG) == m_agent) {
            m_agent = -1;
            m_failure = "the token agent ended at its start as uid " + std::to_string(m_uid);
            return;
        }
        // On a timeout m_agent is kept, so the destructor still ends the slow agent.
        if (std::chrono::steady_clock::now() > until) {
            m_failure = "the token agent did not come up as uid " + std::to_string(m_uid) + " within 20 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

OtherUserAgent::~OtherUserAgent()
{
    if (m_agent > 0) {
        ::kill(m_agent, SIGTERM);
        (void)waitExit(m_agent);
    }
}

std::vector<std::string> OtherUserAgent::userEnvironment() const
{
    // The test's own variables, with the user's places in place of root's.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The old entries are left out because a name listed twice would make the value found
        // depend on the reader. The equals sign in each prefix keeps longer names, such as
        // HOMEPAGE=, from being dropped along with HOME=.
        const std::string v = *e;
        if (!v.starts_with("ZENTROX_RUNTIME_DIR=") && !v.starts_with("ZENTROX_USER_DIR=") &&
            !v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("HOME="))
            env.push_back(v);
    }
    env.push_back("ZENTROX_RUNTIME_DIR=" + m_runtime.string());
    env.push_back("ZENTROX_USER_DIR=" + m_userDir.string());
    env.push_back("HOME=" + m_userDir.string());
    return env;
}

int OtherUserAgent::runAsUser(const std::string& program, const std::vector<std::string>& args, std::string* out)
{
    const fs::path output = m_folder / "output";
    int fd = -1;
    if (out != nullptr) {
        // Opened by root before the fork: the user's program writes through the inherited
        // descriptor and needs no rights to the file itself. Each call truncates the same file, so
        // calls must not overlap.
        fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
    }
    const pid_t pid =
        startAs(m_uid, m_gid, (zxp::testing::testExecutableDir() / program).string(), args, userEnvironment(), fd);
    if (fd >= 0)
        ::close(fd);
    // The file is read only after the program has ended, when its output is complete.
    const int status = pid > 0 ? waitExit(pid) : -1;
    if (out != nullptr) {
        std::ifstream in(output);
        *out = zxp::testing::readRest(in);
    }
    return status;
}

bool OtherUserAgent::login()
{
    // Eight hex digits and the closing zero: 0x80000042 becomes "80000042".
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", m_serial);
    std::string password;
    for (const char16_t c : std::u16string_view(kPassword))
        password += static_cast<char>(c);
    return runAsUser("zxpapi_test_peer", {"login", serial, password}) == 0;
}

std::optional<std::vector<std::uint8_t>> OtherUserAgent::transformAsUser(IvView iv, std::uint64_t offset,
                                                                         const std::vector<std::uint8_t>& data)
{
    char ids[3][9];
    std::snprintf(ids[0], sizeof ids[0], "%08X", m_serial);
    std::snprintf(ids[1], sizeof ids[1], "%08X", m_keyId);
    // The sub id has 16 bits, hence four digits where the others have eight.
    std::snprintf(ids[2], sizeof ids[2], "%04X", m_keySubId);
    std::string out;
    if (runAsUser("zxpapi_test_peer",
                  {"transform", ids[0], ids[1], ids[2], toHex(iv.data(), iv.size()), std::to_string(offset),
                   toHex(data.data(), data.size())},
                  &out) != 0)
        return std::nullopt;
    // fromHex() stops at the line end after the digits. An empty answer gives an empty vector,
    // which is not the same as the nullopt of a refusal.
    return fromHex(out);
}

} // namespace zxp::zxpapi::testing
