#pragma once
// The password dialog's status line: which text it shows after opening and after each wrong
// password, and whether another attempt is allowed. A limited medium keeps its counters on itself;
// an unlimited one allows three wrong passwords per dialog.
#include <cstdint>

namespace zxp::roam {

inline constexpr int kAttemptsWithoutLimit = 3;

struct PasswordStatus
{
    std::uint32_t textId = 0; // 0: no text
    int count = -1;           // the number the text shows, -1 when it shows none
    bool error = false;       // no further attempt
    friend bool operator==(const PasswordStatus&, const PasswordStatus&) = default;
};

struct AttemptCounters
{
    bool known = false; // the store could tell them
    std::uint8_t limit = 0;
    std::uint8_t left = 0;
};

// first: the dialog has just opened; readOnly: the store could not write its counters back.
// attemptsWithoutLimit is the dialog's own counter for media without a limit.
PasswordStatus NextPasswordStatus(bool first, bool readOnly, const AttemptCounters& counters,
                                  int& attemptsWithoutLimit);

} // namespace zxp::roam
