#pragma once
// The workstation commands the server may send, by code: each entry names the reply category and
// the handler. The check's dispatch looks codes up here; a code with no entry is answered "not a
// command" (0xC00B0002, category 4). Other parts of the client add their handlers with Set.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace zxp::enterprise {

struct CEnterpriseProxyCallbackItem;
class ServerChecks;

inline constexpr std::size_t kPayloadRegion = 153;
inline constexpr std::size_t kPayloadUpdateType = 189;
inline constexpr std::size_t kPayloadBlock = 193;
// The command block's fields, from its start.
inline constexpr std::size_t kBlockVersion = 8;
inline constexpr std::size_t kBlockCode = 13;
inline constexpr std::size_t kBlockParamLength = 21;
inline constexpr std::size_t kBlockFlags = 25;
inline constexpr std::size_t kBlockParams = 29;
inline constexpr std::uint32_t kUpdateEsCommand = 21;

// What a handler gets: the decrypted command block (its parameter area already checked against
// the block's size), the reply header being built, and what it may leave: reply data, a step to run
// after the status reply, the done flag cleared to keep the update open at the server.
struct CommandCall
{
    ServerChecks& checks;
    CEnterpriseProxyCallbackItem& item;
    std::span<std::uint8_t> block;
    std::span<std::uint8_t> params;
    std::array<std::uint8_t, 85>& header;
    std::vector<std::uint8_t> reply;
    std::function<std::uint32_t(CEnterpriseProxyCallbackItem&)> postProcess;

    std::uint32_t code() const;
    std::uint32_t flags() const;
    void setFlags(std::uint32_t flags);
    // The first parameter word, 0 when the area is shorter.
    std::uint32_t firstParam() const;
};

using CommandHandler = std::function<std::uint32_t(CommandCall&)>;

struct CommandEntry
{
    std::uint32_t category = 4;
    CommandHandler handler;
};

class CommandTable
{
public:
    // The handlers this client carries; the full-disk commands answer 0xC00B0005 until theirs are
    // added.
    static CommandTable Defaults();
    void Set(std::uint32_t code, std::uint32_t category, CommandHandler handler);
    const CommandEntry* Find(std::uint32_t code) const;

private:
    std::map<std::uint32_t, CommandEntry> m_entries;
};

} // namespace zxp::enterprise
