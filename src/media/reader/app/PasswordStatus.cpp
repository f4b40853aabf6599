/*
 * Picks the password dialog's status by precedence: a read-only store, then unknown counters, then
 * the medium's own limit, and last the dialog's counter.
 */
#include "media/reader/app/PasswordStatus.h"

namespace zxp::roam {

PasswordStatus NextPasswordStatus(bool first, bool readOnly, const AttemptCounters& counters, int& attemptsWithoutLimit)
{
    if (readOnly)
        return {140, -1, true};
    if (!counters.known)
        return {139, -1, true};
    if (counters.limit > 0) {
        if (counters.left == 0)
            return {133, -1, true};
        if (counters.left == 1)
            return {134, -1, false};
        if (!first)
            return {136, counters.left, false};
        // Nothing to say while no attempt has been used.
        if (counters.left != counters.limit)
            return {135, counters.left, false};
        return {};
    }
    if (first)
        return {};
    // Starting from 3, the first two wrong passwords leave 2 and 1 and show 137; the third leaves
    // 0 and ends with 138.
    --attemptsWithoutLimit;
    if (attemptsWithoutLimit > 0)
        return {137, -1, false};
    return {138, -1, true};
}

} // namespace zxp::roam
