#pragma once
// The detector's optional diagnostic log: a UTF-16LE text file with a byte-order mark, one line
// per message, indented with a TAB for each level of nesting of the operation that wrote it. Off
// unless start-up switches it on; every line is its own open, append and close, under one lock so
// lines of concurrent threads land whole. The nesting depth belongs to each thread. Callers never
// hand it passwords, keys or file contents.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::rdd {

inline constexpr std::size_t kMaxDiagLine = 1023;

// An empty path switches logging off.
void SetDiagLogFile(const std::filesystem::path& path);
bool DiagLogOn();

// Appends one line (cut to 1,023 characters); nothing when logging is off or the file cannot be
// opened.
void DiagPrint(std::u16string_view text);
void DiagPrintf(const char16_t* format, ...);

void DiagEnter();
void DiagLeave();
int DiagDepth();

// Enter on construction, leave on every exit.
class DiagScope
{
public:
    DiagScope() { DiagEnter(); }
    ~DiagScope() { DiagLeave(); }
    DiagScope(const DiagScope&) = delete;
    DiagScope& operator=(const DiagScope&) = delete;
};

// The five lines a run starts with when the user chose a file.
void DiagWriteBanner();

} // namespace zxp::rdd
