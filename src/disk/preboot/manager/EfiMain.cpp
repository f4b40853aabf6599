// zxbtmgrx.efi: the pre-boot manager's entry point inside UEFI.
#include <efi.h>

#include <new>

#include "disk/preboot/efi/EfiFirmware.h"
#include "disk/preboot/keys/LoaderDatIssuerKey.h"
#include "disk/preboot/manager/Manager.h"
#include "formats/disk/PrebootFiles.h"

namespace {

// Nothing runs before efi_main but the relocation of the image, so the state is built here, in
// storage of the image's own that outlives every caller: the exit notification reads it while the
// system's loader runs.
alignas(zxp::boot::ManagerState) unsigned char g_state[sizeof(zxp::boot::ManagerState)];

// Kept in the image whole, so that the installer never mistakes the manager for a system loader.
struct ImageMarker
{
    char text[sizeof(zxp::disk::managermark::kImageMarker)];
};
constexpr ImageMarker makeImageMarker()
{
    ImageMarker marker{};
    for (std::size_t i = 0; i < sizeof marker.text; ++i)
        marker.text[i] = zxp::disk::managermark::kImageMarker[i];
    return marker;
}
[[gnu::used]] const ImageMarker g_imageMarker = makeImageMarker();

} // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    zxp::boot::efi::EfiFirmware firmware(image, systemTable);
    auto* state = new (g_state) zxp::boot::ManagerState();
    state->loaderDatKey = zxp::boot::kLoaderDatIssuerKey;
    return zxp::boot::ZxbtMain(firmware, state);
}
