// Install folder resources: the graphics assets, the satellites, the help, the version and the logs.
#include "frontend-api/Resources.h"

#include "base/Version.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/LogFile.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

#include <cstdarg>
#include <memory>

// The picture behind a bitmap handle. The load call creates it with new and
// ZxpFEApi_ZxpGrAss_DeleteBitmap deletes it, so a caller hands back each handle once.
struct ZxpBitmapObject
{
    QImage image;
};
struct ZxpIconObject
{
    QImage image;
};
// Holds a share of the string table, so strings looked up through the handle stay valid while it
// lives, and freeing the handle drops just this share.
struct ZxpSatelliteObject
{
    std::shared_ptr<const zxp::ui::res::StringTable> table;
};

namespace zxp::feapi {

namespace fs = std::filesystem;
using ui::res::GraphicsAssets;

namespace {

// Null and text that toUtf8 cannot convert both give nullopt, so callers need a single check for a
// bad name.
std::optional<std::string> narrowName(const char16_t* text)
{
    if (text == nullptr)
        return std::nullopt;
    return platform::toUtf8(text);
}

// A library path as callers pass it: absolute, or relative to the install folder, never to the
// current folder.
std::optional<fs::path> installPath(const char16_t* text)
{
    const auto narrow = narrowName(text);
    if (!narrow || narrow->empty())
        return std::nullopt;
    fs::path p(*narrow);
    if (p.is_relative())
        p = platform::placePath(platform::Place::InstallDir) / p;
    return p;
}

std::u16string logFolder()
{
    std::u16string folder =
        platform::toUtf16Lossy((platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+").string());
    // The trailing slash lets ZxpFEApi_MakeLogFilePath append a bare file name;
    // ZxpFEApi_GetLogFolderLocation returns it as part of the text.
    folder.push_back(u'/');
    return folder;
}

// Turns a copy into a status: a null buffer and a copy that copyToBuffer rejects both give the
// insufficient-buffer failure.
std::uint32_t copyOut(std::u16string_view text, char16_t* buffer, std::uint32_t length)
{
    return buffer != nullptr && platform::copyToBuffer(text, buffer, length)
               ? code::Ok
               : codes::windowsFailure(win::ERROR_INSUFFICIENT_BUFFER);
}

ZxpIconHandle iconHandle(std::uint32_t id, QSize size)
{
    Library::instance();
    // The low 16 bits alone name the picture: id 0x10065 asks for 0x65, which is 101.
    QImage image = GraphicsAssets::instance().iconImage(id & 0xFFFF, size);
    if (image.isNull())
        return nullptr;
    return new ZxpIconObject{std::move(image)};
}

} // namespace

// InstallVersion alone decides the result. When the key opens but that value is missing, the other
// two numbers are still filled in and NotFound is returned; when the key cannot be opened, v stays
// as the caller passed it.
std::uint32_t installedVersion(InstalledVersion& v)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, reg::kClient, reg::kRead) != win::ERROR_SUCCESS)
        return code::NotFound;
    const auto version = key.readDword(u"InstallVersion");
    v.version = version.value_or(0);
    v.bugFix = key.readDword(u"InstallBugFix").value_or(0);
    v.build = key.readDword(u"InstallBuild").value_or(0);
    return version ? code::Ok : code::NotFound;
}

InstalledVersion shownVersion()
{
    InstalledVersion v;
    if (installedVersion(v) != code::Ok) {
        // All three fields are replaced, because a failed installedVersion may have left a
        // recorded bug fix or build number behind. The major number goes in the upper half, so 4.1
        // becomes 0x00040001.
        v.version = static_cast<std::uint32_t>(kVersionMajor) << 16 | static_cast<std::uint32_t>(kVersionMinor);
        v.bugFix = static_cast<std::uint32_t>(kVersionPatch);
        v.build = 0;
    }
    return v;
}

