#pragma once
// Key transfers kept in an archive. A user without the archive's key stores a key request in it; a
// holder of the key answers it with a key update sealed to the requester's key-file, stored in the
// archive or saved as a ".zxu" file; the requester applies the update and the key lands in their
// key-file. The records and their sealing are the key-transfer library's (zxpktw64): this side only
// stores them as members (content scrambled, a kind 2 or 3 key record as extra field), lists them
// and hands them to the library.
#include "archive/operations/ArchiveController.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::archive::ops {

inline constexpr std::uint32_t kTransferCancelled = 0x401C000A;
// A request file larger than this is no request, and is not read.
inline constexpr std::uintmax_t kLargestRequestFile = 64 * 1024;

// A parsed transfer record as the library hands it out, and as a member holds it (scrambled).
inline constexpr std::size_t kTransferRecordSize = 377;
using TransferRecordBytes = std::array<std::uint8_t, kTransferRecordSize>;

// A key-transfers row with what its columns show.
struct TransferListRow
{
    TransferRow row;
    std::size_t member = 0;
    std::uint32_t groupCode = 0;
    std::uint8_t algorithm = 0; // 255: unknown
    std::string targetName;
};

// What the tree and the key-transfers list show.
struct TransferSummary
{
    std::vector<TransferListRow> rows; // updates first, then requests, each in member order
    bool updateWaiting = false;        // an update for the logged-in token whose key it lacks
};

class KeyTransfers : public TransferHooks
{
public:
    // Fills the controller's hooks for its lifetime.
    explicit KeyTransfers(ArchiveController& controller);
    ~KeyTransfers() override;
    KeyTransfers(const KeyTransfers&) = delete;
    KeyTransfers& operator=(const KeyTransfers&) = delete;

    // "Add Key Request": a request for the logged-in key-file, stored in the open archive (a new
    // one first when none is open).
    bool addKeyRequestCommand();
    // "Add Key Update Using Request File": the file chosen through the prompts, answered with an
    // update for its requester, stored in the archive.
    bool answerRequestFileCommand();
    // The same for a named file: empty files and files over 64 KiB are refused before reading.
    bool answerRequestFile(const std::filesystem::path& file);
    // The library makes the update for `request` after the user chose the key to send (seeing the
    // requester's name, serial and group code); it is stored addressed to the requester.
    bool answerRequest(std::span<const std::uint8_t> request);
    bool addTransferBlob(std::span<const std::uint8_t> blob, std::uint32_t target,
                         const std::optional<std::string>& targetName);
    bool addTransferRecord(const TransferRecordBytes& record, std::uint32_t target,
                           const std::optional<std::string>& targetName);

    enum class Applied
    {
        Cancelled, // the user said no
        Ended,     // done, or failed with its message
    };
    // A stored request is answered (the update stored, or saved as a file when the archive is
    // read-only or the ToFile setting is on); a stored update is imported into the key-file.
    Applied applyTransfer(std::size_t index, bool isRequest);
    // The record stored in member `index`, unscrambled; nullopt unless its content is exactly one
    // record. Not yet checked: the library does that.
    std::optional<TransferRecordBytes> storedTransfer(std::size_t index, bool isRequest);
    // True when the user cancelled.
    bool applySelectedTransfer(const TransferRow& row);
    bool processSelectedTransfers(const std::vector<TransferRow>& rows);
    bool applyAllTransfers();
    bool deleteAllTransfers();
    // A transfer row opened in the list: applied; an archive open without its key is usable once
    // the key arrived.
    bool openTransferRow(const TransferRow& row);

    // The update addressed to the logged-in key-file for this key.
    std::optional<std::size_t> findUpdateForKey(std::uint32_t keySerial, std::uint16_t keyId);
    // Whether any update is addressed to `target` (0: the logged-in key-file); `total` gets the
    // number of updates in all.
    bool countUpdates(std::uint32_t target, std::size_t& total);
    TransferSummary refreshTransfers();

    // TransferHooks
    bool applyUpdate(ArchiveEngine& engine, std::size_t index) override;
    bool importTransfer(ArchiveEngine& engine, const std::filesystem::path& source) override;

private:
    bool startCommand();
    bool saveUpdateFile(std::span<const std::uint8_t> update);
    std::vector<std::size_t> transfersOf(bool updates) const;

    ArchiveController& m_controller;
    ArchiveEngine& m_engine;
    ArchivePrompts& m_prompts;
};

} // namespace zxp::archive::ops
