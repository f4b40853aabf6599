/*
 * Writes, checks and decrypts encrypted single files, passing the body through a pipeline in
 * pieces. Writing works from the inside out: the body goes first, then the key header with its
 * digest, then the outer header whose digest covers both. A decrypting caller goes the other way:
 * it reads and checks the headers, obtains and checks the key, then has the body decrypted. The
 * steps hand over through the file position, so many reads and writes rely on where the one before
 * stopped.
 */
#include "file-api/EncryptedFile.h"

#include "file-api/Codes.h"
#include "file-api/PiecePipeline.h"
#include "file-api/Scramble.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace zxp::maf {

namespace {

// Reads `count` bytes of a chained body from the current position and unchains them; each of
// `uses` sees every piece, side by side with the others. Read failures give `readFailure`.
std::uint32_t unchainPieces(ByteFile& file, std::uint64_t count, std::uint32_t readFailure,
                            std::vector<PiecePipeline::Work> uses)
{
    // A new chain starts at the beginning of the body, so the file must stand there too; starting
    // further in would unchain to wrong bytes.
    BodyChain chain;
    PiecePipeline pipeline;
    // Differs from the piece size used for writing, so the chain's result must depend only on the
    // byte stream and not on where it is cut.
    pipeline.pieceSize = kReadBackPieceSize;
    pipeline.total = count;
    pipeline.fill = [&](std::span<std::uint8_t> piece, std::uint64_t) {
        if (!readExactly(file, piece.data(), piece.size()))
            return readFailure;
        // Unchaining belongs to the fill because the chain carries over from piece to piece and
        // needs them in file order, before any use sees the bytes.
        chain.reverse(piece);
        return code::Ok;
    };
    // The -1 hangs each use directly on the fill, with none waiting for another. They share one
    // piece, so a use may read it but must not change it.
    for (auto& use : uses)
        pipeline.stages.push_back({std::move(use), -1});
    return pipeline.run();
}

} // namespace

// Works from the current positions of both files and never seeks; the caller places them. The same
// cipher call serves both directions, and only its place relative to the chain changes: before it
// when encrypting, after it when decrypting.
std::uint32_t EncryptFileBody(ByteFile& source, ByteFile& target, std::uint64_t count, DigestContext* digest,
                              std::span<const std::uint8_t, kIvSize> iv, const KeyChoice& key, CoreCrypto& crypto,
                              BodyDirection direction)
{
    // The body is one stream: the offset runs on across pieces. Reading, the cipher and the steps
    // after it each run on a thread of their own, a piece apart.
    BodyChain chain;
    SecureBuffer chained;
    PiecePipeline pipeline;
    pipeline.pieceSize = kBodyPieceSize;
    pipeline.total = count;
    // Changes the piece in place, so whatever runs after it sees the transformed bytes. With
    // pieces of 1,310,700 bytes, the second one is transformed at offset 1,310,700.
    const auto transform = [&](std::span<std::uint8_t> piece, std::uint64_t offset) {
        return crypto.transform(key, iv, offset, piece);
    };
    const auto write = [&](std::span<std::uint8_t> piece, std::uint64_t) {
        return target.write(piece.data(), piece.size()) ? code::Ok : code::WriteFailed;
    };
    if (direction == BodyDirection::Forward) {
        pipeline.fill = [&](std::span<std::uint8_t> piece, std::uint64_t) {
            return readExactly(source, piece.data(), piece.size()) ? code::Ok : code::ReadFailed;
        };
        // This is stage 0; the stages below name 0 as the one they follow, so it has to be pushed
        // first.
        pipeline.stages.push_back({transform, -1});
        // The digest takes the ciphertext as it is while the chain writes its own copy, side by side.
        if (digest != nullptr)
            pipeline.stages.push_back(
                {[&](std::span<std::uint8_t> piece, std::uint64_t) { return digest->add(piece); }, 0});
        pipeline.stages.push_back({[&](std::span<std::uint8_t> piece, std::uint64_t) {
                                       // The buffer is kept between pieces and grows only when one
                                       // is larger. A body of 3,000,000 bytes comes as 1,310,700,
                                       // 1,310,700 and 378,600, so it is allocated once.
                                       if (chained.size() < piece.size())
                                           chained = SecureBuffer(piece.size());
                                       chain.forward(piece, chained.data());
                                       return target.write(chained.data(), piece.size()) ? code::Ok : code::WriteFailed;
                                   },
                                   0});
    } else {
        pipeline.fill = [&](std::span<std::uint8_t> piece, std::uint64_t) {
            if (!readExactly(source, piece.data(), piece.size()))
                return code::ReadFailed;
            chain.reverse(piece);
            return code::Ok;
        };
        // Nothing else reads the piece here, so it is unchained, decrypted and written in the same
        // memory without a copy.
        pipeline.stages.push_back({transform, -1});
        pipeline.stages.push_back({write, 0});
    }
    return pipeline.run();
}