// Joins the numbers from shownVersion with the recorded description. Version 0x00040001 splits
// into 4 and 1, so with bug fix 2, build 0 and description Beta the text is 4.1.2 Beta; a build of
// 77 would put .77 before the description.
std::u16string formatVersionText(bool& prerelease)
{
    const InstalledVersion v = shownVersion();
    std::u16string description;
    // The description is cut to 100 characters before it is compared or shown. When it cannot be
    // read it stays empty, and then no space is added to the text either.
    if (auto d = reg::readText(win::HKEY_LOCAL_MACHINE, reg::kClient, u"InstallDescription"))
        description = d->substr(0, 100);
    prerelease = platform::equalsNoCase(description, u"beta");
    const std::u16string part = description.empty() ? std::u16string() : u" " + description;
    if (v.build != 0)
        return formatWide(u"%d.%d.%d.%d%s", v.version >> 16, v.version & 0xFFFF, v.bugFix, v.build, part.c_str());
    return formatWide(u"%d.%d.%d%s", v.version >> 16, v.version & 0xFFFF, v.bugFix, part.c_str());
}

bool loadAssetPng(std::uint32_t id, QByteArray& block, QImage& image)
{
    Library::instance();
    block = GraphicsAssets::instance().pngBytes(id & 0xFFFF);
    if (!block.isEmpty() && image.loadFromData(block, "PNG"))
        return true;
    // Bytes that were found but did not decode are dropped too, so the caller is not left with a
    // block that has no picture.
    block.clear();
    image = QImage();
    return false;
}

} // namespace zxp::feapi

using namespace zxp::feapi;

