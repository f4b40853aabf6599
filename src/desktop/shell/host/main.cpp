// zxpshell: the program the file managers run for the Zentrox+ entries of their menus.
#include "desktop/shell/Host.h"

#include <QApplication>

#include <csignal>
#include <string>
#include <vector>

namespace {

void onSignal(int)
{
    // The open handler then removes its private copy and the program ends.
    zxp::shell::requestOpenHandlerStop();
}

} // namespace

int main(int argc, char** argv)
{
    // Qt sees only the program name: a selected file named like one of Qt's options ("-style")
    // stays a file.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);

    struct sigaction action
    {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    return zxp::shell::runHost(args);
}
