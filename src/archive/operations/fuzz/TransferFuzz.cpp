// One archive member stored as a key transfer, from crafted bytes, read the ways an archive reads
// its transfers: listed, counted, unscrambled and handed to the library's check. Input: byte 0 bit
// 0 a request (else an update), a 16-bit little-endian length and that many bytes of the member's
// key record, then the record the member holds; both plain, and scrambled here as a writer would.
// Nothing may crash or read outside what it was given; no token is logged in.
#include "archive/engine/KeyRecords.h"
#include "archive/engine/Names.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/KeyTransfers.h"
#include "archive/operations/TransferLibrary.h"
#include "base/scramble/ByteChain.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

using namespace zxp::archive;
using namespace zxp::archive::ops;

class NoCipher : public BufferCipher
{
public:
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override
    {
        return 0xC0000001;
    }
};

class NobodyPrompts : public ArchivePrompts
{
public:
    void message(const std::string&, MessageIcon) override {}
    bool askYesNo(const std::string&) override { return false; }
    std::uint32_t enterPassword(const std::string&, zxp::SecureBuffer&) override { return 1; }
    std::uint32_t pickKey(std::uint32_t, KeyChoice&) override { return 1; }
    std::optional<std::filesystem::path> saveFile(const std::string&, const std::string&) override
    {
        return std::nullopt;
    }
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) override
    {
        serial = 0;
        loggedIn = false;
        return 0;
    }
    std::uint32_t acquireLogoutBlock() override { return 0; }
    std::uint32_t releaseLogoutBlock() override { return 0; }
    ReplaceAnswer askReplace(const std::string&) override { return ReplaceAnswer::Closed; }
    std::optional<AddChoice> chooseFilesToAdd() override { return std::nullopt; }
    std::optional<std::filesystem::path> chooseFolder(const std::string&) override { return std::nullopt; }
};

// One scratch archive for every input, removed when the process ends.
struct ScratchArchive
{
    std::filesystem::path path;
    ScratchArchive()
    {
        // Memory-backed where the machine has it: every input writes and syncs a small archive.
        std::error_code ec;
        const std::filesystem::path folder =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string name = (folder / "zxp-transfer-fuzz-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd >= 0)
            ::close(fd);
        path = name;
    }
    ~ScratchArchive()
    {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

const std::filesystem::path& archivePath()
{
    static const ScratchArchive scratch;
    return scratch.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const bool request = (data[0] & 1) != 0;
    const std::size_t extraSize = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    std::vector<std::uint8_t> content(data + 3 + extraSize, data + size);
    zxp::scramble::ChainScramble(request ? seed::kRequestData : seed::kUpdateData, content.data(),
                                 static_cast<std::int32_t>(content.size()));

    NoCipher cipher;
    ArchiveEngine engine(cipher);
    NobodyPrompts prompts;
    ArchiveController controller(engine, prompts);
    KeyTransfers transfers(controller);
    try {
        engine.open(archivePath(), OpenMode::Create);
        MemberHeader header;
        header.name = toStoredName(request ? makeKeyRequestMemberName(0x1234) : makeKeyUpdateMemberName(1, 2, 3));
        header.extra = scrambleMemberRecord({data + 3, extraSize}, Direction::Scramble);
        if (!engine.beginMember(header, -1) ||
            !engine.writeMember(content.data(), static_cast<std::uint32_t>(content.size())) || !engine.endMember(false))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    const TransferSummary summary = transfers.refreshTransfers();
    for (const TransferListRow& row : summary.rows)
        if (row.member >= engine.memberCount() || row.targetName.size() > 16 || row.row.name.size() > 16)
            std::abort();
    std::size_t total = 0;
    (void)transfers.countUpdates(0, total);
    if (total > 1)
        std::abort();
    if (const auto stored = transfers.storedTransfer(0, request)) {
        LibraryBlock blob;
        if (transferLibrary::rebuild(*stored, blob) && blob.bytes().size() != stored->size())
            std::abort();
    }
    (void)transfers.storedTransfer(5, request);
    // Nothing of this archive is kept: closing without writing its directory spares a sync.
    try {
        engine.close(CloseMode::AfterException);
    } catch (const std::exception&) {
    }
    return 0;
}
