#pragma once
// The archive container engine: an APPNOTE ZIP layout whose record signatures begin with "ZX"
// instead of "PK", so that ordinary ZIP tools leave our archives alone while a signature-patched
// copy reads in any of them. Every buffer of a member's stored data passes, after deflate on the
// way in and before inflate on the way out, through the buffer cipher keyed by the member's key
// context and the buffer's offset within the member's stored data; whether a member is keyed is
// recorded in its extra field and the archive comment, never in the ZIP flags.
//
// Inside, failures raise ZipException with a cause code; the operations of the archive application
// catch them, so nothing thrown here leaves an exported function.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace zxp::archive {

inline constexpr std::uint32_t kBufferSize = 65535; // not 65536: offsets are buffer index × 65535
inline constexpr std::size_t kMaxMembers = 65535;
inline constexpr std::uint64_t kMaxArchiveSize = 0x7E000000;

// Signatures: "ZX" and APPNOTE's two bytes.
inline constexpr std::uint32_t kLocalSignature = 0x0403585A;   // "ZX\x03\x04"
inline constexpr std::uint32_t kCentralSignature = 0x0201585A; // "ZX\x01\x02"
inline constexpr std::uint32_t kEndSignature = 0x0605585A;     // "ZX\x05\x06"

// The 40-byte keying of a member's stored data. Both token words or both key words zero: no cipher.
struct ZpkKeyContext
{
    std::uint32_t tokenContext[2] = {0, 0};
    std::uint32_t keyContext[2] = {0, 0};
    std::uint8_t iv[20] = {};
    std::uint32_t status = 0;

    bool keyed() const
    {
        return (tokenContext[0] != 0 || tokenContext[1] != 0) && (keyContext[0] != 0 || keyContext[1] != 0);
    }
};
static_assert(sizeof(ZpkKeyContext) == 40);

// Transforms stored bytes in place: length-preserving and its own inverse for a given key, vector
// and offset. Answers 0 or the failure.
class BufferCipher
{
public:
    virtual ~BufferCipher() = default;
    virtual std::uint32_t transform(const ZpkKeyContext& key, std::uint8_t* data, std::uint32_t length,
                                    std::uint64_t offset) = 0;
    // How many consecutive 65,535-byte buffers of one member one call may carry (1 to 64). The
    // transform gives the same bytes whatever the split, so this changes only the number of calls:
    // a cipher behind a round trip to another process takes several at once.
    virtual std::uint32_t buffersPerCall() const { return 1; }
};

namespace cause {
inline constexpr int Generic = 100, BadZip = 101, BadCrc = 102, Aborted = 105, AbortedSafely = 106, TooLongName = 109,
                     Encrypted = 110, MissingData = 112, NotZx = 116, TooBig = 117, CipherFailed = 118, ZlibBase = 500;
}

// A failure of the archive file itself (opening, locking, reading, writing): the system's error
// number and the file. A lock another process holds is EBUSY.
class FileException : public std::exception
{
public:
    FileException(int error, std::string file) : m_error(error), m_file(std::move(file)) {}
    int error() const { return m_error; }
    const std::string& file() const { return m_file; }
    const char* what() const noexcept override { return "archive file failure"; }

private:
    int m_error;
    std::string m_file;
};

class ZipException : public std::exception
{
public:
    ZipException(int cause, std::string file) : m_cause(cause), m_file(std::move(file)) {}
    int cause() const { return m_cause; }
    const std::string& file() const { return m_file; }
    const char* what() const noexcept override { return "archive failure"; }

private:
    int m_cause;
    std::string m_file;
};

