// ZXPKTW_OpenTransferData over any bytes: a parsed record only for a sound one, freed again; the
// record and name readers behind it see the same input.
#include "clients/keytransfer/TransferRecord.h"
#include "clients/keytransfer/ZxpKtw.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    void* record = nullptr;
    const std::uint32_t s = ZXPKTW_OpenTransferData(&record, data, static_cast<std::uint32_t>(size));
    if ((s == 0) != (record != nullptr))
        std::abort();
    if (record != nullptr) {
        if (size != zxp::ktw::kRecordSize || std::memcmp(record, data, size) != 0)
            std::abort();
        void* blob = nullptr;
        std::uint32_t length = 0;
        if (ZXPKTW_ReadTransferFile(record, &blob, &length, 0, 0) != 0 || length != size)
            std::abort();
        ZXPKTW_FreeTransferData(blob);
    }
    ZXPKTW_FreeTransferData(record);
    zxp::ktw::Request q;
    zxp::ktw::Update u;
    (void)zxp::ktw::readRequest({data, size}, q);
    (void)zxp::ktw::readUpdate({data, size}, u);
    return 0;
}
