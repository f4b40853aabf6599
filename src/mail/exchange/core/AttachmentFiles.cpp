/*
 * Encrypts attachment files into a container of outer header, key header and chained ciphertext,
 * reads such containers back, and decides whether an outgoing attachment is encrypted or copied as
 * it is. Writing reserves room for both headers, streams the body through CipherFileBody, then
 * fills in the key header and last the outer header, since each holds digests of what was written
 * before it. Reading goes the other way: outer header, key header, digests over the body, key
 * lookup, and only then decryption. Both directions stream file bodies through piece pipelines, so
 * Chain and Sha1 carry their state from piece to piece and depend on pieces arriving in file
 * order.
 */
#include "mail/exchange/core/AttachmentFiles.h"

#include "base/codes/ExchangeCodes.h"
#include "base/codes/MessageFileCodes.h"
#include "base/scramble/ByteChain.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/ByteFile.h"
#include "file-api/EncFormat.h"
#include "file-api/PiecePipeline.h"
#include "file-api/Scramble.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/core/HeaderKeys.h"
#include "platform/sys/UniqueFd.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::exch {

namespace code = codes::exchange;
using maf::EncryptedFileOuterHeader;
using maf::ZxpEncHeader;
using platform::UniqueFd;

namespace {

// SHA-1 over pieces, through the token library.
class Sha1
{
public:
    // A failed start leaves m_ok false, and every later add or finish then fails without calling
    // the library, so callers may test only the last result.
    Sha1() { m_ok = Zxp_HashBuffer_Start(&m_context) == 0; }
    ~Sha1()
    {
        if (m_context != nullptr)
            Zxp_HashBuffer_End(m_context);
    }
    // Two copies would both end the same library context.
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    bool ok() const { return m_ok; }
    bool add(std::span<const std::uint8_t> data)
    {
        // The result is sticky: after one failed piece the digest can't become valid again.
        m_ok =
            m_ok && Zxp_HashBuffer_Hash(m_context, data.data(), static_cast<std::uint32_t>(data.size()), nullptr) == 0;
        return m_ok;
    }
    // Passing no data but an output buffer closes the digest. Call it once, after the last add.
    bool finish(std::span<std::uint8_t, kHashSize> out)
    {
        m_ok = m_ok && Zxp_HashBuffer_Hash(m_context, nullptr, 0, out.data()) == 0;
        return m_ok;
    }

private:
    void* m_context = nullptr;
    bool m_ok = false;
};

bool sameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    // Differences are gathered over the full length with no early exit, so the running time does
    // not tell where two digests part. For 0x5A against 0x5B the XOR is 1, and diff stays nonzero
    // whatever follows. The loop runs over a.size(), so b must be at least as long; callers pass
    // digests of kHashSize.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

UniqueFd openSource(const std::filesystem::path& p, std::uint64_t& size)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The type is then
    // checked on the open descriptor, not on the path, so the file tested is the file read.
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st
    {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return UniqueFd();
    // Only regular files get here, and the flag was needed just for the open, so normal blocking
    // mode is restored.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    // The size is set only on success; on failure the caller's value stays as it was.
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// The target is made anew (or emptied) and never reached through a symlink.
UniqueFd createTarget(const std::filesystem::path& p)
{
    // Read access is needed because WriteEncryptedFile reads the body back for the file digest.
    // Mode 0600 applies only to a newly created file; an existing one is emptied and keeps its
    // mode. The source must be a different file, because callers truncate the target before the
    // first read.
    return UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
}

// The byte chain of a body, continued across pieces.
class Chain
{
public:
    void forward(std::span<std::uint8_t> piece)
    {
        // The seed goes in with the first piece only; later pieces pass 0 and continue from
        // m_previous and m_state. Three pieces thus get seed, 0, 0 and come out as one unbroken
        // chain. Reseeding on each piece would make the result depend on the piece size.
        scramble::ChainScrambleStateful(m_first ? maf::kScrambleSeed : 0, piece.data(),
                                        static_cast<std::int32_t>(piece.size()), m_previous, m_state);
        m_first = false;
    }
    void reverse(std::span<std::uint8_t> piece)
    {
        scramble::ChainUnscrambleStateful(m_first ? maf::kScrambleSeed : 0, piece.data(),
                                          static_cast<std::int32_t>(piece.size()), m_previous, m_state);
        m_first = false;
    }

private:
    // One object serves one body in one direction. The key header is chained on its own, so the
    // body starts again from the seed.
    bool m_first = true;
    std::uint8_t m_previous = 0;
    std::int32_t m_state = 0;
};

// Runs a pipeline and gives its own failure (no pieces or threads) as the extension's code.
std::uint32_t runPipeline(const maf::PiecePipeline& pipeline)
{
    const std::uint32_t s = pipeline.run();
    return s == codes::messagefile::NoMemory ? code::NoMemory : s;
}

// DigestFileRest: the next `count` bytes of the file, unchained, added to every digest given.
std::uint32_t DigestFileRest(maf::ByteFile& file, std::uint64_t count, std::initializer_list<Sha1*> digests)
{
    // The file must already stand at the first body byte, as reading starts at the current
    // position. The chain is undone in the fill step, once, so all digests see the same unchained
    // bytes.
    Chain chain;
    maf::PiecePipeline pipeline;
    pipeline.pieceSize = kDigestPiece;
    pipeline.total = count;
    pipeline.fill = [&](std::span<std::uint8_t> piece, std::uint64_t) {
        if (!maf::readExactly(file, piece.data(), piece.size()))
            return code::ReadFailed;
        chain.reverse(piece);
        return code::Ok;
    };
    // The pointer is captured by value because the loop variable is gone by the time the pipeline
    // runs.
    for (Sha1* d : digests)
        pipeline.stages.push_back(
            {[d](std::span<std::uint8_t> piece, std::uint64_t) { return d->add(piece) ? code::Ok : code::NoMemory; },
             -1});
    return runPipeline(pipeline);
}

enum class Direction
{
    Encrypt,
    Decrypt,
};

// CipherFileBody: `count` bytes from source to target, enciphered at a running offset from 0 and
// chained (encrypt) or unchained and deciphered (decrypt). The digest sees the unchained body.
// Reading, the cipher and writing run a piece apart on threads of their own.
std::uint32_t CipherFileBody(Direction direction, maf::ByteFile& source, std::uint64_t count, maf::ByteFile& target,
                             Sha1* digest, std::span<const std::uint8_t, 20> iv, const KeyUseRecord& key)
{
    // An empty body is reported as its own code, not as success; PrepareAttachment copies empty
    // files of ordinary names instead of sending them here.
    if (count == 0)
        return code::NothingToProcess;
    Chain chain;
    maf::PiecePipeline pipeline;
    pipeline.pieceSize = kFileBodyPiece;
    pipeline.total = count;
    pipeline.fill = [&](std::span<std::uint8_t> piece, std::uint64_t) {
        if (!maf::readExactly(source, piece.data(), piece.size()))
            return code::ReadFailed;
        // Chain and digest are used here when decrypting and in the last stage when encrypting,
        // never in both during one run, so the stages do not share their state.
        if (direction == Direction::Decrypt) {
            chain.reverse(piece);
            if (digest != nullptr && !digest->add(piece))
                return code::NoMemory;
        }
        return code::Ok;
    };
    pipeline.stages.push_back({[&](std::span<std::uint8_t> piece, std::uint64_t offset) {
                                   // The same call serves both directions. The offset is the
                                   // piece's place in the body, which keeps the cipher stream
                                   // continuous across piece borders.
                                   return CipherChunksInPlace(piece, iv, key, offset) ? code::Ok : code::EncryptFailed;
                               },
                               -1});
    pipeline.stages.push_back({[&](std::span<std::uint8_t> piece, std::uint64_t) {
                                   if (direction == Direction::Encrypt) {
                                       // The digest must come before chaining, since the reader
                                       // removes the chain before it digests. Swapping the two
                                       // steps would make every written file fail its integrity
                                       // check.
                                       if (digest != nullptr && !digest->add(piece))
                                           return code::NoMemory;
                                       chain.forward(piece);
                                   }
                                   return target.write(piece.data(), piece.size()) ? code::Ok : code::WriteFailed;
                               },
                               0});
    return runPipeline(pipeline);
}

bool signatureMatches(const EncryptedFileOuterHeader& outer)
{
    // Both values are read from the leading kOuterPlainBytes, which are never chained, so this
    // works before and after the rest of the outer header is unscrambled.
    return outer.magicMatches() && outer.kind() == maf::kFileKind;
}

bool copyFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::uint64_t size = 0;
    UniqueFd in = openSource(from, size);
    if (!in.valid())
        return false;
    UniqueFd out = createTarget(to);
    if (!out.valid())
        return false;
    maf::FdFile source(in.get());
    maf::FdFile target(out.get());
    std::vector<std::uint8_t> buffer(kDigestPiece);
    for (;;) {
        // A read may return less than the buffer holds; only 0 means the end, so the loop writes
        // exactly what arrived.
        const std::int64_t n = source.read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!target.write(buffer.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

} // namespace

// With `use` given, the key comes from it alone and tokenId, ref, slot and passwordHash are
// ignored. The target's content counts only when Ok is returned, as a failure leaves it as far as
// it was written.
std::uint32_t WriteEncryptedFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                 std::span<const std::uint8_t, kTokenIdSize> tokenId, const MessageKeyRef& ref,
                                 std::uint16_t slot, std::span<const std::uint8_t, kHashSize> passwordHash,
                                 std::uint32_t extraFlags, const KeyUseRecord* use)
{
    std::uint64_t size = 0;
    UniqueFd in = openSource(source, size);
    if (!in.valid())
        return code::FileOpen;
    UniqueFd out = createTarget(target);
    if (!out.valid())
        return code::FileOpen;
    // The 32-bit casts of the size further down rely on this limit.
    if (size > maf::kMaxPlainFileSize)
        return code::EncryptFailed;
    maf::FdFile sourceFile(in.get());
    maf::FdFile targetFile(out.get());

    // Zeros hold the place of both headers so the body can be written at its final offset before
    // the digests in the headers are known.
    const std::array<std::uint8_t, maf::kBodyOffset> zeros{};
    if (!targetFile.write(zeros.data(), zeros.size()))
        return code::WriteFailed;

    ZxpEncHeader header;
    if (FillRandom(header.iv()) != code::Ok)
        return code::Failed;
    header.setVersion(maf::kHeaderVersion);
    header.setPlainSize(static_cast<std::uint32_t>(size));
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    header.setTime(now);
    // Key-check block and fillers from the system's random source, the marker in the block.
    if (!maf::fillRandomFields(header))
        return code::Failed;

    KeyUseRecord record;
    if (use != nullptr) {
        record = *use;
        if (std::uint32_t s = NameKeyInHeader(record, maf::kPassphraseFileAlgorithm, header); s != code::Ok)
            return s;
    } else {
        std::copy(tokenId.begin(), tokenId.end(), header.bytes.begin() + ZxpEncHeader::kReserved132At);
        std::copy(ref.bytes.begin(), ref.bytes.end(), header.bytes.begin() + ZxpEncHeader::kAlgorithmAt);
        // The serial is the four bytes at offset 2 of the token identifier, low byte first: 78 56
        // 34 12 there gives 0x12345678.
        record.setTokenSerial(loadLe32(tokenId.data() + 2));
        // The slot selects what the record carries: the password hash, or the key and sub-key
        // numbers from ref. Header and record must describe the same key, because the reader finds
        // its key from the header alone.
        if (slot == kPasswordSlot) {
            record.setUsesPassword(true);
            std::copy(passwordHash.begin(), passwordHash.end(), record.passwordHash().begin());
        } else {
            record.setKeyId(ref.keyId());
            record.setKeySubId(ref.keySubId());
        }
    }
    // Set after the key choice, since the password flag comes from the finished record.
    header.setFlags((record.usesPassword() ? maf::headerFlag::Passphrase : 0u) | extraFlags);

    // The key check is enciphered with the body's IV and key before the header is digested,
    // because the reader verifies the header as stored, before it has any key.
    if (!CipherChunks(header.keyCheck(), header.iv(), record))
        return code::EncryptFailed;
    {
        Sha1 bodyDigest;
        if (!bodyDigest.ok())
            return code::NoMemory;
        if (std::uint32_t s =
                CipherFileBody(Direction::Encrypt, sourceFile, size, targetFile, &bodyDigest, header.iv(), record);
            s != code::Ok)
            return s;
        if (!bodyDigest.finish(header.bodyDigest()))
            return code::NoMemory;
    }
    // From here on the header must not change, or this digest and the file digest below would no
    // longer match it.
    if (Zxp_HashBuffer(header.headerDigest().data(), header.bytes.data(), ZxpEncHeader::kFileDigestedBytes) != 0)
        return code::NoMemory;

    if (!targetFile.seek(maf::kOuterHeaderSize))
        return code::FileOpen;
    EncryptedFileOuterHeader outer;
    {
        // The file digest covers the key header first and then the body. That header contains the
        // body digest, known only after the whole body has been processed, so a second pass over
        // the written body is needed.
        Sha1 fileDigest;
        if (!fileDigest.ok() || !fileDigest.add(header.bytes))
            return code::NoMemory;
        // The digest takes the header unscrambled, the form the reader has after undoing the
        // chain, so only a copy is scrambled for storage.
        ZxpEncHeader stored = header;
        scramble::ChainScramble(maf::kScrambleSeed, stored.bytes.data(),
                                static_cast<std::int32_t>(stored.bytes.size()));
        if (!targetFile.write(stored.bytes.data(), stored.bytes.size()))
            return code::WriteFailed;
        // Writing the key header left the file position at the first body byte, where this pass
        // starts reading.
        if (std::uint32_t s = DigestFileRest(targetFile, size, {&fileDigest}); s != code::Ok)
            return s;
        if (!fileDigest.finish(outer.fileDigest()))
            return code::NoMemory;
    }
    outer.setMagic();
    outer.setKind(maf::kFileKind);
    // The length counts everything after the outer header. With the 212-byte key header, 1000
    // bytes of plaintext give 1212, and the reader gets the body length back as 1212 - 212 = 1000.
    outer.setLength(static_cast<std::uint32_t>(size + maf::kEncHeaderSize));
    scramble::ChainScramble(maf::kScrambleSeed, outer.bytes.data() + maf::kOuterPlainBytes,
                            static_cast<std::int32_t>(maf::kOuterHeaderSize - maf::kOuterPlainBytes));
    if (!targetFile.seek(0) || !targetFile.write(outer.bytes.data(), outer.bytes.size()))
        return code::WriteFailed;
    return code::Ok;
}

// The checks run from cheap to costly, and all digests are compared before the key is looked up,
// so a damaged file ends in IntegrityFailed without a password prompt. The target is emptied at
// the start, so its content counts only when Ok is returned.
std::uint32_t ReadEncryptedFile(const std::filesystem::path& source, const std::filesystem::path& target)
{
    std::uint64_t fileSize = 0;
    UniqueFd in = openSource(source, fileSize);
    if (!in.valid())
        return code::ReaderOpen;
    UniqueFd out = createTarget(target);
    if (!out.valid())
        return code::ReaderOpen;
    maf::FdFile sourceFile(in.get());
    maf::FdFile targetFile(out.get());

    EncryptedFileOuterHeader outer;
    // A file shorter than the outer header ends here, which keeps the subtraction from fileSize
    // below from wrapping.
    if (!maf::readExactly(sourceFile, outer.bytes.data(), outer.bytes.size()))
        return code::ReadFailed;
    scramble::ChainUnscramble(maf::kScrambleSeed, outer.bytes.data() + maf::kOuterPlainBytes,
                              static_cast<std::int32_t>(maf::kOuterHeaderSize - maf::kOuterPlainBytes));
    // Nothing is read or allocated by a length that does not fit the file.
    if (!signatureMatches(outer) || outer.length() != fileSize - maf::kOuterHeaderSize ||
        outer.length() < maf::kEncHeaderSize)
        return code::NotEncrypted;

    ZxpEncHeader header;
    if (!maf::readExactly(sourceFile, header.bytes.data(), header.bytes.size()))
        return code::ReadFailed;
    scramble::ChainUnscramble(maf::kScrambleSeed, header.bytes.data(), static_cast<std::int32_t>(header.bytes.size()));
    Digest computed{};
    if (Zxp_HashBuffer(computed.data(), header.bytes.data(), ZxpEncHeader::kFileDigestedBytes) != 0)
        return code::NoMemory;
    // The header's own digest is compared first, so its size field is used only once the header is
    // known to be intact.
    if (!sameDigest(computed, header.headerDigest()))
        return code::IntegrityFailed;
    // The body is the plain size long; a header that says otherwise belongs to no file of this format.
    const std::uint64_t bodyLength = outer.length() - maf::kEncHeaderSize;
    if (header.plainSize() != bodyLength)
        return code::NotEncrypted;

    // Whole-file and body digest in one pass over the unchained body, before anything is decrypted.
    {
        Sha1 fileDigest;
        Sha1 bodyDigest;
        if (!fileDigest.ok() || !bodyDigest.ok() || !fileDigest.add(header.bytes))
            return code::NoMemory;
        if (std::uint32_t s = DigestFileRest(sourceFile, bodyLength, {&fileDigest, &bodyDigest}); s != code::Ok)
            return s;
        Digest fileComputed{};
        Digest bodyComputed{};
        if (!fileDigest.finish(fileComputed) || !bodyDigest.finish(bodyComputed))
            return code::NoMemory;
        if (!sameDigest(fileComputed, outer.fileDigest()) || !sameDigest(bodyComputed, header.bodyDigest()))
            return code::IntegrityFailed;
    }
    // The digest pass has moved the position past the body, so decryption has to go back to its
    // start.
    if (!sourceFile.seek(maf::kBodyOffset))
        return code::ReadFailed;

    RefreshLoggedInToken();
    KeyUseRecord record;
    if (std::uint32_t s = KeyForHeader(header, nullptr, str::EnterFilePassword, nullptr, record); s != code::Ok)
        return s;
    // A wrong key or password is caught here, before any decrypted byte is written.
    if (std::uint32_t s = CheckHeaderKey(header, record); s != code::Ok)
        return s;
    // No digest is passed, as the body was already verified above.
    return CipherFileBody(Direction::Decrypt, sourceFile, header.plainSize(), targetFile, nullptr, header.iv(), record);
}

bool HasEncryptedFileSignature(const std::filesystem::path& path)
{
    std::uint64_t size = 0;
    UniqueFd in = openSource(path, size);
    if (!in.valid())
        return false;
    maf::FdFile file(in.get());
    EncryptedFileOuterHeader outer;
    // Only the unchained leading bytes are read, so no unscrambling is needed. A file too short
    // for them counts as having no signature.
    return maf::readExactly(file, outer.bytes.data(), maf::kOuterPlainBytes) && signatureMatches(outer);
}

// On return `target` names the file to attach: unchanged after a plain copy, with .zxp added when
// encryption was attempted, even if that failed. A file named .zxp is copied only if its signature
// matches; otherwise it is encrypted like any other, so a.zxp becomes a.zxp.zxp.
std::uint32_t PrepareAttachment(const std::filesystem::path& saved, std::string& target, const KeyUseRecord* use)
{
    std::uint64_t size = 0;
    if (HasExtension(target, ".zxp")) {
        UniqueFd in = openSource(saved, size);
        if (!in.valid())
            return code::FileOpen;
        maf::FdFile file(in.get());
        EncryptedFileOuterHeader outer;
        const std::int64_t got = file.read(outer.bytes.data(), maf::kOuterPlainBytes);
        if (got < 0)
            return code::ReadFailed;
        // A file shorter than the signature bytes is not an error; it falls through to encryption.
        if (got == static_cast<std::int64_t>(maf::kOuterPlainBytes) && signatureMatches(outer))
            return copyFile(saved, target) ? code::Ok : code::Failed;
    } else {
        // The descriptor closes at once, as only size and readability matter here. If the open
        // fails, copyFile fails too and the result is Failed.
        const bool opened = openSource(saved, size).valid();
        if (HasExtension(target, ".zxr") || HasExtension(target, ".zxu") || HasExtension(target, ".zpk") || !opened ||
            size == 0)
            return copyFile(saved, target) ? code::Ok : code::Failed;
    }
    target.append(".zxp");
    // The attachment key choice takes effect only when `use` is null.
    const KeyChoice& choice = state().attachmentKey;
    return WriteEncryptedFile(saved, target, choice.tokenId(), choice.keyRef(),
                              static_cast<std::uint16_t>(choice.slot()), choice.passwordHash(), 0, use);
}

} // namespace zxp::exch
