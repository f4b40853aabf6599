// The command line as the file manager, mail and shortcuts write it.
#include "archive/app/CommandLine.h"

#include <gtest/gtest.h>

using namespace zxp::archive::app;

namespace {

// One command line and what must come of it: the action decided on, and the paths the parser left
// in first, second and files. Rows that leave noModify out get false, so just the rows ending in
// true run under the policy.
struct Case
{
    std::vector<std::string> args;
    Action action;
    std::string first, second;
    std::vector<std::string> files;
    bool noModify = false;
};

TEST(CommandLineTest, ARefusedCommandLineNamesTheParameterAtFault)
{
    const struct
    {
        std::vector<std::string> args;
        // Looked for as a substring of the message. With both -Q and /other on the line, the
        // message has to contain the earlier one.
        const char* named;
    } cases[] = {
        {{"/bogus", "a.zpk"}, "/bogus"},
        {{"a.zpk", "-Q", "/other"}, "-Q"},
        {{"/extract", "a.zpk"}, "/extract"},
    };
    for (const auto& c : cases) {
        const Decision d = decide(parseCommandLine(c.args), false);
        EXPECT_EQ(d.action, Action::Fail) << c.named;
        EXPECT_NE(d.message.find(c.named), std::string::npos) << d.message;
    }
}

} // namespace

TEST(CommandLineTest, EachVerbWithItsPaths)
{
    // The paths are compared for refused lines too, so parseCommandLine has to fill them whatever
    // decide makes of the line: "/d/x.zpk -x" fails, yet first is still /d/x.zpk. For /add the
    // first path goes to first and the rest to files; for /extract the folder goes to second.
    const Case cases[] = {
        {{}, Action::ShowEmpty, "", "", {}},
        {{"/home/u/a.zpk"}, Action::OpenArchive, "/home/u/a.zpk", "", {}},
        {{"/newfile", "/home/u/n.zpk"}, Action::NewArchive, "/home/u/n.zpk", "", {}},
        {{"/ADD", "/d/a", "/d/b"}, Action::BatchAdd, "/d/a", "", {"/d/b"}},
        {{"-Add", "/d/a"}, Action::BatchAdd, "/d/a", "", {}},
        {{"/multi", "/d/x.zpk", "/d/f", "/d/g"}, Action::BatchMulti, "/d/x.zpk", "", {"/d/f", "/d/g"}},
        // The verb may come after the archive.
        {{"/d/x.zpk", "/multi", "/d/f"}, Action::BatchMulti, "/d/x.zpk", "", {"/d/f"}},
        {{"/addnmail", "/m/x.zpk", "/d/f"}, Action::BatchMail, "/m/x.zpk", "", {"/d/f"}},
        // The last folder wins.
        {{"/extract", "/d/x.zpk", "/t/one", "/t/two"}, Action::BatchExtract, "/d/x.zpk", "/t/two", {}},
        // A later switch is passed over: the first verb stays, the other is no file either.
        {{"/multi", "/d/x.zpk", "/extract", "/d/f"}, Action::BatchMulti, "/d/x.zpk", "", {"/d/f"}},
        {{"/extract", "/d/x.zpk", "/t/x", "/bogus"}, Action::ShowEmpty, "/d/x.zpk", "/t/x", {}},
        // Paths come as they are: quotes and spaces are part of a Linux name.
        {{"/multi", "\" /d/q.zpk \"", "f"}, Action::BatchMulti, "\" /d/q.zpk \"", "", {"f"}},
        {{"/add"}, Action::ShowEmpty, "", "", {}},
        {{"/bogus"}, Action::Fail, "", "", {}},
        {{"/d/x.zpk", "-x"}, Action::Fail, "/d/x.zpk", "", {}},
        {{"/extract", "/d/x.zpk"}, Action::Fail, "/d/x.zpk", "", {}},
        {{"/multi", "/d/x.zpk"}, Action::EndQuietly, "/d/x.zpk", "", {}},
        {{"/addnmail", "/d/x.zpk"}, Action::EndQuietly, "/d/x.zpk", "", {}},
        // The administrator's no-modify policy stops every verb that writes, not extraction.
        {{"/add", "/d/a"}, Action::Fail, "/d/a", "", {}, true},
        {{"/multi", "/d/x.zpk", "/d/f"}, Action::Fail, "/d/x.zpk", "", {"/d/f"}, true},
        {{"/addnmail", "/d/x.zpk", "/d/f"}, Action::Fail, "/d/x.zpk", "", {"/d/f"}, true},
        {{"/newfile", "/d/n.zpk"}, Action::Fail, "/d/n.zpk", "", {}, true},
        {{"/extract", "/d/x.zpk", "/t/x"}, Action::BatchExtract, "/d/x.zpk", "/t/x", {}, true},
        {{"/d/x.zpk"}, Action::OpenArchive, "/d/x.zpk", "", {}, true},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        // A row has no name of its own, so its joined arguments label any failure reported below.
        SCOPED_TRACE(shown);
        const CommandLine line = parseCommandLine(c.args);
        const Decision d = decide(line, c.noModify);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(line.first, c.first);
        EXPECT_EQ(line.second, c.second);
        EXPECT_EQ(line.files, c.files);
        // The policy branch has to come first, because a row refused by the policy also fits the
        // second condition, which expects another text. There rfind with position 0 can match at
        // the very start alone, which makes it a prefix test: the message is kInvalidCommandLine,
        // a colon, a space and then the detail.
        if (d.action == Action::Fail && c.noModify)
            EXPECT_EQ(d.message, kNoModify);
        else if (d.action == Action::Fail)
            EXPECT_EQ(d.message.rfind(std::string(kInvalidCommandLine) + ": ", 0), 0u) << d.message;
        else
            EXPECT_TRUE(d.message.empty());
    }
}
