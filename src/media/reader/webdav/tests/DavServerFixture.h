/*
 * Runs a real server inside the test process over an in-memory store and exchanges plain request
 * and answer text with it. A test calls Start with a store kind first, since Raw, Ask and Base use
 * the port held in m_settings. Ask builds a request, sends it through Raw and hands the answer to
 * split. TearDown ends the server while the store, lock table and context it works on still exist.
 */
#pragma once
// A reader server on loopback over the memory store, and the helpers its tests read answers with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "formats/reader/LockTable.h"
#include "media/reader/server/MimeManager.h"
#include "media/reader/server/ResponseHeader.h"
#include "media/reader/server/Server.h"
#include "media/reader/server/tests/TestSockets.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/tests/MemoryStore.h"

namespace zxp::roam {

namespace fs = std::filesystem;
using testing::MemoryStore;

// The head of an answer with the Date value masked, and its body.
struct Answer
{
    std::string head;
    std::string body;
};

// An answer without a blank line comes back whole as the head, with its Date unmasked and an empty
// body.
inline Answer split(const std::string& raw)
{
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return {raw, {}};
    // The last field keeps its line end, so a search for a field together with its "\r\n" also
    // finds the last one.
    std::string head = raw.substr(0, end + 2);
    const auto date = head.find("Date: ");
    if (date != std::string::npos)
        head.replace(date + 6, head.find("\r\n", date) - date - 6, "*");
    return {head, raw.substr(end + 4)};
}

// The text begins "ahovc"; the i / 251 term shifts the sequence by one letter every 251 bytes, so
// it does not simply repeat every 26.
inline std::string patterned(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

inline std::string httpDateIn(std::time_t secondsFromNow)
{
    const std::time_t when = std::time(nullptr) + secondsFromNow;
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    return HttpDateText(utc);
}

// A reader server on loopback over a memory store of the given kind.
class DavServer : public ::testing::Test
{
protected:
    void Start(int kind)
    {
        m_store = std::make_unique<MemoryStore>(kind);
        m_store->Add("/zxpenc/Docs/");
        m_store->Add("/zxpenc/Docs/a b.txt", "hello");
        m_store->Add("/zxpenc/ten.txt", "abcdefghij");
        // This replaces the whole context, so the observer is put in afterwards. A derived class
        // must therefore set m_observer before Start.
        m_context = {m_store.get(), &m_locks};
        m_context.m_Transfers = m_observer;
        m_mimeTable = fs::temp_directory_path() / ("zxproamdav_mime_" + std::to_string(::getpid()));
        // The unnamed stream closes at the end of this statement, so the table is written out
        // before the manager gets its path.
        std::ofstream(m_mimeTable) << "text/plain\ttxt\n";
        m_mime = std::make_unique<CW3MFCRegistryMimeManager>(m_mimeTable.string());
        m_settings = ReaderServerSettings(m_mime.get());
        m_settings.m_ServerName = "ZXPRoam";
        m_settings.m_IdleTimeout = 5000;
        m_settings.m_PoolSize = 2;
        m_settings.m_ClientClass = [this] { return std::make_unique<CMyHttpClient>(m_context); };
        // A test may start again over another store: the previous server ends first.
        m_server.reset();
        m_server = std::make_unique<CW3MFCServer>();
        ASSERT_TRUE(m_server->Start(&m_settings)) << m_server->m_LastError;
    }
    void TearDown() override
    {
        m_server.reset();
        // The path is empty when Start was never called.
        if (!m_mimeTable.empty())
            fs::remove(m_mimeTable);
    }
    std::string Raw(const std::string& request) { return testing::roundTrip(m_settings.m_Port, request); }
    // Each line in fields must bring its own "\r\n", because the Connection field follows
    // directly.
    Answer Ask(const std::string& verb, const std::string& url, const std::string& fields = {})
    {
        return split(Raw(verb + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Connection: close\r\n\r\n"));
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_settings.m_Port); }

    std::unique_ptr<MemoryStore> m_store;
    // The lock table's clock, which a test moves on instead of waiting.
    std::atomic<std::int64_t> m_lockSecondsPassed{0};
    const std::chrono::steady_clock::time_point m_lockStart = std::chrono::steady_clock::now();
    // The clock reads the two members above, so they must stay declared before the table.
    LockTable m_locks{[this] { return m_lockStart + std::chrono::seconds(m_lockSecondsPassed.load()); }};
    DavContext m_context;
    TransferObserver* m_observer = nullptr;
    fs::path m_mimeTable;
    std::unique_ptr<CW3MFCRegistryMimeManager> m_mime;
    CW3MFCServerSettings m_settings;
    std::unique_ptr<CW3MFCServer> m_server;
};

} // namespace zxp::roam