std::uint32_t WriteEncryptedFile(ByteFile& source, std::uint32_t plainSize, ByteFile& target, const KeyChoice& key,
                                 CoreCrypto& crypto)
{
    // Placeholders for both headers, written for real once the digests are known.
    const std::array<std::uint8_t, kBodyOffset> zeros{};
    // Besides reserving the space, this leaves the position at the start of the body, where
    // EncryptFileBody writes without seeking.
    if (!target.write(zeros.data(), zeros.size()))
        return code::WriteFailed;

    ZxpEncHeader header;
    if (crypto.generateIv(header.iv()) != code::Ok)
        return code::NoMemory;
    header.setVersion(kHeaderVersion);
    header.setFlags(0);
    header.setPlainSize(plainSize);
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    header.setTime(now);
    if (!fillRandomFields(header))
        return code::NoMemory;
    header.setReserved132(0);
    header.setTokenSerial(key.tokenSerial);

    if (!key.passphrase) {
        std::uint32_t algorithm = 0;
        std::uint32_t keyLength = 0;
        // The token's algorithm is stored in its converted form, the same form ResolveHeaderKey
        // compares when the file is opened.
        if (std::uint32_t s = crypto.keyInformation(key.tokenSerial, key.keyId, key.keySubId, algorithm, keyLength);
            s != code::Ok)
            return s;
        header.setKeyLength(keyLength);
        header.setKeySubId(key.keySubId);
        header.setKeyId(key.keyId);
        header.setAlgorithm(ConvertApiAlgoType(algorithm));
    } else {
        header.setFlags(headerFlag::Passphrase);
        header.setKeyLength(0);
        header.setKeySubId(0);
        header.setKeyId(0);
        header.setAlgorithm(kPassphraseFileAlgorithm);
    }
    // Encrypts the key-check block in place. CheckKey repeats this call with the same IV and
    // offset 0 to get the marker back, so the three must stay in step.
    if (std::uint32_t s = crypto.transform(key, header.iv(), 0, header.keyCheck()); s != code::Ok)
        return s;

    std::uint32_t status = code::Ok;
    {
        auto bodyDigest = crypto.startDigest(status);
        if (!bodyDigest)
            return status;
        // An empty source has no body, but its digest is still finished, over no bytes, and the
        // file consists of the two headers alone.
        if (plainSize != 0)
            if (std::uint32_t s = EncryptFileBody(source, target, plainSize, bodyDigest.get(), header.iv(), key, crypto,
                                                  BodyDirection::Forward);
                s != code::Ok)
                return s;
        if (std::uint32_t s = bodyDigest->finish(header.bodyDigest()); s != code::Ok)
            return s;
    }
    if (std::uint32_t s =
            crypto.digest(std::span(header.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), header.headerDigest());
        s != code::Ok)
        return s;

    // Back to the second placeholder; the outer header stays zero until everything it describes is
    // in place.
    if (!target.seek(kOuterHeaderSize))
        return code::SeekFailed;
    EncryptedFileOuterHeader outer;
    {
        auto fileDigest = crypto.startDigest(status);
        if (!fileDigest)
            return status;
        // Both digests must be in the header by now, since all its bytes go into the file digest.
        // They go in unscrambled, as the reader adds them after unscrambling.
        if (std::uint32_t s = fileDigest->add(header.bytes); s != code::Ok)
            return s;
        ZxpEncHeader stored = header;
        headerScramble(stored.bytes);
        // This write ends exactly where the body begins, so the read-back below needs no seek.
        // That is also why the target must be readable.
        if (!target.write(stored.bytes.data(), stored.bytes.size()))
            return code::WriteFailed;

        // The file digest covers the body as its ciphertext before the chain: read it back.
        if (std::uint32_t s =
                unchainPieces(target, plainSize, code::WriteFailed,
                              {[&](std::span<std::uint8_t> piece, std::uint64_t) { return fileDigest->add(piece); }});
            s != code::Ok)
            return s;
        if (std::uint32_t s = fileDigest->finish(outer.fileDigest()); s != code::Ok)
            return s;
    }
    outer.setMagic();
    outer.setKind(kFileKind);
    // A plain size of 1000 gives a length of 1212, and the whole file is 1246 bytes with the outer
    // header. The sum is 32 bits wide, so the plain size must leave room for the 212.
    outer.setLength(plainSize + static_cast<std::uint32_t>(kEncHeaderSize));
    // Comes after the last field is set, because the length and the digest are stored scrambled.
    outer.scramble();
    // Written last: until then the file starts with zeros, so an interrupted one fails the magic
    // check.
    if (!target.seek(0))
        return code::SeekFailed;
    if (!target.write(outer.bytes.data(), outer.bytes.size()))
        return code::WriteFailed;
    return code::Ok;
}

