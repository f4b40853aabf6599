#pragma once
// Points every ZENTROX_* place at a fresh temporary folder for the lifetime of the object, and
// restores the previous values afterwards; the machine's run-time place follows the machine folder.
// The test mains make one for the whole process; a test that needs a second, clean set (a new
// "machine") makes its own.
#include <filesystem>
#include <optional>
#include <string>

namespace zxp::testing {

class ScopedTestEnvironment
{
public:
    ScopedTestEnvironment();
    ~ScopedTestEnvironment();
    ScopedTestEnvironment(const ScopedTestEnvironment&) = delete;
    ScopedTestEnvironment& operator=(const ScopedTestEnvironment&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path machineDir() const { return m_root / "machine"; }
    std::filesystem::path userDir() const { return m_root / "user"; }
    std::filesystem::path runtimeDir() const { return m_root / "run"; }

private:
    std::filesystem::path m_root;
    std::optional<std::string> m_saved[3];
    std::optional<std::string> m_savedMachineRuntime;
};

// Sets an environment variable (or, without a value, removes it) for the lifetime of the object and
// puts the old value back.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// The folder holding the test executable's golden files (tests/data beside the sources).
std::filesystem::path testExecutableDir();

} // namespace zxp::testing