// One member as the central directory holds it. Names are UTF-8 with '/' as on disk.
struct MemberHeader
{
    std::uint16_t versionMadeBy = 20;
    std::uint16_t versionNeeded = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 8;
    std::uint16_t time = 0, date = 0; // MS-DOS form
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0, uncompressedSize = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    std::uint64_t localOffset = 0;
    std::string name;
    std::vector<std::uint8_t> extra;
    std::string comment;

    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

// Progress of adding a file: init at each file, the total, a step per chunk (-1: a folder, no
// bytes); a step answering false stops the add.
class ProgressCallback
{
public:
    virtual ~ProgressCallback() = default;
    virtual void init(const std::string& nameInArchive, const std::filesystem::path& source) = 0;
    virtual void setTotal(std::uint64_t bytes) = 0;
    virtual bool step(std::int64_t bytes) = 0;
    virtual void end() = 0;
};

// Where an extraction to a stream goes; false for a failed or short write, which ends the extraction.
class OutputStream
{
public:
    virtual ~OutputStream() = default;
    virtual bool write(const void* data, std::uint32_t length) = 0;
};

namespace smart {
inline constexpr int SmallStored = 4; // files under 5 bytes are stored
inline constexpr int NeverLarger = 8; // a member that deflate made larger is added again, stored
inline constexpr int ReAdd = 0xF000;  // the engine's own stored re-add
} // namespace smart

struct AddFileRequest
{
    std::filesystem::path source;
    std::string nameInArchive; // the archive's form ("\"); empty: formed from the source path
    bool fullPath = false;
    int level = -1;
    int smartLevel = 7;
    std::uint32_t bufferSize = kBufferSize;
};

enum class OpenMode
{
    ReadWrite = 0,
    ReadOnly = 1,
    Create = 2,
};

enum class CloseMode
{
    Normal = 0,
    AfterException = 1, // the directory is not written
    AfterExceptionWriteDirectory = 2,
};

enum class NameCase
{
    Engine = 0, // without regard to case, through the fast-find index when it is on
    Sensitive = 1,
    Insensitive = 2,
};

enum class NameKind
{
    Folder = 0,
    File = 1,
    BySeparator = 2,
};

class ArchiveEngine
{
public:
    explicit ArchiveEngine(BufferCipher& cipher);
    ~ArchiveEngine();
    ArchiveEngine(const ArchiveEngine&) = delete;
    ArchiveEngine& operator=(const ArchiveEngine&) = delete;

    // A new empty archive (an existing file is replaced), or an existing one read whole.
    void create(const std::filesystem::path& path);
    void open(const std::filesystem::path& path, bool readOnly);
    // Writes the central directory when the archive may change, then closes the file.
    void close();
    bool isOpen() const { return m_file != nullptr; }

    void setKeyContext(const ZpkKeyContext& key);
    void resetBufferIndex() { m_bufferIndex = 0; }

    // Level -1..9 (0 stores); false when closed, read-only, a member is open or the archive is full.
    bool beginMember(MemberHeader header, int level);
    bool writeMember(const void* data, std::uint32_t length);
    // After an exception the half-written member is dropped from the directory and the file cut at
    // its local header, so the archive stays sound.
    bool endMember(bool afterException);

    bool openMember(std::size_t index);
    std::uint32_t readMember(void* out, std::uint32_t length);
    // 1 done, -1 closed before the end (no CRC check), 0 when no member was open.
    int closeMember(bool afterException);

    std::size_t memberCount() const { return m_members.size(); }
    const MemberHeader& member(std::size_t index) const { return m_members.at(index); }
    const std::string& comment() const { return m_comment; }
    void setComment(std::string comment);

    // ---- Archive-level operations. Member names here are the archive's form, "\" as separator. ----

    // Takes an flock on the file (exclusive to write, shared to read): a lock another process holds
    // is FileException(EBUSY). Nothing happens when an archive is already open.
    void open(const std::filesystem::path& path, OpenMode mode);
    void close(CloseMode mode);
    // Writes the central directory and syncs the file to the disk.
    void flush();
    // With auto-flush on, every change writes the directory out to the system (no sync).
    void setAutoFlush(bool on);
    // One add of many files. Rewriting the whole directory after each file makes such an add
    // quadratic, so while the batch lasts auto-flush writes it at most once a second, and ending
    // the batch writes it (a crash in between leaves the directory cut off, as a crash in the middle
    // of a member already does). close() ends a batch; a batch never spans operations.
    void beginAddBatch();
    void endAddBatch();
    void enableFastFind(bool on);
    void setRootPath(const std::optional<std::filesystem::path>& root);
    std::filesystem::path archivePath() const { return m_file != nullptr ? m_path : std::filesystem::path(); }
    std::size_t memberCount(bool filesOnly) const;
    std::optional<MemberHeader> memberInfo(std::size_t index) const;
    // The member's name in the archive's form.
    std::string memberName(std::size_t index) const;

