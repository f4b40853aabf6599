#pragma once
// The parts of the firmware's HII database and font protocols the pre-boot programs use (the
// firmware headers this build has do not declare them).
#include <efi.h>

namespace zxp::boot::efi {

using HiiHandle = void*;

struct HiiDatabaseProtocol
{
    EFI_STATUS(EFIAPI* NewPackageList)
    (HiiDatabaseProtocol* self, const void* packageList, EFI_HANDLE driverHandle, HiiHandle* handle);
    EFI_STATUS(EFIAPI* RemovePackageList)(HiiDatabaseProtocol* self, HiiHandle handle);
    EFI_STATUS(EFIAPI* UpdatePackageList)(HiiDatabaseProtocol* self, HiiHandle handle, const void* packageList);
    EFI_STATUS(EFIAPI* ListPackageLists)
    (HiiDatabaseProtocol* self, UINT8 packageType, const EFI_GUID* packageGuid, UINTN* bufferLength,
     HiiHandle* handles);
    // A null handle exports every package list the database holds, one after another.
    EFI_STATUS(EFIAPI* ExportPackageLists)
    (HiiDatabaseProtocol* self, HiiHandle handle, UINTN* bufferSize, void* buffer);
};

inline EFI_GUID HiiDatabaseGuid()
{
    return EFI_GUID{0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
}

inline EFI_GUID HiiFontGuid()
{
    return EFI_GUID{0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
}

} // namespace zxp::boot::efi
