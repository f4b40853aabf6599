#pragma once
// The driver host as a machine starts it without the pre-boot hand-over: no key, a machine folder of
// its own that holds nothing, an image exported over NBD. Whatever the layout, writes that touch the
// ciphertext are refused and leave the image as it was, writes into the plain parts land as sent,
// and the ready line says read-only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/driver/tests/HostRun.h"
#include "disk/driver/tests/NbdTestClient.h"
#include "testing/ReadRest.h"

namespace zxp::fde::test {

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

inline void waitForSocket(const std::filesystem::path& socket)
{
    // Generous: the host starts under the sanitizers on a loaded machine.
    for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

struct SectorRun
{
    std::uint64_t first = 0;
    std::uint32_t count = 0;
};

struct KeylessLayout
{
    std::filesystem::path image;
    std::vector<std::string> arguments; // the host's further arguments (--removable)
    std::vector<SectorRun> encrypted;   // each touches ciphertext: refused
    std::vector<SectorRun> plain;       // plaintext or free space: written as sent
    bool ciphertextReadable = true;     // a locked stick serves no reads behind its record
};

// Bytes no sector of any image holds by chance.
inline std::vector<std::uint8_t> keylessWriteData(std::uint32_t sectors, char tag)
{
    std::vector<std::uint8_t> data(std::size_t{sectors} * 512);
    const std::string line = std::string("written without the key ") + tag + " ";
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(line[i % line.size()]);
    return data;
}

inline void ExpectKeylessHostKeepsTheCiphertext(const KeylessLayout& layout, const std::filesystem::path& work)
{
    const std::vector<std::uint8_t> before = readFile(layout.image);
    ASSERT_FALSE(before.empty()) << layout.image;
    const std::filesystem::path machine = work / "keyless-machine";
    std::filesystem::remove_all(machine);
    std::filesystem::create_directories(machine);
    const std::filesystem::path socket = work / "keyless.nbd";
    const std::filesystem::path said = work / "keyless.out";
    std::vector<std::string> arguments{"--disk", layout.image.string(), "--nbd", socket.string()};
    arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
    std::vector<std::uint8_t> expected = before;
    {
        HostRun host(arguments, said.string(), {"ZENTROX_MACHINE_DIR=" + machine.string()});
        ASSERT_TRUE(host.started());
        waitForSocket(socket);
        NbdClient client(socket);
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(client.go("zxpfde"), (std::vector<std::uint32_t>{nbd::kRepInfo, nbd::kRepInfo, nbd::kRepAck}));
        for (const SectorRun& run : layout.encrypted) {
            std::vector<std::uint8_t> sent = keylessWriteData(run.count, 'E');
            EXPECT_NE(client.command(nbd::kCmdWrite, run.first * 512, run.count * 512, sent), 0u)
                << "a write at sector " << run.first << " into the ciphertext was taken";
        }
        for (const SectorRun& run : layout.plain) {
            std::vector<std::uint8_t> sent = keylessWriteData(run.count, 'P');
            EXPECT_EQ(client.command(nbd::kCmdWrite, run.first * 512, run.count * 512, sent), 0u)
                << "a write at sector " << run.first << " into a plain part was refused";
            std::copy(sent.begin(), sent.end(), expected.begin() + static_cast<std::ptrdiff_t>(run.first * 512));
        }
        std::vector<std::uint8_t> none;
        EXPECT_EQ(client.command(nbd::kCmdFlush, 0, 0, none), 0u);
        if (layout.ciphertextReadable && !layout.encrypted.empty()) {
            const SectorRun& run = layout.encrypted.front();
            std::vector<std::uint8_t> read;
            ASSERT_EQ(client.command(nbd::kCmdRead, run.first * 512, run.count * 512, read), 0u);
            EXPECT_EQ(std::memcmp(read.data(), before.data() + run.first * 512, read.size()), 0)
                << "reads show the stored bytes";
        }
        EXPECT_EQ(host.stop(), 0);
    }
    const std::vector<std::uint8_t> after = readFile(layout.image);
    ASSERT_EQ(after.size(), expected.size());
    const auto differs = std::mismatch(after.begin(), after.end(), expected.begin());
    EXPECT_TRUE(differs.first == after.end()) << "the image changed at sector " << (differs.first - after.begin()) / 512
                                              << " beyond the writes into its plain parts";

    std::ifstream lines(said);
    const std::string text = zxp::testing::readRest(lines);
    EXPECT_NE(text.find("read-only: no key for the encrypted region"), std::string::npos) << text;
}

} // namespace zxp::fde::test
