#pragma once
// IStream as the MAPI facade hands it out for OpenProperty: a stream in memory over a property's
// bytes. Commit hands the bytes to whoever opened it (the message writes the property back); the
// bytes are wiped when the stream goes, since bodies and attachments may be plaintext.
#include "mail/host/om/ComBase.h"

#include <functional>
#include <span>
#include <vector>

namespace zxp::mail::mapi {

inline constexpr om::Guid IID_IStream = om::makeGuid(0x0000000C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

enum StreamSeek : std::uint32_t
{
    STREAM_SEEK_SET = 0,
    STREAM_SEEK_CUR = 1,
    STREAM_SEEK_END = 2,
};

struct IStream : om::IUnknown
{
    // Reads up to `size` bytes from the position; `read` the number read (0 at the end).
    virtual HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
    // Writes at the position, growing the stream; MAPI_E_NO_ACCESS when opened for reading.
    virtual HRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* written) = 0;
    virtual HRESULT Seek(std::int64_t move, StreamSeek origin, std::uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(std::uint64_t size) = 0;
    // Hands the bytes to the stream's owner (the property is written back).
    virtual HRESULT Commit(std::uint32_t flags) = 0;
    // The size in bytes.
    virtual HRESULT Stat(std::uint64_t* size) = 0;
};

class MemoryStream final : public om::RefCounted<IStream>
{
public:
    using CommitFn = std::function<HRESULT(std::span<const std::uint8_t>)>;
    // A stream over `bytes`; writable when `commit` is given.
    MemoryStream(std::vector<std::uint8_t> bytes, CommitFn commit);

    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
    HRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override;
    HRESULT Seek(std::int64_t move, StreamSeek origin, std::uint64_t* newPosition) override;
    HRESULT SetSize(std::uint64_t size) override;
    HRESULT Commit(std::uint32_t flags) override;
    HRESULT Stat(std::uint64_t* size) override;

private:
    ~MemoryStream() override;

    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_position = 0;
    CommitFn m_commit;
};

} // namespace zxp::mail::mapi
