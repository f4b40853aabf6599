/*
 * Plays the disk, the policy and the container creation for the wizard: calls() fills a
 * WizardCalls with lambdas that answer from the plain fields of one FakeDisk and append
 * reservations, creations, dismounts and errors to its log. A test sets the fields, runs the
 * wizard on the result and then reads log, reserved or progressReports. Many of the lambdas hold a
 * pointer to the FakeDisk, so it has to stay in place and outlive the calls made from it.
 */
#pragma once
// The creation wizard's calls over a file system of a few folders and files in memory, with a
// creation that reports progress; shared by the wizard's tests and the manager's.
#include "media/containers/windows/CreateWizard.h"
#include "platform/text/Text.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zxp::vdman::testing {

// A file system of a few folders and files, with the free space and kind of volume of each folder.
struct FakeDisk
{
    std::set<std::string> folders{"/docs/", "/fat/"};
    std::map<std::string, std::uint64_t> files;
    std::uint64_t freeBytes = 100ull << 30;
    std::set<std::string> reserved;
    std::vector<std::string> log;
    // Atomic because a creation may count here on a worker thread while a test polls the number
    // from the window's thread.
    std::atomic<int> progressReports{0};
    // The creation: progress reports until told to stop (or `steps` of them).
    int steps = 3;
    // Returned when the loop in create runs out; a creation stopped through progress returns
    // kCreationCancelled instead.
    std::uint32_t createStatus = 0;
    bool policyKey = false;
    std::uint32_t policyFlags = 0; // the machine's policy word
    bool sparse = true;            // whether every volume takes sparse files

    WizardCalls calls()
    {
        WizardCalls c;
        c.exists = [this](const std::string& p) { return folders.count(p) != 0 || files.count(p) != 0; };
        c.isDirectory = [this](const std::string& p) { return folders.count(p) != 0; };
        c.compressed = [](const std::string&) { return false; };
        c.fatVolume = [](const std::string& folder) { return folder == "/fat/"; };
        c.freeBytes = [this](const std::string&) { return std::optional<std::uint64_t>(freeBytes); };
        // at() throws for a path that is not in files, so a test has to add the file before the
        // wizard opens it.
        c.openExisting = [this](const std::string& p) { return std::optional<std::uint64_t>(files.at(p)); };
        c.folderWritable = [](const std::string&) { return true; };
        // Changes reserved but not files, so exists still answers false for a path that is merely
        // reserved.
        c.reserve = [this](const std::string& p) {
            log.push_back("reserve " + p);
            reserved.insert(p);
            return true;
        };
        c.removeReservation = [this](const std::string& p) {
            log.push_back("release " + p);
            reserved.erase(p);
        };
        c.sparseVolume = [this](const std::string&) { return sparse; };
        c.lastPath = [] { return std::u16string(u"/docs/"); };
        c.saveLastPath = [](std::u16string_view) {};
        c.policyKey = [this](std::uint32_t, std::uint8_t& slot, std::u16string& name, std::uint32_t& keyId,
                             std::uint16_t& keySubId) {
            if (!policyKey)
                return false;
            slot = 2;
            name = u"Policy key";
            keyId = 0xAB;
            keySubId = 1;
            return true;
        };
        c.policyFlag = [this](std::uint32_t, std::uint32_t mask) { return (policyFlags & mask) != 0; };
        c.targetScore = [](std::uint32_t, std::uint32_t&, std::uint32_t&) { return 0u; };
        c.hash = [](const SecureBuffer& utf8, std::uint8_t digest[20]) {
            // The digest is the text's length in bytes repeated twenty times: eight bytes give 8
            // throughout, which create then logs through digest[0].
            std::fill(digest, digest + 20, static_cast<std::uint8_t>(utf8.size()));
            return 0u;
        };
        c.lettersInUse = [] { return DriveMask{1u << 5}; };
        c.create = [this](std::uint32_t, std::uint16_t, const std::u16string& path, const std::u16string& drive,
                          std::uint32_t format, std::uint64_t size, std::uint32_t protection,
                          const std::uint8_t* digest,
                          const std::function<std::uint32_t(std::uint64_t, std::uint64_t)>& progress) {
            log.push_back("create " + platform::toUtf8Lossy(path) + " " + platform::toUtf8Lossy(drive) + " " +
                          std::to_string(format) + " " + std::to_string(size >> 20) + " " + std::to_string(protection) +
                          " " + std::to_string(digest[0]));
            // With a negative steps the first half of the condition is always true, so a nonzero
            // answer from progress is what ends the loop. With 3 the reports are 0, 1 and 2 of 3.
            for (int i = 0; steps < 0 || i < steps; ++i) {
                // Counted before progress is called, so a count of 2 means that the first report
                // was answered with zero.
                ++progressReports;
                if (progress(static_cast<std::uint64_t>(i), 3) != 0)
                    return kCreationCancelled;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return createStatus;
        };
        c.dismount = [this](const std::u16string&) { log.push_back("dismount"); };
        c.errorReport = [this](QWidget*, std::uint32_t status, std::uint32_t textId) {
            log.push_back("error " + std::to_string(status) + " " + std::to_string(textId));
        };
        c.errorText = [](std::uint32_t) { return std::u16string(u"The disk is full."); };
        c.settleMilliseconds = 0;
        return c;
    }
};

} // namespace zxp::vdman::testing
