// zxpestestserver: the enterprise test server as a program, for trying a client by hand. Prints its
// port on the first line, then one line per request (endpoint and decoded form, the company key
// masked) and per status record (opened with the server's key), until SIGINT or SIGTERM.
#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/testing/EsTestServer.h"
#include "testing/ReadRest.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Returns the exit code, so that callers can write `return usage()`. A wrong command line ends
// with 2, a failure while setting up with 1.
int usage()
{
    std::fprintf(stderr,
                 "usage: zxpestestserver [--cert PEM --key PEM] [--sub DIR] [--server-key PEM]\n"
                 "                       [--install-certificate] [--staple DER]\n"
                 "                       [--answer ENDPOINT=FILE] [--status ENDPOINT=CODE] [--delay ENDPOINT=MS]\n"
                 "Without --cert the server speaks plain HTTP. --install-certificate writes the server key's\n"
                 "Certificate value into the machine hive that ZENTROX_MACHINE_DIR names.\n");
    return 2;
}

// Splits at the first "=", so "a=b=c" gives "a" and "b=c". An empty name is refused and an empty
// value is allowed; on refusal name and value are left as they were.
bool split(const std::string& text, std::string& name, std::string& value)
{
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string certificate, key, sub = "/", serverKey, staple;
    bool install = false;
    struct Script
    {
        std::string body;
        int status = 200;
        long delay = 0;
    };
    // Keyed by endpoint, so --answer, --status and --delay for the same endpoint merge in whatever
    // order they come. An endpoint given only a status or a delay answers with an empty body, not
    // with the server's default "OK".
    std::map<std::string, Script> scripts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --install-certificate is the one option without a value and is tested first. The check
        // after it guards each argv[++i] further down against running past the end.
        const bool hasValue = i + 1 < argc;
        std::string name, value;
        if (arg == "--install-certificate") {
            install = true;
        } else if (!hasValue) {
            return usage();
        } else if (arg == "--cert") {
            certificate = argv[++i];
        } else if (arg == "--key") {
            key = argv[++i];
        } else if (arg == "--sub") {
            sub = argv[++i];
        } else if (arg == "--server-key") {
            serverKey = argv[++i];
        } else if (arg == "--staple") {
            staple = argv[++i];
        } else if ((arg == "--answer" || arg == "--status" || arg == "--delay") && split(argv[++i], name, value)) {
            // The file is read while the options are parsed, so an unreadable one ends the program
            // before a server exists. A value that split() refuses does not get here; it falls
            // through to the usage text.
            if (arg == "--answer") {
                std::ifstream in(value, std::ios::binary);
                if (!in) {
                    std::fprintf(stderr, "zxpestestserver: cannot read %s\n", value.c_str());
                    return 1;
                }
                scripts[name].body = zxp::testing::readRest(in);
            } else if (arg == "--status") {
                scripts[name].status = std::atoi(value.c_str());
            } else {
                scripts[name].delay = std::atol(value.c_str());
            }
        } else {
            return usage();
        }
    }
    // True when exactly one of the two was given: HTTPS needs both, plain HTTP neither.
    if (certificate.empty() != key.empty())
        return usage();

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before the server's threads start

    zxp::testing::EsTestServer server(certificate, key, sub, serverKey);
    if (!staple.empty() && !server.loopback().staple(staple)) {
        std::fprintf(stderr, "zxpestestserver: cannot staple %s\n", staple.c_str());
        return 1;
    }
    // Scripts and the registry value are in place before the server starts and the port is
    // printed, so whoever waits for the port line can rely on both.
    for (const auto& [endpoint, s] : scripts)
        server.script(endpoint, s.status, s.body, std::chrono::milliseconds(s.delay));
    if (install && !server.serverKey().install()) {
        std::fprintf(stderr, "zxpestestserver: cannot write the Certificate value\n");
        return 1;
    }
    if (!server.start()) {
        std::fprintf(stderr, "zxpestestserver: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%d\n", server.port());
    // Output to a pipe is buffered in full, and a reader waiting for the port would otherwise see
    // nothing yet.
    std::fflush(stdout);

    // Count what has been printed. Nothing here calls clear(), so the server's lists only grow and
    // these stay valid indexes into each fresh copy.
    std::size_t shownRequests = 0, shownRecords = 0;
    const timespec tick{0, 100 * 1000 * 1000};
    // Waits up to 100 ms for a stop signal and doubles as the polling interval. A time-out gives
    // -1 and another round, an arriving signal gives its positive number and ends the loop. This
    // works because both signals are blocked; unblocked, their default action would end the
    // process.
    while (sigtimedwait(&stop, nullptr, &tick) < 0) {
        const auto requests = server.requests();
        for (; shownRequests < requests.size(); ++shownRequests) {
            const auto& r = requests[shownRequests];
            std::printf("request %s", r.path.c_str());
            // The form is a sorted map, so fields print in name order and not in the order the
            // client sent them.
            for (const auto& [name, value] : r.form)
                std::printf(" %s=%s", name.c_str(),
                            name == "CompanyKey" ? zxp::enterprise::MaskedCompanyKey(value).c_str() : value.c_str());
            std::printf("\n");
        }
        const auto records = server.statusRecords();
        for (; shownRecords < records.size(); ++shownRecords) {
            const auto& s = records[shownRecords];
            std::printf("status %s reply %u %s\n", s.messageId.c_str(), s.replyStatus,
                        s.ok() ? "opened" : s.problem.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