std::uint32_t ReadEncryptedFileHeaders(ByteFile& source, std::uint64_t fileSize, ZxpEncHeader& header,
                                       CoreCrypto& crypto)
{
    EncryptedFileOuterHeader outer;
    if (!readExactly(source, outer.bytes.data(), outer.bytes.size()))
        return code::ReadFailed;
    // The length is widened to 64 bits before the outer header size is added, so a huge value
    // cannot wrap round to match. Requiring at least 212 keeps the later subtraction for the body
    // length from going below zero.
    outer.unscramble();
    // Nothing else is read before the length was found to fit the file.
    if (!outer.magicMatches() || outer.kind() != kFileKind ||
        fileSize != static_cast<std::uint64_t>(outer.length()) + kOuterHeaderSize || outer.length() < kEncHeaderSize)
        return code::NotValid;

    if (!readExactly(source, header.bytes.data(), header.bytes.size()))
        return code::ReadFailed;
    // The digests were made over the clear bytes, so unscrambling has to come before any
    // comparison.
    headerUnscramble(header.bytes);
    Digest computed{};
    if (std::uint32_t s = crypto.digest(std::span(header.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), computed);
        s != code::Ok)
        return s;
    if (!sameDigest(computed, header.headerDigest()))
        return code::IntegrityFailed;
    // The body is the plain size long; a header that says otherwise belongs to no file we wrote.
    const std::uint64_t bodyLength = outer.length() - kEncHeaderSize;
    if (header.plainSize() != bodyLength)
        return code::NotValid;

    // Both body digests in one pass over the unchained body; they fail alike, and both are checked
    // before anything is decrypted.
    std::uint32_t status = code::Ok;
    auto fileDigest = crypto.startDigest(status);
    if (!fileDigest)
        return status;
    auto bodyDigest = crypto.startDigest(status);
    if (!bodyDigest)
        return status;
    // The header goes in ahead of the body, in the order the writer used; the body digest gets the
    // body alone.
    if (std::uint32_t s = fileDigest->add(header.bytes); s != code::Ok)
        return s;
    if (std::uint32_t s =
            unchainPieces(source, bodyLength, code::ReadFailed,
                          {[&](std::span<std::uint8_t> piece, std::uint64_t) { return fileDigest->add(piece); },
                           [&](std::span<std::uint8_t> piece, std::uint64_t) { return bodyDigest->add(piece); }});
        s != code::Ok)
        return s;
    Digest fileComputed{};
    Digest bodyComputed{};
    if (std::uint32_t s = fileDigest->finish(fileComputed); s != code::Ok)
        return s;
    if (std::uint32_t s = bodyDigest->finish(bodyComputed); s != code::Ok)
        return s;
    if (!sameDigest(fileComputed, outer.fileDigest()) || !sameDigest(bodyComputed, header.bodyDigest()))
        return code::IntegrityFailed;
    return code::Ok;
}

