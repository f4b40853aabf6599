#pragma once
// The library's process-wide state, made on first use rather than at load time, so that nothing is
// read before the program (or a test) has set up its places: the start-up log, the install folder,
// the graphics assets, the crypto-core connection and the library's own texts.
#include "ui/resources/Satellite.h"

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zxp::cryptcore {
class CryptCoreDevice;
}

namespace zxp::feapi {

class Library
{
public:
    static Library& instance();
    ~Library();

    // The install folder as text, ending in a separator.
    const std::u16string& installFolder() const { return m_installFolder; }
    // The library's texts: its satellite when installed, else the built-in ones.
    const ui::res::ResourceModule& resources() const { return m_resources; }
    std::u16string string(std::uint32_t id) const { return m_resources.string(id); }
    // String 57345.
    const std::u16string& applicationTitle() const { return m_title; }

    // The 16 x 16 list icons of bitmap 181 (empty when the asset bundle is missing).
    const std::vector<QImage>& listImages();

    // The crypto-core device, null while it is not open.
    cryptcore::CryptCoreDevice* cryptCore() const;

    bool startupLogOn() const { return m_logOn; }
    void writeStartupLog(bool withTime, std::u16string_view text) const;
    const std::filesystem::path& startupLogPath() const { return m_logPath; }

    // Tests: tears the state down (as at unload) so that the next use builds it again.
    static void resetForTesting();

private:
    Library();
    void construct();
    void initInstance();
    void exitInstance();

    bool m_logOn = false;
    std::filesystem::path m_logPath;
    std::u16string m_installFolder;
    ui::res::ResourceModule m_resources;
    std::u16string m_title;
    std::once_flag m_imagesOnce;
    std::vector<QImage> m_listImages;
    cryptcore::CryptCoreDevice* m_cryptCore = nullptr;
};

// One line of the start-up log (nothing while it is off). The text carries its own line end.
void startupLog(bool withTime, std::u16string_view text);
// printf-style, as ZxpFEApi_Log formats.
void startupLogf(bool withTime, const char16_t* format, ...);

} // namespace zxp::feapi
