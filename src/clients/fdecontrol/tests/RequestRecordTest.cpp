// The one record class: the frame a caller builds is the frame the host reads, and no field access
// reaches past the record whichever side makes the slip.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/fdecontrol/RequestRecord.h"

namespace zxp::fde {
namespace {

TEST(RequestRecord, ANewRequestCarriesItsSizeAndNoResult)
{
    for (const std::uint32_t size : {kRecordSize, kLargeRecordSize}) {
        client::FdeRequest request(size);
        EXPECT_EQ(request.size(), size);
        EXPECT_EQ(request.u32(kRecordSizeField), size);
        EXPECT_EQ(request.result(), kResultSuccess);
    }
}

TEST(RequestRecord, SelectorsReadBackOnTheHostSide)
{
    client::FdeRequest request;
    request.selectDiskName(u"\\Device\\Harddisk1");
    request.selectDiskNumber(0x00030000);
    // The host's view over the same bytes sees the number form, and no trace of the earlier name.
    RequestRecord host(request.bytes());
    EXPECT_TRUE(host.selectsByNumber());
    EXPECT_EQ(host.u32(kSelectorNumber), 0x00030000u);
    EXPECT_EQ(host.u16(kSelectorNumber + 4), 0u);

    ASSERT_TRUE(request.selectDiskName(u"ab"));
    EXPECT_FALSE(host.selectsByNumber());
    EXPECT_EQ(host.u16(kRecordSelector), u'a');
    EXPECT_EQ(host.u16(kRecordSelector + 2), u'b');
    EXPECT_EQ(host.u16(kRecordSelector + 4), 0u); // the number's high half is gone
    EXPECT_FALSE(request.selectDiskName(std::u16string(kSelectorNameChars + 1, u'x')));
}

TEST(RequestRecord, FieldsPastTheEndReadZeroAndAreNotWritten)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(0xAA);
    RequestRecord record(std::span<std::uint8_t>(bytes.data(), 12));
    record.setU64(8, 0); // 8..15 reaches past 12
    record.setU32(12, 0);
    EXPECT_EQ(bytes[8], 0xAA);
    EXPECT_EQ(bytes[12], 0xAA);
    EXPECT_EQ(record.u64(8), 0u);
    EXPECT_EQ(record.u32(8), 0xAAAAAAAAu);
    std::array<std::uint8_t, 8> out{};
    EXPECT_FALSE(record.get(8, out));
    EXPECT_FALSE(record.put(std::size_t(-4), out));
    EXPECT_TRUE(record.field(5, 8).empty());
    EXPECT_EQ(record.field(4, 8).size(), 8u);
}

} // namespace
} // namespace zxp::fde
