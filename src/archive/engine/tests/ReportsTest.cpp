#include "archive/engine/Reports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace zxp::archive;

TEST(Reports, OperationalErrorTexts)
{
    EXPECT_FALSE(operationalErrorText(ZipException(0, "x.zpk"), true, ErrorContext::Adding)) << "cause 0 shows nothing";
    EXPECT_EQ(*operationalErrorText(ZipException(cause::BadCrc, "/a/x.zpk"), true, ErrorContext::Extracting),
              "One or more files could not be extracted due to the following error\n\nError Code : 102\n\n"
              "Internal checksum does not match. Archive may be corrupt.\n\nFile : /a/x.zpk");
    EXPECT_EQ(*operationalErrorText(ZipException(504, "/a/x.zpk"), false, ErrorContext::Other),
              "An operational error occurred, details are below\n\nError Code : 504\n\n"
              "An internal compression error occurred");
    // No system message and no file: the context and the code only.
    EXPECT_EQ(*operationalErrorText(FileException(0, ""), true, ErrorContext::Opening),
              "The archive was unable to be opened as an error occurred\n\nError Code : 0");
    EXPECT_EQ(*operationalErrorText(FileException(EACCES, "/a/x.zpk"), true, ErrorContext::Deleting),
              "The following error has prevented files being deleted from the archive\n\nError Code : " +
                  std::to_string(EACCES) + "\n\n" + std::strerror(EACCES) + "\n\nFile : /a/x.zpk");
    EXPECT_EQ(zipErrorText(cause::TooBig), "The file would make the archive exceed its maximum size.");
    EXPECT_EQ(zipErrorText(cause::CipherFailed), "An error occurred");
}

TEST(Reports, AddProgressCountsBytesAndNeverStops)
{
    struct Window : AddProgressWindow
    {
        std::vector<std::string> events;
        void nextFile(const std::string& name) override { events.push_back("next " + name); }
        void beginFileBytes(std::uint64_t total) override { events.push_back("begin " + std::to_string(total)); }
        void stepBytes() override { events.push_back("step"); }
    } window;
    AddProgressCallback callback(window);
    callback.init("dir\\a.txt", "/src/a.txt");
    callback.setTotal(100);
    EXPECT_TRUE(callback.step(60));
    EXPECT_TRUE(callback.step(-1));
    EXPECT_TRUE(callback.step(40));
    EXPECT_EQ(callback.done(), 100u);
    EXPECT_EQ(window.events, (std::vector<std::string>{"next dir\\a.txt", "begin 100", "step", "begin 100", "step",
                                                       "begin 100", "step"}));
    callback.init("b", "/src/b");
    EXPECT_EQ(callback.done(), 0u);
}
