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
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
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
};

namespace cause {
inline constexpr int Generic = 100, BadZip = 101, BadCrc = 102, TooLongName = 109, Encrypted = 110, TooBig = 117,
                     NotZx = 116, CipherFailed = 118, ZlibBase = 500;
}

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
    std::uint32_t m_pending = 0; // writing: stored bytes in the buffer
    z_stream m_zlib{};
    bool m_zlibActive = false;
    std::size_t m_index = 0;
    std::uint64_t m_storedLeft = 0, m_plainLeft = 0, m_readPos = 0, m_writePos = 0;
    std::uint32_t m_crc = 0;
    std::uint32_t m_inputAt = 0, m_inputLength = 0; // reading: pending input in the buffer
};

} // namespace zxp::archive
