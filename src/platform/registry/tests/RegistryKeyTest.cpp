/*
 * Checks the RegistryKey wrapper and the RegistryWatch built for it. One test writes values of
 * several types through one handle and reads them through a second, read-only one, then moves that
 * handle and checks that it still sees changes made by the first. The other arms a watch, changes
 * something below the watched key and follows the signal through poll and reset.
 */
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <poll.h>

using namespace zxp::win;
using zxp::platform::RegistryKey;
using zxp::platform::RegistryWatch;

namespace {

class RegistryKeyTest : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment m_env;
};

TEST_F(RegistryKeyTest, TypedWritersAndReadersAgree)
{
    RegistryKey k;
    bool created = false;
    ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings", KEY_ALL_ACCESS, &created),
              ERROR_SUCCESS);
    EXPECT_TRUE(created);
    ASSERT_EQ(k.writeDword(u"InactivityTime", 30), ERROR_SUCCESS);
    ASSERT_EQ(k.writeQword(u"UpdaterPostpone", 0x01D9000000000001ull), ERROR_SUCCESS);
    ASSERT_EQ(k.writeString(u"Text", u"a\u00E9\U0001F600"), ERROR_SUCCESS);
    ASSERT_EQ(k.writeString(u"Path", u"%APPDATA%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(k.writeMultiString(u"List", {u"one", u"two"}), ERROR_SUCCESS);
    ASSERT_EQ(k.writeMultiString(u"NoList", {}), ERROR_SUCCESS);
    const std::uint8_t blob[] = {9, 8, 7};
    ASSERT_EQ(k.writeBinary(u"Blob", blob), ERROR_SUCCESS);

    RegistryKey r;
    // Opened under another spelling of the path, and with the default rights, which allow reading
    // only.
    ASSERT_EQ(r.open(HKEY_CURRENT_USER, u"software\\zentrox\\client\\settings"), ERROR_SUCCESS);
    EXPECT_EQ(r.readDword(u"inactivitytime"), 30u);
    EXPECT_EQ(r.readQword(u"UpdaterPostpone"), 0x01D9000000000001ull);
    EXPECT_EQ(r.readString(u"Text"), u"a\u00E9\U0001F600");
    EXPECT_EQ(r.readString(u"Path"), u"%APPDATA%\\x");
    EXPECT_EQ(r.readMultiString(u"List"), (std::vector<std::u16string>{u"one", u"two"}));
    // An empty list must come back as an empty vector; nullopt would mean that the value is
    // missing or unreadable.
    EXPECT_EQ(r.readMultiString(u"NoList"), std::vector<std::u16string>{});
    EXPECT_EQ(r.readBinary(u"Blob"), (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(r.readBinary(u"Text")->size(), 10u); // four units and the terminator
    EXPECT_EQ(r.readDword(u"Missing"), std::nullopt);
    EXPECT_EQ(r.valueNames().size(), 7u);
    EXPECT_TRUE(r.lastWriteTime().has_value());
    // Opened for reading only.
    EXPECT_EQ(r.writeDword(u"x", 1), ERROR_ACCESS_DENIED);

    // The handle passes to the new object and the source counts as closed, so two objects never
    // own the same one.
    RegistryKey moved = std::move(r);
    EXPECT_FALSE(r.isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_EQ(k.deleteValue(u"Blob"), ERROR_SUCCESS);
    // The deletion went through k, yet the other handle sees it at once: reads go to the registry
    // and not to a copy made at opening.
    EXPECT_EQ(moved.readBinary(u"Blob"), std::nullopt);
}

TEST_F(RegistryKeyTest, WatchDescriptorBecomesReadableOnChange)
{
    RegistryKey k;
    ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client"), ERROR_SUCCESS);
    RegistryWatch watch;
    // The true asks for the whole subtree. The key made below adds its nearest new level, Tools,
    // directly under the watched key and Deeper under that.
    ASSERT_EQ(watch.arm(k, true, REG_NOTIFY_CHANGE_NAME), ERROR_SUCCESS);
    EXPECT_FALSE(watch.signalled());
    RegistryKey sub;
    ASSERT_EQ(sub.create(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Tools\\Deeper"), ERROR_SUCCESS);
    pollfd p{watch.fd(), POLLIN, 0};
    // Waits up to ten seconds, as the signal need not be there the moment create returns. The 1 is
    // the number of ready descriptors.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_TRUE(watch.signalled());
    // The signal stays on after it has been seen; only the reset clears it.
    watch.reset();
    EXPECT_FALSE(watch.signalled());
}

} // namespace
