#pragma once
// Tests that mount something do it in a mount namespace of their own, so that nothing they mount
// is seen by the machine or left behind when they fail half-way.
#include <functional>
#include <string>

namespace zxp::testing {

// The exit status of a child whose test found what it needs missing here; the parent skips.
inline constexpr int kChildSkipped = 77;

// Moves this process into a new mount namespace whose mounts propagate nowhere. Empty on success,
// else why it could not (usually: not root).
std::string enterPrivateMountNamespace();

// Runs fn in a forked child that first enters a private mount namespace, so the parent's table
// never moves. Returns fn's status as runInChild does, and kChildSkipped without running fn when
// the namespace could not be made.
int runWithPrivateMounts(const std::function<int()>& fn);

} // namespace zxp::testing
