#pragma once
// What the key-transfer tests and their peer process share.
#include "clients/keytransfer/Transfer.h"
#include "clients/zxpapi/KeyFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::ktw::testing {

// Answers the library's questions from fields, and counts them.
class ScriptedUi : public TransferUi
{
public:
    std::optional<unsigned> pick;
    bool agree = true;
    int picks = 0, confirmations = 0;
    RequestView lastRequest;
    UpdateView lastUpdate;

    std::optional<unsigned> pickKey(WindowHandle, const RequestView& request, const std::vector<KeyChoice>&) override
    {
        ++picks;
        lastRequest = request;
        return pick;
    }
    bool confirmImport(WindowHandle, const UpdateView& update) override
    {
        ++confirmations;
        lastUpdate = update;
        return agree;
    }
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// SHA-1 (hex) of a fixed 100 000-byte pattern transformed under the key, as both users compute it.
std::string patternDigest(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId);
// Puts one AES key ("Team key") into the key-file's first slot, so that there is a key to transfer.
void addTeamKey(zxpapi::keyfile::Body& body);
// Stops the agent of this process's session places.
void shutdownAgent();

} // namespace zxp::ktw::testing