    std::optional<std::size_t> findMember(const std::string& name, NameCase mode = NameCase::Engine,
                                          bool nameOnly = false) const;
    void findMatchingMembers(const std::string& pattern, std::vector<std::size_t>& out, bool fullPath) const;
    std::string predictMemberName(const std::filesystem::path& path, bool fullPath, NameKind kind,
                                  bool storedForm) const;
    std::optional<std::size_t> findDuplicateOf(const std::filesystem::path& path, bool fullPath, bool nameOnly,
                                               NameKind kind) const;
    // The name below a target folder that extracting would write (archive form; empty when nothing).
    std::string predictExtractedName(const std::string& memberName, bool fullPath,
                                     const std::string* newName = nullptr) const;

    // False for a source that cannot be read (or is no file or folder), a full archive or a
    // stopped add that left nothing; ZipException 117 when the archive would reach its size limit.
    bool addFile(const AddFileRequest& request, const std::vector<std::uint8_t>* extra = nullptr);
    // Drops the last member (always, or only when its stored data is larger than its plain data).
    bool removeLastMember(bool always);
    // Appends the member's plain data; false for a folder, a failed open or an incomplete read.
    bool extractToMemory(std::size_t index, std::vector<std::uint8_t>& out);
    bool extractToStream(std::size_t index, OutputStream& stream);
    void deleteMembers(std::vector<std::size_t> indexes);
    bool renameMember(std::size_t index, std::string newName);
    // Appends a copy of the source's member with its stored bytes unchanged.
    bool copyMemberFrom(ArchiveEngine& source, std::size_t index);
    void setProgressCallback(ProgressCallback* callback) { m_progress = callback; }

private:
    enum class Open : std::int8_t
    {
        None = 0,
        Writing = 1,
        Reading = -1,
    };

    [[noreturn]] void fail(int cause) const;
    void readDirectory();
    void writeDirectory();
    void writeAt(std::uint64_t offset, const void* data, std::size_t length);
    void readAt(std::uint64_t offset, void* data, std::size_t length);
    void crypt(std::uint32_t length);
    void flushBuffer();
    void dropMember();
    void changed();
    void writeOut();
    void autoWriteOut();
    void lockFile(bool exclusive);
    void moveRange(std::uint64_t from, std::uint64_t to, std::uint64_t length);
    std::uint64_t dataStart(const MemberHeader& h);
    void cutFile(std::uint64_t size);
    std::string upper(const std::string& s) const;
    bool addFileOnce(const AddFileRequest& request, const std::vector<std::uint8_t>* extra);
    bool extractTo(std::size_t index, const std::function<bool(const std::uint8_t*, std::uint32_t)>& sink);

    BufferCipher& m_cipher;
    std::filesystem::path m_path;
    std::FILE* m_file = nullptr;
    bool m_readOnly = true;
    bool m_dirty = false;
    std::vector<MemberHeader> m_members;
    std::string m_comment;
    std::uint64_t m_directoryOffset = 0; // where member data ends and the directory begins

    Open m_open = Open::None;
    ZpkKeyContext m_key;
    std::uint32_t m_bufferIndex = 0;
    std::vector<std::uint8_t> m_buffer;
    std::uint32_t m_span = kBufferSize; // bytes of one cipher call: whole buffers, as the cipher takes them
    std::uint32_t m_pending = 0;        // writing: stored bytes in the buffer
    z_stream m_zlib{};
    bool m_zlibActive = false;
    std::size_t m_index = 0;
    std::uint64_t m_storedLeft = 0, m_plainLeft = 0, m_readPos = 0, m_writePos = 0;
    std::uint32_t m_crc = 0;
    std::uint32_t m_inputAt = 0, m_inputLength = 0; // reading: pending input in the buffer

    bool m_autoFlush = false;
    bool m_batch = false;
    std::chrono::steady_clock::time_point m_lastWriteOut{};
    bool m_fastFind = false;
    mutable std::vector<std::pair<std::string, std::size_t>> m_nameIndex; // upper-cased stored names, sorted
    mutable bool m_nameIndexValid = false;
    std::optional<std::filesystem::path> m_root;
    std::uint16_t m_system = 0; // version-made-by host of new members: 0, as archives travel unchanged
    ProgressCallback* m_progress = nullptr;
};

} // namespace zxp::archive
