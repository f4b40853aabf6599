#pragma once
// The version text and the PNG pictures of the graphics assets, for the library's dialogs.
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <string>

namespace zxp::feapi {

struct InstalledVersion
{
    std::uint32_t version = 0; // major << 16 | minor
    std::uint32_t bugFix = 0;
    std::uint32_t build = 0;
};

// 0 and the numbers, or NotFound when the install's version is not recorded.
std::uint32_t installedVersion(InstalledVersion& v);
// The version windows show: the installation's, else (a build run from its tree) the build's own.
InstalledVersion shownVersion();

// "4.1.2 Beta", "4.1.2.77"; prerelease when the description is "beta" (any case).
std::u16string formatVersionText(bool& prerelease);

// PNG resource `id` (low 16 bits) of the graphics assets: its bytes and the decoded picture, which
// the caller keeps together; false and both empty when either cannot be had.
bool loadAssetPng(std::uint32_t id, QByteArray& block, QImage& image);

} // namespace zxp::feapi
