/*
 * Runs the configure dialog for one drive and carries out its answer through RemoveRoam and
 * SetupZentroxRoam. A login is required before anything is read or shown. After a successful
 * change the drive is classified again and then the message is shown; a cancelled or failed dialog
 * changes nothing.
 */
#include "media/drive-detector/core/RoamConfigure.h"

#include <string.h> // explicit_bzero

namespace zxp::rdd {

bool ConfigureRoam(DriveEntry& entry, const std::filesystem::path& root, const ConfigureSeams& configure,
                   const DeploymentSeams& deployment)
{
    if (!configure.loggedIn())
        return false;
    const std::uint8_t policyMaximum = configure.policyAttemptLimit();
    std::uint8_t limit = policyMaximum;
    const bool hadPassword = (entry.keyState & keystate::HasRoamPassword) != 0;
    if (hadPassword) {
        std::uint8_t configured = 0, left = 0;
        // Only a successful query replaces the policy maximum as the limit the dialog starts with.
        if (configure.passwordState(entry.letter, ReaderInSubfolder(root), configured, left) == 0)
            limit = configured;
    }
    std::array<std::uint8_t, 20> digest{};
    const int answer = configure.dialog(policyMaximum, digest, limit);
    bool done = false;
    if (answer == 1) {
        // Changing a password means removing the old deployment first; when that fails, nothing
        // new is deployed.
        if (hadPassword && !RemoveRoam(entry, root, deployment)) {
            explicit_bzero(digest.data(), digest.size());
            return false;
        }
        done = SetupZentroxRoam(entry, root, digest, limit, hadPassword ? roamtext::Updating : roamtext::Enabling,
                                deployment);
        if (done) {
            configure.classify();
            if (deployment.showMessage)
                deployment.showMessage(hadPassword ? Message::ReaderPasswordChanged : Message::ReaderEnabled, entry,
                                       {});
        }
    } else if (answer == kConfigureRemove) {
        done = RemoveRoam(entry, root, deployment);
        if (done) {
            configure.classify();
            if (deployment.showMessage)
                deployment.showMessage(Message::ReaderRemoved, entry, {});
        }
    }
    explicit_bzero(digest.data(), digest.size());
    return done;
}

} // namespace zxp::rdd
