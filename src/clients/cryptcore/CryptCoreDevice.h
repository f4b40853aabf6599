#pragma once
// The crypto-core device as its senders see it: open it, send a control code with an 84-byte
// record whose pointer fields address the sender's own buffers, read the status back from the
// record. The client carries the pointed-to bytes to the device and writes the device's output
// back through the same pointers, splitting long data into several requests.
#include <cstdint>

#include "clients/cryptcore/CryptCoreRequest.h"
#include "devices/devicelink/DeviceLink.h"

namespace zxp::cryptcore {

class CryptCoreDevice
{
public:
    // False when the device is not there.
    bool open();
    bool isOpen() const { return m_link.isOpen(); }
    void close() { m_link.close(); }

    // The device call: false when the request could not be delivered (the record's status is
    // then not the device's). Any number of threads may share one device.
    bool ioctl(std::uint32_t code, CryptCoreRequest& record);

private:
    bool send(std::uint32_t code, CryptCoreRequest& record, std::uint64_t streamOffset, const std::uint8_t* a,
              std::size_t aLength, const std::uint8_t* b, std::size_t bLength, const std::uint8_t* c,
              std::size_t cLength, std::uint8_t* out, std::size_t outLength);

    devicelink::DeviceHandle m_link;
};

// A request with the suite's tag, the size and `operation`; everything else 0.
CryptCoreRequest newRequest(std::uint32_t operation);

// The same, in the shape of a device handle.
CryptCoreDevice* cc_open();
bool cc_ioctl(CryptCoreDevice* device, std::uint32_t code, CryptCoreRequest& record);
void cc_close(CryptCoreDevice* device);

} // namespace zxp::cryptcore