extern "C" {

// Returns the address of the shared assets object, or null when the assets are not present. The
// caller does not own it and must not free it.
void* ZxpFEApi_ZxpGrAss_GetHandle(void)
{
    Library::instance();
    return GraphicsAssets::instance().present() ? &GraphicsAssets::instance() : nullptr;
}

ZxpBitmapHandle ZxpFEApi_ZxpGrAss_LoadBitmap(std::uint32_t id)
{
    Library::instance();
    QImage image = GraphicsAssets::instance().bitmap(id & 0xFFFF);
    if (image.isNull())
        return nullptr;
    return new ZxpBitmapObject{std::move(image)};
}

ZxpIconHandle ZxpFEApi_ZxpGrAss_LoadIcon(std::uint32_t id)
{
    return iconHandle(id, zxp::ui::res::kSmallIconSize);
}

ZxpIconHandle ZxpFEApi_ZxpGrAss_LoadIconEx(std::uint32_t id, int width, int height)
{
    return iconHandle(id, QSize(width, height));
}

void ZxpFEApi_ZxpGrAss_DeleteBitmap(ZxpBitmapHandle bitmap)
{
    // Deleting null does nothing, so the result of a failed load may be passed here.
    delete bitmap;
}

void ZxpFEApi_ZxpGrAss_DestroyIcon(ZxpIconHandle icon)
{
    delete icon;
}

std::uint32_t ZxpFEAPI_ZxpRLMgr_GetCurrentInstallLanguage(void)
{
    return 1033;
}

ZxpSatelliteHandle ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLL(const char16_t* moduleName)
{
    const auto module = narrowName(moduleName);
    if (!module)
        return nullptr;
    auto table = zxp::ui::res::loadSatellite(*module);
    if (!table)
        return nullptr;
    return new ZxpSatelliteObject{std::move(table)};
}

// Tries the module name first and loads the table at fallbackPath when that yields nothing, which
// includes a null module name. A relative fallback path is resolved by installPath.
ZxpSatelliteHandle ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLLEx(const char16_t* fallbackPath, const char16_t* moduleName)
{
    if (ZxpSatelliteHandle h = ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLL(moduleName))
        return h;
    const auto path = installPath(fallbackPath);
    if (!path)
        return nullptr;
    auto table = zxp::ui::res::StringTable::load(*path);
    if (!table)
        return nullptr;
    // Moving the loaded table into a shared pointer gives handles from both routes the same form,
    // so one free call serves them.
    return new ZxpSatelliteObject{std::make_shared<const zxp::ui::res::StringTable>(std::move(*table))};
}

void ZxpFEAPI_ZxpRLMgr_FreeSatelliteResourceDLL(ZxpSatelliteHandle satellite)
{
    delete satellite;
}

std::uint32_t ZxpFEAPI_ZxpRLMgr_LoadStringFromSatellite(ZxpSatelliteHandle satellite, std::uint32_t id,
                                                        char16_t* buffer, std::uint32_t length)
{
    if (satellite == nullptr || !satellite->table)
        return code::NotFound;
    const std::u16string* text = satellite->table->string(id);
    if (text == nullptr)
        return code::NotFound;
    // The string is looked up before the buffer is examined, so an unknown id gives NotFound even
    // with a null buffer, and BufferTooSmall means that the string exists.
    return buffer != nullptr && zxp::platform::copyToBuffer(*text, buffer, length) ? code::Ok : code::BufferTooSmall;
}

std::uint32_t ZxpFEAPI_ZxpRLMgr_LoadString(const char16_t* moduleName, std::uint32_t id, char16_t* buffer,
                                           std::uint32_t length)
{
    const auto module = narrowName(moduleName);
    // A null buffer is reported as NotFound here, not as BufferTooSmall as in the call that takes
    // a handle.
    if (!module || buffer == nullptr)
        return code::NotFound;
    return zxp::ui::res::loadSatelliteString(*module, id, buffer, length);
}

std::uint32_t ZxpFEAPI_ZxpRLMgr_LoadStringDIRECT(const char16_t* libraryPath, std::uint32_t id, char16_t* buffer,
                                                 std::uint32_t length)
{
    const auto path = installPath(libraryPath);
    if (!path || buffer == nullptr)
        return code::NotFound;
    return zxp::ui::res::loadTableString(*path, id, buffer, length);
}

std::uint32_t ZxpFEApi_ShowHelpFile(WindowHandle /*owner*/)
{
    (void)zxp::platform::openDocument(zxp::ui::res::languageFolder() / "ZxpHelp.html");
    return 0;
}

std::uint32_t ZxpFEApi_GetVersion(std::uint32_t* version, std::uint32_t* bugFix, std::uint32_t* build)
{
    if (version == nullptr)
        return code::NotFound;
    // The fields start at zero and are copied out whatever the status, so a caller that gets
    // NotFound because the key cannot be opened sees zeros. The bug fix and build pointers may be
    // null.
    InstalledVersion v;
    const std::uint32_t st = installedVersion(v);
    *version = v.version;
    if (bugFix != nullptr)
        *bugFix = v.bugFix;
    if (build != nullptr)
        *build = v.build;
    return st;
}

int ZxpFEApi_Log(const char16_t* logFile, const char16_t* format, ...)
{
    if (logFile == nullptr || format == nullptr)
        return 0;
    std::u16string text;
    va_list args;
    va_start(args, format);
    bool formatted = true;
    // An exception must not leave through the C interface, and catching it here also lets va_end
    // run on both paths.
    try {
        text = vformatWide(format, args);
    } catch (...) {
        formatted = false;
    }
    va_end(args);
    if (!formatted)
        return 0;
    const auto narrow = zxp::platform::toUtf8(logFile);
    if (!narrow)
        return 0;
    return appendLogText(std::filesystem::path(*narrow), text) ? 1 : 0;
}

std::uint32_t ZxpFEApi_GetLogFolderLocation(char16_t* buffer, std::uint32_t length)
{
    return copyOut(logFolder(), buffer, length);
}

std::uint32_t ZxpFEApi_MakeLogFilePath(char16_t* buffer, std::uint32_t length, const char16_t* fileName)
{
    std::u16string path = logFolder();
    // A null file name leaves just the folder with its slash, the same text as
    // ZxpFEApi_GetLogFolderLocation gives.
    if (fileName != nullptr)
        path += fileName;
    return copyOut(path, buffer, length);
}

} // extern "C"
