/*
 * Gives a test throwaway folders by rewriting the process environment, and undoes both when the
 * object goes. Constructors save a variable's old value before changing it and destructors write
 * it back, or unset what was unset, so nested objects must end in reverse order of creation. The
 * environment is shared by the whole process, so no other thread may use it meanwhile.
 */
#include "testing/TestEnvironment.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace zxp::testing {
namespace fs = std::filesystem;

namespace {
constexpr const char* kVars[3] = {"ZENTROX_MACHINE_DIR", "ZENTROX_USER_DIR", "ZENTROX_RUNTIME_DIR"};
// Unset for the lifetime of the object, so that the machine's run-time place is the fresh machine
// folder unless a test moves it on purpose.
constexpr const char* kMachineRuntimeVar = "ZENTROX_MACHINE_RUNTIME_DIR";
} // namespace

ScopedTestEnvironment::ScopedTestEnvironment()
{
    std::string tmpl = (fs::temp_directory_path() / "zxp-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl itself, so m_root is taken only
    // afterwards; the three folders derive from it.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder for the test");
    m_root = tmpl;
    const fs::path dirs[3] = {machineDir(), userDir(), runtimeDir()};
    for (int i = 0; i < 3; ++i) {
        if (const char* old = std::getenv(kVars[i]))
            m_saved[i] = old;
        fs::create_directories(dirs[i]);
        // Replaces the mode outright, so the umask has no say: 0700.
        fs::permissions(dirs[i], fs::perms::owner_all, fs::perm_options::replace);
        ::setenv(kVars[i], dirs[i].c_str(), 1);
    }
    if (const char* old = std::getenv(kMachineRuntimeVar))
        m_savedMachineRuntime = old;
    ::unsetenv(kMachineRuntimeVar);
}

ScopedTestEnvironment::~ScopedTestEnvironment()
{
    for (int i = 0; i < 3; ++i) {
        if (m_saved[i])
            ::setenv(kVars[i], m_saved[i]->c_str(), 1);
        else
            ::unsetenv(kVars[i]);
    }
    if (m_savedMachineRuntime)
        ::setenv(kMachineRuntimeVar, m_savedMachineRuntime->c_str(), 1);
    else
        ::unsetenv(kMachineRuntimeVar);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

// Only the pointer is kept, so the name must outlive the object.
ScopedVariable::ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name)
{
    if (const char* old = std::getenv(name))
        m_old = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedVariable::~ScopedVariable()
{
    if (m_old)
        ::setenv(m_name, m_old->c_str(), 1);
    else
        ::unsetenv(m_name);
}

fs::path testExecutableDir()
{
    // An unreadable link gives an empty path instead of an exception.
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

} // namespace zxp::testing
