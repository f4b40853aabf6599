// Each input goes to a running server as one connection: the client sends it, ends its side and
// reads until the server closes. The handler must answer within the idle time and never crash; the
// store is the memory store of the handler tests, shared by every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "formats/reader/LockTable.h"
#include "media/reader/server/Server.h"
#include "media/reader/server/tests/TestSockets.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/tests/MemoryStore.h"

using namespace zxp::roam;

namespace {

struct Served
{
    explicit Served(int kind) : store(kind)
    {
        store.Add("/zxpenc/Docs/");
        store.Add("/zxpenc/Docs/a b.txt", "hello");
        store.Add("/zxpenc/ten.txt", "abcdefghij");
        context = {&store, &locks};
        settings = ReaderServerSettings(nullptr);
        settings.m_PoolSize = 1; // the memory store serves one request at a time
        settings.m_IdleTimeout = 2000;
        settings.m_ClientClass = [this] { return std::make_unique<CMyHttpClient>(context); };
        if (!server.Start(&settings))
            std::abort();
    }
    testing::MemoryStore store;
    LockTable locks;
    DavContext context;
    CW3MFCServerSettings settings;
    CW3MFCServer server;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Served fileMode(kStoreKindFileMode);
    static Served container(kStoreKindContainer);
    if (size == 0)
        return 0;
    Served& served = (data[0] & 1) != 0 ? fileMode : container;
    const int fd = testing::connectTo(served.settings.m_Port);
    if (fd < 0)
        std::abort();
    testing::sendAll(fd, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    ::shutdown(fd, SHUT_WR);
    testing::readAll(fd, std::chrono::seconds(10));
    ::close(fd);
    return 0;
}
