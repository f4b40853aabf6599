#pragma once
// The policy word rules: key-file words mapped onto machine bits, the removable-media modes and
// suspension periods, and the group-code list that says which tokens may log in on this machine.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zxp::feapi {

std::uint32_t convertKeyFilePolicyToMachinePolicy(std::uint32_t keyFileWord, std::uint32_t machineWord);

// Key-file word 1, bits 17-20.
constexpr std::uint32_t removableMediaMode(std::uint32_t word1)
{
    return (word1 >> 17) & 0xF;
}
// Minutes for a suspension period code (word 2, bits 0-2); nullopt when suspension is not allowed.
std::optional<std::int32_t> suspensionMinutes(std::uint32_t word2);

struct GroupCodeRange
{
    std::uint32_t low;
    std::uint32_t high;
};

struct GroupCodeList
{
    std::vector<std::uint32_t> codes;
    std::vector<GroupCodeRange> ranges;
    std::vector<std::u16string_view> ignored; // items that are not numbers

    bool empty() const { return codes.empty() && ranges.empty(); }
    bool allows(std::uint32_t code) const;
};

// Comma-separated items, each a decimal code or two joined by a hyphen (either order).
GroupCodeList parseGroupCodeList(std::u16string_view text);

// Whether this process runs with administrator rights: the machine's administrator policy (root,
// or a member of its administrators' groups) applied to the process's account.
bool isAdministrator();
// Tests: replaces the rights test; an empty function puts the real one back.
void setAdministratorTestForTesting(bool (*test)());

} // namespace zxp::feapi
