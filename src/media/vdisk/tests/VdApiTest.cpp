#include <gtest/gtest.h>

#include <cstring>

#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "media/reader/store/FileSysAccessVDFat32.h"
#include "media/vdisk/VdText.h"
#include "media/vdisk/tests/VdTestSupport.h"
#include "media/vdisk/zxpvdapi.h"
#include "platform/text/Text.h"

namespace zxp::vdisk {
namespace {

using namespace testing;

// Record fields are packed: compared through a copy, never a reference.
template <typename T> T copy(T value)
{
    return value;
}

std::u16string wide(const std::string& text)
{
    return *platform::toUtf16(text);
}

TEST(ApiText, FieldsAreRefusedWhenTheyDoNotFitNeverCut)
{
    std::u16string full(kTextUnits, u'a');
    EXPECT_FALSE(fieldText(full.data()));
    full[kTextUnits - 1] = u'\0';
    ASSERT_TRUE(fieldText(full.data()));
    EXPECT_EQ(fieldText(full.data())->size(), kTextUnits - 1);

    char16_t field[kTextUnits];
    EXPECT_FALSE(putField(field, std::u16string(kTextUnits, u'b')));
    EXPECT_TRUE(putField(field, std::u16string(kTextUnits - 1, u'b')));

    struct Case
    {
        std::u16string root;
        char16_t letter; // 1: refused
    };
    const Case cases[] = {{u"", 0},   {u"E:\\", u'E'}, {u"e:", u'E'}, {u"Z:/", u'Z'},
                          {u"EE", 1}, {u"1:\\", 1},    {u"E:\\x", 1}, {u"E", 1}};
    for (const Case& c : cases) {
        const auto letter = driveLetter(c.root);
        if (c.letter == 1)
            EXPECT_FALSE(letter) << platform::toUtf8Lossy(c.root);
        else
            EXPECT_EQ(letter, std::optional<char16_t>(c.letter)) << platform::toUtf8Lossy(c.root);
    }
    EXPECT_EQ(driveRoot(u'F'), u"F:\\");
}

TEST(Api, InformationAndPreferredDriveThroughTheLibrary)
{
    ScratchFolder scratch;
    const std::u16string path = wide(scratch / "Ünïcode \"name\".mnt");
    const Digest digest = digestOf("api");
    // The library derives at full strength; one creation is enough here.
    ASSERT_EQ(ZXPVDAPI_CreateVirtualDisk(0, 0, path.c_str(), u"g:", kFormatCompatible, (1 << 20) + 300, 2,
                                         digest.data(), nullptr, nullptr, 0),
              codes::Ok);
    VirtualDiskInfo info{};
    ASSERT_EQ(ZXPVDAPI_GetVirtualDiskInformation(path.c_str(), 0, &info), codes::Ok);
    EXPECT_EQ(std::u16string(info.path), path);
    EXPECT_EQ(std::u16string(info.preferredDrive), u"G:\\");
    EXPECT_EQ(copy(info.protection), 2u);
    EXPECT_EQ(copy(info.volumeBytes), 1u << 20) << "the size is taken in whole sectors";
    EXPECT_NE(copy(info.containerId), 0u);
    EXPECT_EQ(copy(info.mounted), 0);

    // The record itself serves as the reference.
    ASSERT_EQ(ZXPVDAPI_SetPreferredDrive(&info, u""), codes::Ok);
    ASSERT_EQ(ZXPVDAPI_GetVirtualDiskInformation(&info, 0, &info), codes::Ok);
    EXPECT_EQ(std::u16string(info.preferredDrive), u"");
    EXPECT_EQ(std::u16string(info.path), path);
    EXPECT_EQ(ZXPVDAPI_SetPreferredDrive(&info, u"drive"), codes::InvalidParameter);

    const std::u16string missing = wide(scratch / "missing");
    EXPECT_EQ(ZXPVDAPI_GetVirtualDiskInformation(missing.c_str(), 0, &info), codes::CannotOpen);
    std::ofstream(scratch / "plain") << std::string(5000, 'x');
    const std::u16string plain = wide(scratch / "plain");
    EXPECT_EQ(ZXPVDAPI_GetVirtualDiskInformation(plain.c_str(), 0, &info), codes::NotAContainer);
    // A password container's reader password needs its owner's password, which is not here.
    EXPECT_EQ(ZXPVDAPI_SetVirtualDiskPassword(path.c_str(), digest.data(), 1, 3), codes::NotSupported);
}

// A container under a key of the key-file: made and opened only while the key-file that holds the
// key is logged in, and given a portable reader password the same way.
TEST(Api, KeyContainersNeedTheLoggedInKey)
{
    zxpapi::testing::TestAgent agent;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    const std::u16string password = u"key-file password";
    const std::uint32_t serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
        ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Disk key"), 0));
        keyId = body.slots[0].keyId;
        subId = body.slots[0].keySubId;
    });
    ScratchFolder scratch;
    const std::u16string path = wide(scratch / roam::kContainerName);
    EXPECT_EQ(ZXPVDAPI_CreateVirtualDisk(keyId, subId, path.c_str(), nullptr, kFormatEnhancedSparse, 2 << 20, 1,
                                         nullptr, nullptr, nullptr, 0),
              codes::KeyNotHeld)
        << "nobody logged in";
    EXPECT_FALSE(fs::exists(scratch / roam::kContainerName));

    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
    ASSERT_EQ(ZXPVDAPI_CreateVirtualDisk(keyId, subId, path.c_str(), nullptr, kFormatEnhancedSparse, 2 << 20, 1,
                                         nullptr, nullptr, nullptr, 0),
              codes::Ok);
    VirtualDiskInfo info{};
    ASSERT_EQ(ZXPVDAPI_GetVirtualDiskInformation(path.c_str(), 0, &info), codes::Ok);
    EXPECT_EQ(copy(info.protection), 1u);
    EXPECT_EQ(copy(info.keyId), keyId);
    EXPECT_EQ(copy(info.keySubId), subId);
    const std::string file = scratch / roam::kContainerName;
    ContainerDisk disk;
    ASSERT_EQ(disk.open(file, true, nullptr, loggedInKeyTransform()), codes::Ok);
    disk.close();
    const Digest reader = digestOf("travel");
    ASSERT_EQ(ZXPVDAPI_SetVirtualDiskPassword(path.c_str(), reader.data(), 1, 0), codes::Ok);
    {
        roam::FileSysAccessVDFat32 store;
        ASSERT_EQ(store.OpenStore(scratch.root().string(), scratch.root().string(), 0), roam::kStoreOpened);
        bool writeFailed = false;
        EXPECT_TRUE(store.UnlockStore("travel", writeFailed));
        store.CloseStore();
    }

    ASSERT_EQ(Zxp_Logout(serial), 0u);
    EXPECT_EQ(disk.open(file, true, nullptr, loggedInKeyTransform()), codes::KeyNotHeld);
    EXPECT_EQ(ZXPVDAPI_SetVirtualDiskPassword(path.c_str(), nullptr, 0, 0), codes::KeyNotHeld);
}

} // namespace
} // namespace zxp::vdisk
