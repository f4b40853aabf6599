/*
 * Keeps a property's bytes in one growable buffer with a single position that Read, Write and Seek
 * share. Whether a commit callback was given decides if the stream is writable: without one,
 * Write, SetSize and Commit return MAPI_E_NO_ACCESS. Changes stay in the buffer until Commit
 * passes it to the callback, so a stream released without Commit drops them. Each reallocation
 * goes through one helper that wipes the old block first.
 */
#include "mail/host/mapi/MapiStream.h"

#include "mail/host/MimeMessage.h"
#include "platform/SecureBuffer.h"

#include <cstring>

namespace zxp::mail::mapi {
namespace {

// Grows `bytes` without leaving a copy of the old contents behind in freed memory.
void resizeWiping(std::vector<std::uint8_t>& bytes, std::size_t size)
{
    // Within the capacity the vector does not reallocate, so only a cut-off tail has to be wiped.
    if (size <= bytes.capacity()) {
        if (size < bytes.size())
            secureWipe(bytes.data() + size, bytes.size() - size);
        bytes.resize(size);
        return;
    }
    std::vector<std::uint8_t> bigger;
    // Reserving first keeps assign and resize from reallocating. Doubling keeps many small writes
    // cheap: at capacity 100, a request for 101 reserves 200.
    bigger.reserve(std::max(size, bytes.capacity() * 2));
    bigger.assign(bytes.begin(), bytes.end());
    bigger.resize(size);
    secureWipe(bytes.data(), bytes.size());
    bytes.swap(bigger);
}

} // namespace

MemoryStream::MemoryStream(std::vector<std::uint8_t> bytes, CommitFn commit)
    : m_bytes(std::move(bytes)), m_commit(std::move(commit))
{}

MemoryStream::~MemoryStream()
{
    secureWipe(m_bytes.data(), m_bytes.size());
}

HRESULT MemoryStream::QueryInterface(const om::Guid& iid, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid != om::IID_IUnknown && iid != IID_IStream)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IStream*>(this);
    return S_OK;
}

HRESULT MemoryStream::Read(void* buffer, std::uint32_t size, std::uint32_t* read)
{
    if (buffer == nullptr && size != 0)
        return MAPI_E_INVALID_PARAMETER;
    // Seek and SetSize can leave the position past the end, where the unsigned subtraction would
    // wrap; such a read yields 0 bytes and S_OK.
    const std::uint64_t left = m_position < m_bytes.size() ? m_bytes.size() - m_position : 0;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, size));
    if (n != 0)
        std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    if (read != nullptr)
        *read = n;
    return S_OK;
}

HRESULT MemoryStream::Write(const void* buffer, std::uint32_t size, std::uint32_t* written)
{
    if (!m_commit)
        return MAPI_E_NO_ACCESS;
    if (buffer == nullptr && size != 0)
        return MAPI_E_INVALID_PARAMETER;
    if (m_position + size > kMaxMessageBytes)
        return MAPI_E_TOO_BIG;
    // A write past the end fills the gap with zeros: with 10 bytes and position 15, writing 5
    // gives 20 bytes, of which 10 to 14 are zero.
    if (m_position + size > m_bytes.size())
        resizeWiping(m_bytes, static_cast<std::size_t>(m_position + size));
    if (size != 0)
        std::memcpy(m_bytes.data() + m_position, buffer, size);
    m_position += size;
    if (written != nullptr)
        *written = size;
    return S_OK;
}

HRESULT MemoryStream::Seek(std::int64_t move, StreamSeek origin, std::uint64_t* newPosition)
{
    std::int64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET:
        break;
    case STREAM_SEEK_CUR:
        base = static_cast<std::int64_t>(m_position);
        break;
    case STREAM_SEEK_END:
        base = static_cast<std::int64_t>(m_bytes.size());
        break;
    default:
        return MAPI_E_INVALID_PARAMETER;
    }
    // The result may not fall below 0: from the end of 10 bytes, -10 gives position 0 and -11
    // fails, leaving the position as it was.
    if ((move < 0 && -move > base) || (move > 0 && move > static_cast<std::int64_t>(kMaxMessageBytes)))
        return MAPI_E_INVALID_PARAMETER;
    m_position = static_cast<std::uint64_t>(base + move);
    if (newPosition != nullptr)
        *newPosition = m_position;
    return S_OK;
}

HRESULT MemoryStream::SetSize(std::uint64_t size)
{
    if (!m_commit)
        return MAPI_E_NO_ACCESS;
    if (size > kMaxMessageBytes)
        return MAPI_E_TOO_BIG;
    // The position stays put even when the new end lies before it.
    resizeWiping(m_bytes, static_cast<std::size_t>(size));
    return S_OK;
}

HRESULT MemoryStream::Commit(std::uint32_t)
{
    if (!m_commit)
        return MAPI_E_NO_ACCESS;
    // The whole buffer goes out, whatever the position, and the callback's result is returned.
    return m_commit(m_bytes);
}

HRESULT MemoryStream::Stat(std::uint64_t* size)
{
    if (size == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *size = m_bytes.size();
    return S_OK;
}

} // namespace zxp::mail::mapi
