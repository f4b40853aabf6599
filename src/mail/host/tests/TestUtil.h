#pragma once
// Small helpers the mail host's tests share: files, a shell-free command runner, a fresh Maildir.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::mail::test {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);
// Runs argv (no shell) and gives its standard output; exitCode gets its exit status.
std::string runCapture(const std::vector<std::string>& argv, int* exitCode = nullptr);
// The same with standard input from a file and extra environment entries ("NAME=value").
std::string runCapture(const std::vector<std::string>& argv, const std::filesystem::path& input,
                       const std::vector<std::string>& environment, int* exitCode, std::string* standardError);
bool toolExists(const std::string& program);
// A fresh folder below the test's temporary root.
std::filesystem::path freshFolder(const std::string& name);

} // namespace zxp::mail::test
