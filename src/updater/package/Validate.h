#pragma once
// The updater's validation of a package at a path: every check of CheckPackage with the current
// settings, and a package that fails is deleted at once, with the reason logged and, when asked,
// shown.
#include "updater/core/Host.h"
#include "updater/core/Settings.h"
#include "updater/package/UpdatePackage.h"

namespace zxp::updater {

// 0-6 as CheckPackage; `downloaded` receives the package's version, or no version on failure.
int ValidateDownload(const std::filesystem::path& package, UpdaterSettings& settings, const UpdaterVersion* offered,
                     bool showMessages, UpdaterHost& host, UpdaterVersion& downloaded,
                     const std::filesystem::path& root = MakerRootPath());

} // namespace zxp::updater
