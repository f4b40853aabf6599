#pragma once
// What the key-transfer library hands out (a blob from ZXPKTW_ProcessTransferData or a record from
// ZXPKTW_OpenTransferData), wiped and given back when it goes.
#include "clients/keytransfer/ZxpKtw.h"
#include "platform/SecureBuffer.h"

#include <cstdint>
#include <span>

namespace zxp::ktw {

struct TransferBlob
{
    void* data = nullptr;
    std::uint32_t length = 0;

    TransferBlob() = default;
    TransferBlob(const TransferBlob&) = delete;
    TransferBlob& operator=(const TransferBlob&) = delete;
    ~TransferBlob() { reset(); }

    void reset()
    {
        if (data != nullptr) {
            secureWipe(data, length);
            ZXPKTW_FreeTransferData(data);
        }
        data = nullptr;
        length = 0;
    }
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data), length}; }
};

} // namespace zxp::ktw
