#pragma once
// The udev rule that keeps udisks from mounting a medium the removable-media policy blocks: udev
// runs `zxpfsd --udev-verdict DEVICE` as root for every block device that appears, so the rule is
// only ever written for a helper that no one but root can replace.
#include <filesystem>
#include <optional>
#include <string>

namespace zxp::folderfilter {

inline constexpr char kUdevRuleName[] = "61-zentrox-removable.rules";
inline constexpr char kUdevRulesFolder[] = "/etc/udev/rules.d";
// Where the service itself puts the rule at every start: udev reads it beside its other rules, a
// rule of the same name in kUdevRulesFolder takes its place, and it goes with the machine's next
// start, so it always names the helper that runs now.
inline constexpr char kUdevRuntimeRulesFolder[] = "/run/udev/rules.d";

// The rule for this helper; nothing when the path cannot stand in a rule (it must be absolute and
// free of blanks, quotes, '$', '%', '\' and control characters, which udev would read otherwise).
std::optional<std::string> udevRuleText(const std::filesystem::path& helper);

// Why udev must not run the helper as root: a file or a folder on its way that is not root's, or
// that others may write. Empty when it is safe.
std::string unsafeHelperReason(const std::filesystem::path& helper);

// Writes the rule into `folder` (0644, replaced whole); false with the reason.
bool installUdevRule(const std::filesystem::path& helper, const std::filesystem::path& folder, std::string& error);
// Takes the rule away again; a missing rule counts as removed.
bool removeUdevRule(const std::filesystem::path& folder, std::string& error);

} // namespace zxp::folderfilter
