#pragma once
// One line for a person who reads a program's standard error: the text of a result code with the
// code beside it, "The system cannot find the file specified. (0xC0000034)". The driver host's
// status codes get the text of the Windows error they stand for; a code without any text is
// shown alone.
#include <cstdint>
#include <string>

namespace zxp::errortext {

std::string describeResult(std::uint32_t code);
// A Windows error number (registry calls, files): "Access is denied. (error 5)".
std::string describeWindowsError(std::uint32_t error);

} // namespace zxp::errortext
