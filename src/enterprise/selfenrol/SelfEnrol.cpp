#include "enterprise/selfenrol/SelfEnrol.h"

#include "platform/registry/RegistryKey.h"

namespace zxp::selfenrol {

bool selfEnrolmentEnabled()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kClientKey) != win::ERROR_SUCCESS)
        return false;
    const auto value = key.readDword(kEnableSelfEnrolmentValue);
    return value && *value != 0;
}

Outcome attemptSelfEnrolment()
{
    if (!selfEnrolmentEnabled())
        return {kExitNotEnabled, "Self-enrolment is not enabled on this workstation. Ask your administrator to "
                                 "enrol you."};
    return {kExitNotAvailable, "Self-enrolment is enabled, but Zentrox+ on this system does not enrol users itself. "
                               "Ask your administrator to enrol you."};
}

} // namespace zxp::selfenrol
