#pragma once
// The service's way to the full-disk encryption driver host: one `ZxpFdeRequest` record
// (fde::client::FdeRequest, wiped storage: it carries digests) per request on the host's private
// control device (or, for the few codes served only there, its public one).
#include <cstddef>
#include <cstdint>

#include "disk/driver/client/FdeProtocol.h"
#include "disk/driver/client/RequestRecord.h"

namespace zxp::service {

enum class FdeDevice
{
    Private,
    Public,
};

enum class FdeTransport
{
    Answered, // the record came back; its result field tells the outcome
    NoDevice, // no driver host serves the device on this machine
    Failed,   // the host refused the request at the transport or did not answer
    Refused,  // not sent: the caller the service acts for may not ask this
};

class FdeControl
{
public:
    virtual ~FdeControl() = default;
    // Sends the record and puts the answer in its place.
    virtual FdeTransport send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record) = 0;
};

// The driver host's control devices, opened for each request.
class DriverHostControl final : public FdeControl
{
public:
    FdeTransport send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record) override;
};

} // namespace zxp::service
