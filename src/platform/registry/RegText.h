#pragma once
// Registry text files ("Windows Registry Editor Version 5.00", UTF-8): what administrators and the
// installer hand over, and what a support case sends back.
//
// Export writes strings as "text" only when the stored bytes are exactly that text and its
// terminator, and a DWORD as dword: only when it is four bytes; anything else is written as hex so
// that an import gives back the same bytes and type.
//
// Import checks the whole text before it changes anything; each hive it touches is changed in one
// transaction. `[-key]` deletes a key and everything below it, `"name"=-` deletes a value.
#include "platform/registry/Registry.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::platform {

struct RegTextError
{
    std::size_t line = 0; // 1-based; 0 when the failure is not in the text (a hive refused the write)
    std::string message;
};

// The key `subKey` of `key` (null or empty: `key` itself) with everything below it.
win::LSTATUS exportRegText(win::HKEY key, const char16_t* subKey, std::string& text);
// ERROR_INVALID_DATA with `error` naming the first bad line; nothing has changed then.
win::LSTATUS importRegText(std::string_view text, RegTextError* error = nullptr);

// The same on files; the export replaces the file atomically.
win::LSTATUS exportRegFile(win::HKEY key, const char16_t* subKey, const std::filesystem::path& file);
win::LSTATUS importRegFile(const std::filesystem::path& file, RegTextError* error = nullptr);

} // namespace zxp::platform
