/*
 * Carries out the steps of the unattended encryption start with the real libraries: ZXPCOMM for
 * settings and the start itself, ZXPUKILS for the keyboard, and the boot loader language update.
 * The class keeps no state and hands library results straight back, so the order of the steps and
 * the handling of errors rest with the code that uses the interface.
 */
#include "disk/progress/ui/LibraryHost.h"

#include "clients/keyboard/KeyboardLayouts.h"
#include "clients/keyboard/ZxpUkils.h"
#include "clients/service/ZxpComm.h"
#include "common/servicecalls/BootLoaderLanguage.h"
#include "disk/validation/ZxpValFde.h"

namespace zxp::epic {

namespace {

constexpr std::uint32_t kRegDword = 4;

class LibraryAutoStartCalls final : public AutoStartCalls
{
public:
    std::uint32_t makeAdjustment(const char16_t* name, std::uint32_t value) override
    {
        return ZXPCOMM_CORE_MakeAdjustments(kClientKey, name, kRegDword, value, nullptr, 0);
    }
    std::uint32_t startAutoEncryption(std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme) override
    {
        return ZXPCOMM_FDE_StartAutoEncryption(disk, mask, scheme, kAutoStartSetupFlags, kAutoStartFailureLimit);
    }
    void keyboardInitialize() override { ZXPUKILS_Initialize(); }
    void keyboardUninitialize() override { ZXPUKILS_Uninitialize(); }
    // Goes from the session layout to its table entry, then to a keyboard handle, and back to a
    // KLID. 0 means that no usable keyboard was found at one of these steps.
    std::uint32_t currentLoaderKlid() override
    {
        // The session types with its first layout.
        const std::vector<keyboard::SessionLayout> layouts = keyboard::sessionLayouts();
        if (layouts.empty())
            return 0;
        const keyboard::LayoutInfo* info = keyboard::findLayout(layouts.front().layout, layouts.front().variant);
        // A layout missing from the table gives a null handle, so the check below covers both
        // failed lookups.
        ZXP_HKL current = info != nullptr ? ZXPUKILS_GetHKLFromKLID(info->klid) : nullptr;
        if (current == nullptr || ZXPUKILS_IsKeyboardAvailable(current) == 0)
            return 0;
        return ZXPUKILS_GetHKLAsKLID(current);
    }
    std::uint32_t makeKeyboardFile(const std::u16string& path, std::uint32_t klid, std::uint32_t flag) override
    {
        return ZXPUKILS_MakeKeyboardFile(path.c_str(), klid, flag);
    }
    std::uint32_t installKeyboardMap(const std::u16string& ntPath) override
    {
        return ZXPUKILS_InstallKeyboardMap(ntPath.c_str());
    }
    void updateBootLanguage(common::DiagLogFile& log) override
    {
        log.WriteLine(u"Setting Boot language\n");
        std::uint32_t efi = 0;
        common::BootLanguageOptions options;
        // UEFI is assumed only when the check succeeds and reports it; a failed check counts as
        // not UEFI.
        options.uefi = ZXPVALFDE_CheckSystemType(nullptr, &efi) == 0 && efi != 0;
        options.langId = 0; // the suite's own language
        options.log = &log;
        common::UpdateBootLoaderLanguage(options);
    }
};

} // namespace

std::unique_ptr<AutoStartCalls> makeLibraryAutoStartCalls()
{
    return std::make_unique<LibraryAutoStartCalls>();
}

} // namespace zxp::epic
