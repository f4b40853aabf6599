/*
 * Checks the byte formats of the message bus: request frames, replies, window records and the
 * table of registered message names. The frame tests build bytes with request, damage one field
 * with patch where needed, and push them through a FrameReader with feed, which stops as soon as
 * the reader leaves NeedMore; take then yields a completed frame. The name-table test edits the
 * real file in the session's runtime folder, and its steps build on each other, since ids are
 * given out in order of registration.
 */
#include "platform/ipc/Wire.h"
#include "platform/ipc/MessageNames.h"
#include "platform/ipc/WindowDirectory.h"

#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace zxp::platform::ipc;
using zxp::win::LSTATUS;

namespace {

// The declared length and the bytes really appended are separate, so a test can claim more than it
// sends, such as kMaxCopyDataBytes with 10 bytes. Payload byte i is i mod 256.
std::vector<std::byte> request(const Frame& f, std::uint32_t declaredLength, std::size_t actualPayload)
{
    auto header = encodeHeader(f, declaredLength);
    std::vector<std::byte> bytes(header.begin(), header.end());
    for (std::size_t i = 0; i < actualPayload; ++i)
        bytes.push_back(static_cast<std::byte>(i));
    return bytes;
}

// Overwrites a field low byte first: 0x8033 with size 4 becomes 33 80 00 00. The size may be at
// most 4, and the field must lie inside the bytes, as nothing is checked here.
void patch(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

// Feeds the bytes in pieces of `step`, as a socket may hand them over.
FrameReader::State feed(FrameReader& reader, const std::vector<std::byte>& bytes, std::size_t step)
{
    std::size_t at = 0;
    // Leaving on any state but NeedMore means that bytes after a refused header are not offered to
    // the reader.
    while (at < bytes.size() && reader.state() == FrameReader::State::NeedMore) {
        // Asked anew in each round, because the reader decides where the next bytes go and how
        // many it can take. The copy is the smallest of that room, the step and what is left.
        auto into = reader.want();
        std::size_t n = std::min({into.size(), step, bytes.size() - at});
        std::memcpy(into.data(), bytes.data() + at, n);
        at += n;
        reader.advance(n);
    }
    return reader.state();
}

Frame frame(FrameKind kind, std::uint32_t message)
{
    Frame f;
    f.kind = kind;
    f.message = message;
    // Eight different bytes, so a wrong byte order shows; the -5 below fills the upper half with
    // ones, so a cut to 32 bits shows too.
    f.wParam = 0x1122334455667788ULL;
    f.lParam = static_cast<std::uint64_t>(-5);
    return f;
}

} // namespace

TEST(BusWire, ReaderAcceptsSoundFramesInAnyPieces)
{
    Frame copy = frame(FrameKind::CopyData, kCopyDataMessage);
    copy.dwData = 0x67EAC2DA;
    copy.lParam = 0;
    // From single bytes up to 4096, which is still less than the largest payload of 5000, so that
    // one is split at every step.
    for (std::size_t step : {1u, 7u, 48u, 4096u}) {
        for (std::size_t size : {0u, 1u, 5000u}) {
            FrameReader reader;
            ASSERT_EQ(feed(reader, request(copy, static_cast<std::uint32_t>(size), size), step),
                      FrameReader::State::Complete);
            Frame got = reader.take();
            EXPECT_EQ(got.kind, FrameKind::CopyData);
            EXPECT_EQ(got.dwData, 0x67EAC2DAu);
            ASSERT_EQ(got.payload.size(), size);
            if (size > 0) {
                // For 5000 bytes the last one is 4999 mod 256, which is 135; a payload shifted or
                // short by a byte would end in another value.
                EXPECT_EQ(got.payload.back(), static_cast<std::byte>((size - 1) & 0xFF));
            }
        }
        FrameReader reader;
        ASSERT_EQ(feed(reader, request(frame(FrameKind::Send, 0xC001), 0, 0), step), FrameReader::State::Complete);
        Frame got = reader.take();
        EXPECT_EQ(got.message, 0xC001u);
        EXPECT_EQ(got.wParam, 0x1122334455667788ULL);
        EXPECT_EQ(static_cast<std::int64_t>(got.lParam), -5);
    }
}

// Damages one header field per row and expects the reader to refuse the frame.
TEST(BusWire, ReaderRefusesUnsoundHeaders)
{
    struct Case
    {
        const char* what;
        FrameKind kind;
        std::uint32_t message;
        std::size_t at; // the field changed, its new value and size
        std::uint32_t value;
        std::size_t size;
    };
    // The last two rows change the message so that it no longer fits the kind: kCopyDataMessage
    // belongs to CopyData frames and to no other.
    const Case cases[] = {
        {"magic", FrameKind::Post, 0x8033, 0, 0x12345678, 4},
        {"version", FrameKind::Post, 0x8033, 4, 2, 2},
        {"kind 0", FrameKind::Post, 0x8033, 6, 0, 2},
        {"kind 4", FrameKind::Post, 0x8033, 6, 4, 2},
        {"reserved", FrameKind::Post, 0x8033, 12, 1, 4},
        {"trailing reserved", FrameKind::Post, 0x8033, 44, 1, 4},
        {"payload on a post", FrameKind::Post, 0x8033, 40, 1, 4},
        {"dwData on a send", FrameKind::Send, 0x8033, 32, 1, 4},
        {"WM_COPYDATA as a plain send", FrameKind::Send, 0x8033, 8, kCopyDataMessage, 4},
        {"copy data under another message", FrameKind::CopyData, kCopyDataMessage, 8, 0x8033, 4},
    };
    for (const auto& c : cases) {
        auto bytes = request(frame(c.kind, c.message), 0, 0);
        patch(bytes, c.at, c.value, c.size);
        FrameReader reader;
        EXPECT_EQ(feed(reader, bytes, 48), FrameReader::State::Malformed) << c.what;
    }
}

TEST(BusWire, ReaderNeverTrustsADeclaredLength)
{
    FrameReader over;
    // Only the header is sent, so the refusal must come from the length alone, before any payload.
    EXPECT_EQ(feed(over, request(frame(FrameKind::CopyData, kCopyDataMessage), kMaxCopyDataBytes + 1, 0), 48),
              FrameReader::State::Malformed);

    // The largest length is accepted, but memory follows the bytes that arrive, not the claim.
    FrameReader claim;
    EXPECT_EQ(feed(claim, request(frame(FrameKind::CopyData, kCopyDataMessage), kMaxCopyDataBytes, 10), 4096),
              FrameReader::State::NeedMore);
    // With 10 of the promised bytes in, the reader may ask for at most 1 MiB of room at a time.
    EXPECT_LE(claim.want().size(), 1u << 20);
}

TEST(BusWire, RepliesDecodeOnlyWhenSound)
{
    // The result travels as an unsigned 64-bit number, and a negative one must come back with its
    // sign.
    auto reply = encodeReply(static_cast<std::uint64_t>(-42));
    auto value = decodeReply(reply);
    ASSERT_TRUE(value);
    EXPECT_EQ(static_cast<std::int64_t>(*value), -42);
    // One changed byte is enough for the reply to be refused, leaving no value.
    reply[1] = std::byte{0};
    EXPECT_FALSE(decodeReply(reply));
}

TEST(BusWire, WindowRecordsRoundTripAndRefuseBadLengths)
{
    WindowRecord r{0x10002, 4242, u"MSGAPIHLP", u"ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW"};
    auto bytes = encodeRecord(r);
    WindowRecord back;
    ASSERT_TRUE(decodeRecord(bytes, back));
    EXPECT_EQ(back.id, r.id);
    EXPECT_EQ(back.pid, r.pid);
    EXPECT_EQ(back.className, r.className);
    EXPECT_EQ(back.title, r.title);

    // A record must have exactly the length its contents call for: one byte less and one byte more
    // are both refused.
    auto cut = bytes;
    cut.pop_back();
    EXPECT_FALSE(decodeRecord(cut, back));
    auto longer = bytes;
    longer.push_back(std::byte{0});
    EXPECT_FALSE(decodeRecord(longer, back));
    auto huge = bytes;
    huge[27] = std::byte{0x7F}; // class length far past the record
    EXPECT_FALSE(decodeRecord(huge, back));
    EXPECT_FALSE(decodeRecord({}, back));
}

TEST(BusWire, MessageNamesSurviveACutRecordAndRefuseACorruptTable)
{
    LSTATUS status;
    std::uint32_t first = registerMessageName(u"ZXP_MSG_Deploy_CheckES", status);
    // The first name gets the first id, so the test needs a table without earlier names.
    ASSERT_EQ(first, 0xC000u);
    // Names are compared without regard to case, and a name already known keeps its id.
    EXPECT_EQ(registerMessageName(u"zxp_msg_deploy_checkes", status), first);
    EXPECT_EQ(registerMessageName(u"TaskbarCreated", status), 0xC001u);
    EXPECT_EQ(registerMessageName(u"", status), 0u);
    EXPECT_EQ(status, zxp::win::ERROR_INVALID_PARAMETER);
    // 256 characters is over the length a name may have; like the empty name it yields 0.
    EXPECT_EQ(registerMessageName(std::u16string(256, u'x'), status), 0u);

    auto table = zxp::platform::placePath(zxp::platform::Place::SessionRuntime) / "wnd" / "messages";
    {
        // A writer died half-way through a third name.
        std::ofstream out(table, std::ios::binary | std::ios::app);
        // The id 0xC002 low byte first, the number 9 and a single UTF-16 "Q". The length is passed
        // because the bytes contain NULs, and the block's end closes the stream, so the next call
        // finds them in the file.
        out.write("\x02\xC0\x09\x00Q\x00", 6);
    }
    // The unfinished record does not use up its id: the next new name gets 0xC002, and the earlier
    // names keep theirs.
    EXPECT_EQ(registerMessageName(u"ZXP_MSG_AddLogItem", status), 0xC002u);
    EXPECT_EQ(registerMessageName(u"TaskbarCreated", status), 0xC001u);

    {
        std::fstream io(table, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(8);
        io.write("\x05\xC0", 2); // the first record's id no longer follows the numbering
    }
    // The name asked for has an intact record of its own, yet the lookup fails, since one wrong id
    // makes the whole table invalid.
    EXPECT_EQ(registerMessageName(u"TaskbarCreated", status), 0u);
    EXPECT_EQ(status, zxp::win::ERROR_INVALID_DATA);
}
