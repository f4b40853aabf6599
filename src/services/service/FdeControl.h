#pragma once
// The service's way to the full-disk encryption driver host: one `ZxpFdeRequest` record
// (fde::client::FdeRequest, wiped storage: it carries digests) per request on the host's private
// control device (or, for the few codes served only there, its public one).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/fdecontrol/RequestRecord.h"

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

// The driver host as one caller may reach it through the service: each request passes the host's
// relay rule for the caller before it is sent.
class CallerGate final : public FdeControl
{
public:
    CallerGate(FdeControl& host, std::function<bool(fde::RelayedCaller)> admits)
        : m_host(host), m_admits(std::move(admits))
    {}
    bool admits(std::uint32_t code, std::uint32_t sub = fde::kEverySub) const
    {
        const auto who = fde::RelayRuleFor(code, sub);
        return who && m_admits(*who);
    }
    FdeTransport send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record) override
    {
        const std::uint32_t sub = fde::RelayHasSubRequests(code) ? record.u32(fde::kRecordParameters) : fde::kEverySub;
        if (!admits(code, sub))
            return FdeTransport::Refused;
        return m_host.send(device, code, record);
    }

private:
    FdeControl& m_host;
    std::function<bool(fde::RelayedCaller)> m_admits;
};

// The driver host's control devices, opened for each request.
class DriverHostControl final : public FdeControl
{
public:
    FdeTransport send(FdeDevice device, std::uint32_t code, fde::client::FdeRequest& record) override;
};

} // namespace zxp::service
