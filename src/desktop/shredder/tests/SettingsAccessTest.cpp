/*
 * Checks how the shredder's settings are read from and written to the registry, and who is let in
 * to shred. The first test deletes the key and then compares the reader and writer with the raw
 * registry value. The second feeds scripted token and policy answers to the access check, compares
 * the verdicts, and ends with the two refusal texts.
 */
#include "desktop/shredder/ShredAccess.h"
#include "desktop/shredder/ShredSettings.h"
#include "desktop/shredder/ShredTexts.h"

#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

using namespace zxp;
using namespace zxp::shredder;

TEST(ShredSettings, AMissingKeyIsCreatedWithMethodFourAndWritesAreBinary)
{
    (void)win::RegDeleteTreeW(win::HKEY_CURRENT_USER, kShredderKey);
    ShredSettings s;
    // Nine is stored first so that the 4 expected below has to come from the read, not from what
    // the struct held.
    s.method = 9;
    EXPECT_EQ(ReadShredSettings(s), 0);
    EXPECT_EQ(s.method, 4u);
    EXPECT_EQ(s.clearPageFile, 0u);
    platform::RegistryKey key;
    // Opening succeeds only if the read above made the key again, since the whole tree was deleted
    // first.
    ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, kShredderKey, win::KEY_READ | win::KEY_WRITE), win::ERROR_SUCCESS);

    // A value that is not four bytes reads as method 4; the write replaces it with a REG_BINARY one.
    ASSERT_EQ(key.writeString(kMethodValue, u"abc"), win::ERROR_SUCCESS);
    EXPECT_EQ(ReadShredSettings(s), 0);
    EXPECT_EQ(s.method, 4u);
    for (std::uint32_t method : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(WriteShredSettings({0, method}), 0);
        win::DWORD type = 0;
        std::vector<std::uint8_t> data;
        ASSERT_EQ(key.readValue(kMethodValue, type, data), win::ERROR_SUCCESS);
        EXPECT_EQ(type, win::REG_BINARY);
        // Four bytes with the lowest first: method 3 is stored as 03 00 00 00.
        EXPECT_EQ(data, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(method), 0, 0, 0}));
        EXPECT_EQ(ReadShredSettings(s), 0);
        EXPECT_EQ(s.method, method);
    }
}

TEST(ShredAccess, OnlyALoggedInTokenWithoutTheShredderBitMayShred)
{
    struct Case
    {
        std::uint32_t tokenResult;
        int loggedIn;
        std::uint32_t policyResult;
        // Only 0x2000 decides: 0xFFFF holds it and is refused, 0xDFFF is the same without it and
        // passes.
        std::uint32_t flags;
        ShredderAccess expected;
    };
    const Case cases[] = {
        {0x8007001F, 1, 0, 0, ShredderAccess::NotLoggedIn},   // no token library answer
        {0, 0, 0, 0, ShredderAccess::NotLoggedIn},            // not logged in
        {0, 1, 0, 0x2000, ShredderAccess::PolicyForbids},     // policy forbids
        {0, 1, 0, 0xFFFF, ShredderAccess::PolicyForbids},     // with other bits
        {0, 1, 0xC01C0001, 0, ShredderAccess::PolicyForbids}, // policy cannot be read
        {0, 1, 0, 0xDFFF, ShredderAccess::Allowed},           // every other bit
        {0, 1, 0, 0, ShredderAccess::Allowed},
    };
    for (const Case& c : cases) {
        // Starts at 0, so finding 77 later proves that the policy lookup got the serial the token
        // call handed out.
        std::uint32_t seenSerial = 0;
        AccessCalls calls;
        calls.loggedInToken = [&](std::uint32_t* serial, int* loggedIn) {
            *serial = 77;
            *loggedIn = c.loggedIn;
            return c.tokenResult;
        };
        calls.policyFlags = [&](std::uint32_t serial, std::uint32_t* flags) {
            seenSerial = serial;
            *flags = c.flags;
            return c.policyResult;
        };
        EXPECT_EQ(CheckShredderAccess(calls), c.expected) << c.flags;
        if (c.expected != ShredderAccess::NotLoggedIn) {
            EXPECT_EQ(seenSerial, 77u);
        }
    }
    // With no calls supplied the check has to refuse, not let the user in.
    EXPECT_EQ(CheckShredderAccess({}), ShredderAccess::NotLoggedIn);
    EXPECT_EQ(shredText(accessRefusalText(ShredderAccess::NotLoggedIn)),
              u"You must be logged into Zentrox+ to use the Zentrox+ Shredder");
    EXPECT_EQ(shredText(accessRefusalText(ShredderAccess::PolicyForbids)),
              u"Administrative policy does not permit the use of the Zentrox+ Shredder");
}
