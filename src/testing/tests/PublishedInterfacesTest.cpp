// The published forms the fakes hold calls to: the portals' read from the XML Debian ships.
#include "testing/PublishedInterfaces.h"

#include <gtest/gtest.h>

namespace zxp::testing {
namespace {

// Holds publishedSignature() to three answers: a signature, an empty one for a method without
// arguments, and a null one with a reason for a method or interface that is not published. The
// login1 rows ask the same of an interface that is no portal.
TEST(PublishedInterfaces, PortalsAreReadFromTheirShippedXmlAndUnknownMethodsAreNamed)
{
    const struct
    {
        const char* interface;
        const char* member;
        const char* in; // null: none published
    } cases[] = {
        {"org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}"},
        {"org.freedesktop.portal.GlobalShortcuts", "BindShortcuts", "oa(sa{sv})sa{sv}"},
        {"org.freedesktop.portal.GlobalShortcuts", "CreateSession", "a{sv}"},
        {"org.freedesktop.portal.Request", "Close", ""},
        {"org.freedesktop.portal.Inhibit", "Uninhibit", nullptr},
        {"org.freedesktop.portal.NoSuchPortal", "Open", nullptr},
        {"org.freedesktop.login1.Manager", "Reboot", "b"},
        {"org.freedesktop.login1.Manager", "PowerOffWithFlags", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + "." + c.member);
        QString why;
        const QString in = publishedSignature(QString::fromLatin1(c.interface), QString::fromLatin1(c.member), &why);
        // Null and empty must be told apart here.
        if (c.in == nullptr) {
            EXPECT_TRUE(in.isNull());
            EXPECT_FALSE(why.isEmpty());
        } else {
            // QString compares null equal to empty, so for Request.Close, which expects "", the
            // comparison alone would also pass on an unknown method.
            EXPECT_FALSE(in.isNull()) << why.toStdString();
            EXPECT_EQ(in, QString::fromLatin1(c.in));
        }
    }
}

} // namespace
} // namespace zxp::testing
