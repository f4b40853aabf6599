#pragma once
// What the pre-boot manager finds on this machine, as lines of text: disks in handle order,
// partitions, loader marks and flags, the ZXPFS files, status entries and which partitions are
// filtered, the boot log, the keyboard file, and from the boot volume the configuration, language
// texts and the authorisation file's verdict. The same function runs in the firmware and in
// `zxbtinfo`, reads only, and prints nothing that differs between the two (no addresses, no time).
#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"
#include "disk/preboot/core/Rsa.h"

namespace zxp::boot {

using DescribeSink = void (*)(void* context, const char* line);

// `database` must have been built with readOnly. `loaderKey` is the key loader.dat is checked with
// (null: no key, every file fails).
void DescribeBootEnvironment(Firmware& firmware, const DiskDatabase& database, const RsaPublicKey* loaderKey,
                             DescribeSink sink, void* context);

} // namespace zxp::boot