std::uint32_t ResolveHeaderKey(const ZxpEncHeader& header, std::uint32_t tokenSerial, CoreCrypto& crypto,
                               KeyChoice& key)
{
    std::uint32_t algorithm = 0;
    std::uint32_t keyLength = 0;
    // The token asked is the one passed in, not the serial stored in the header. Every lookup
    // failure becomes KeyNotHeld, and the key is filled in only after both tests pass.
    if (crypto.keyInformation(tokenSerial, header.keyId(), header.keySubId(), algorithm, keyLength) != code::Ok ||
        ConvertApiAlgoType(algorithm) != header.algorithm())
        return code::KeyNotHeld;
    key.tokenSerial = tokenSerial;
    key.passphrase = false;
    key.keyId = header.keyId();
    key.keySubId = header.keySubId();
    return code::Ok;
}

std::uint32_t CheckKey(const ZxpEncHeader& header, const KeyChoice& key, CoreCrypto& crypto)
{
    // The transform overwrites its input, so it runs on a separate block and the header keeps its
    // stored bytes.
    SecureBuffer block(header.keyCheck().data(), kDigestSize);
    if (std::uint32_t s = crypto.transform(key, header.iv(), 0, block.span()); s != code::Ok)
        return s;
    // A passphrase may simply be mistyped, whereas a token key was found by the header's own ids,
    // so a mismatch there is put down to the file.
    if (!keyCheckMarkerMatches(std::span<const std::uint8_t, kDigestSize>(block.data(), kDigestSize)))
        return header.passphraseKeyed() ? code::WrongPassphrase : code::NotValid;
    return code::Ok;
}

std::uint32_t DecryptEncryptedFileBody(ByteFile& source, const ZxpEncHeader& header, ByteFile& target,
                                       const KeyChoice& key, CoreCrypto& crypto)
{
    if (header.plainSize() == 0)
        return code::SourceEmpty;
    // Checking the digests has read the source to its end, so the body must be sought again.
    if (!source.seek(kBodyOffset))
        return code::SeekFailed;
    return EncryptFileBody(source, target, header.plainSize(), nullptr, header.iv(), key, crypto,
                           BodyDirection::Reverse);
}

std::uint32_t ReadEncryptedFileInfo(ByteFile& source, ZxpEncHeader& header, CoreCrypto& crypto)
{
    EncryptedFileOuterHeader outer;
    // Reads just enough to recognise the format first, so a 100-byte text file gives
    // NotEncryptedFile instead of the ReadFailed a full header read would give.
    if (!readExactly(source, outer.bytes.data(), kOuterPlainBytes))
        return code::ReadFailed;
    if (!outer.magicMatches() || outer.kind() != kFileKind)
        return code::NotEncryptedFile;
    if (!readExactly(source, outer.bytes.data() + kOuterPlainBytes, kOuterHeaderSize - kOuterPlainBytes) ||
        !readExactly(source, header.bytes.data(), header.bytes.size()))
        return code::ReadFailed;
    outer.unscramble();
    headerUnscramble(header.bytes);
    Digest computed{};
    if (std::uint32_t s = crypto.digest(std::span(header.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), computed);
        s != code::Ok)
        return s;
    return sameDigest(computed, header.headerDigest()) ? code::Ok : code::IntegrityFailed;
}

} // namespace zxp::maf
