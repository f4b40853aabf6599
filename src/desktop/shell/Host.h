#pragma once
// The host program's work: file managers run it with a verb and the selected paths, each path one
// argument, never through a shell.
//
//     zxpshell process    [--] PATH...   encrypt the plain files and decrypt the encrypted ones
//     zxpshell decrypt    [--] FILE      decrypt one encrypted file next to itself
//     zxpshell decrypt-to [--] PATH...   decrypt the encrypted files into a folder the user chooses
//     zxpshell open       [--] FILE      the double-click on an encrypted file
//     zxpshell info       [--] FILE      the encryption details of a file
//     zxpshell folder     [--] FOLDER    start the folder encryption wizard (encrypt or decrypt)
//     zxpshell delete-folder [--] FOLDER delete an encrypted folder after asking
//     zxpshell copy-folder   [--] FOLDER copy a folder into a folder the user chooses
//     zxpshell move-folder   [--] FOLDER move a folder into a folder the user chooses
//     zxpshell rename-folder [--] FOLDER give a folder the name the user types
//                                        (an encrypted folder's root is neither copied nor moved,
//                                        nothing is renamed onto an encrypted folder's name)
//     zxpshell properties [--] FILE...   the encryption page of encrypted files
//     zxpshell extract-here    [--] ARCHIVE...  extract archives where they lie
//     zxpshell extract-by-name [--] ARCHIVE...  extract each archive into a folder named after it
//     zxpshell add        [--] PATH...   add the items to a new archive
//     zxpshell add-named  [--] PATH...   add them to the archive named after the first item
//     zxpshell add-to     [--] PATH...   add them to another archive of the first item's folder
//     zxpshell send       [--] PATH...   "Encrypt and Send": mail them encrypted
//     zxpshell issue      [--] FILE      answer a key request (.zxr) with a key update, saved
//     zxpshell update     [--] FILE      import the key of a key update (.zxu)
//     zxpshell emblem-server             answer the file manager's emblem questions, a path a line
//     zxpshell install | remove          the current user's file-manager integration
//     zxpshell setup                     the newcomer's key-file: attach, set up, log in, first key
#include "desktop/shell/OpenFileHandler.h"
#include "platform/Program.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zxp::shell {

struct HostOptions
{
    // The program the integration's entries run; default: this program.
    std::filesystem::path hostProgram;
    OpenOptions open;
};

// Exit codes; setup adds kExitCancelled (3), and a verb that needs a window where no display can
// be reached ends with platform::kExitNoDisplay.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDisplay = platform::kExitNoDisplay;

inline constexpr platform::ProgramText kShellProgram{
    "zxpshell", "usage: zxpshell process    [--] PATH...   encrypt the plain files and decrypt the encrypted ones\n"
                "       zxpshell decrypt    [--] FILE      decrypt one encrypted file next to itself\n"
                "       zxpshell decrypt-to [--] PATH...   decrypt the encrypted files into a folder you choose\n"
                "       zxpshell open       [--] FILE      open an encrypted file, as a double-click does\n"
                "       zxpshell info       [--] FILE      print the encryption details of a file\n"
                "       zxpshell folder     [--] FOLDER    encrypt or decrypt a folder with the wizard\n"
                "       zxpshell delete-folder [--] FOLDER delete an encrypted folder\n"
                "       zxpshell copy-folder   [--] FOLDER copy a folder into a folder you choose\n"
                "       zxpshell move-folder   [--] FOLDER move a folder into a folder you choose\n"
                "       zxpshell rename-folder [--] FOLDER rename a folder\n"
                "       zxpshell properties [--] FILE...   show the encryption page of encrypted files\n"
                "       zxpshell extract-here    [--] ARCHIVE...  extract .zpk archives where they lie\n"
                "       zxpshell extract-by-name [--] ARCHIVE...  extract each archive into a folder named after it\n"
                "       zxpshell add        [--] PATH...   add the items to a new archive\n"
                "       zxpshell add-named  [--] PATH...   add them to the archive named after the first item\n"
                "       zxpshell add-to     [--] PATH...   add them to another archive of the first item's folder\n"
                "       zxpshell send       [--] PATH...   mail them encrypted (\"Encrypt and Send\")\n"
                "       zxpshell issue      [--] FILE      answer a key request (.zxr) with a key update\n"
                "       zxpshell update     [--] FILE      import the key of a key update (.zxu)\n"
                "       zxpshell emblem-server             answer which emblems folders get, one path a line\n"
                "       zxpshell install | remove          add or take away the file-manager integration\n"
                "       zxpshell setup                     prepare your key-file: password, login, first key\n"
                "       zxpshell --help | --version\n"};

// `args` without the program name.
int runHost(const std::vector<std::string>& args, const HostOptions& options = {});

} // namespace zxp::shell
