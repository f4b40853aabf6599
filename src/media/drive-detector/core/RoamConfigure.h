#pragma once
// The Configure command of a file-mode or container drive: enable, change or remove its
// portable-reader password, with the reader deployed or taken off to match. The dialog, the token
// and the re-classification are seams; the deployment runs through `DeploymentSeams`.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "media/drive-detector/core/RoamDeployment.h"

namespace zxp::rdd {

// The configure dialog's answer for "remove the portable reader".
inline constexpr int kConfigureRemove = 1059;

struct ConfigureSeams
{
    std::function<bool()> loggedIn;
    std::function<std::uint8_t()> policyAttemptLimit;
    std::function<std::uint32_t(char letter, bool readerInSubfolder, std::uint8_t& limit, std::uint8_t& attemptsLeft)>
        passwordState;
    // The dialog: IDOK (1) with the digest and the limit, IDCANCEL (2), kConfigureRemove or -1.
    std::function<int(std::uint8_t policyMaximum, std::array<std::uint8_t, 20>& digest, std::uint8_t& limit)> dialog;
    std::function<void()> classify;
};

// True when the drive was changed as the user asked; the digest is wiped on every path.
bool ConfigureRoam(DriveEntry& entry, const std::filesystem::path& root, const ConfigureSeams& configure,
                   const DeploymentSeams& deployment);

} // namespace zxp::rdd
