// Another process of the test's fake machine: does one registry job and reports on its output.
#include "platform/registry/RegText.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zxp::win;
using zxp::platform::RegistryKey;

namespace {

// Any word other than "machine" selects the user's root, so a mistyped root is not reported.
HKEY rootOf(const std::string& s)
{
    return s == "machine" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Text that toUtf16 cannot convert becomes the empty string; the caller gets no error from here.
std::u16string u16(const std::string& s)
{
    return zxp::platform::toUtf16(s).value_or(u"");
}

// Makes the values prefix0 to prefix(count-1), each holding its own index: prefix "p" and count 3
// give p0=0, p1=1, p2=2. The first failure ends the run and leaves the earlier values in place.
// Exit code 10 means the key could not be made, 11 that a value could not be written. With a count
// of zero the key is still created.
int write(HKEY root, const std::string& key, const std::string& prefix, int count)
{
    RegistryKey k;
    if (LSTATUS st = k.create(root, u16(key)); st != ERROR_SUCCESS) {
        std::fprintf(stderr, "create: %d\n", st);
        return 10;
    }
    for (int i = 0; i < count; ++i) {
        if (LSTATUS st = k.writeDword(u16(prefix + std::to_string(i)), static_cast<std::uint32_t>(i));
            st != ERROR_SUCCESS) {
            std::fprintf(stderr, "write %d: %d\n", i, st);
            return 11;
        }
    }
    return 0;
}

// Writes without end until killed: each step is one import of 50 values that must all agree, one
// blob whose size and bytes follow from its first four bytes, and a subtree made and another dropped.
int churn(HKEY root, const std::string& key)
{
    // The import text needs the root spelled out, since a handle cannot appear in it.
    const std::string rootText = root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
    RegistryKey k;
    if (k.create(root, u16(key)) != ERROR_SUCCESS)
        return 10;
    // Steps go on from where an earlier, killed writer stopped, so that a step number only grows.
    std::uint32_t from = 1;
    // The batch is the first thing a step writes, so its v0 tells how far an earlier run got. If
    // v0 is 7 this run starts with 8; without a Batch key it starts with 1.
    RegistryKey batch;
    if (batch.open(k.handle(), u"Batch") == ERROR_SUCCESS)
        from = batch.readDword(u"v0").value_or(0) + 1;
    for (std::uint32_t i = from;; ++i) {
        std::string text = "Windows Registry Editor Version 5.00\n\n[" + rootText + "\\" + key + "\\Batch]\n";
        char dword[16];
        // Eight hex digits and the terminator take 9 of the 16 characters: step 10 becomes
        // 0000000a.
        std::snprintf(dword, sizeof dword, "%08x", i);
        for (int v = 0; v < 50; ++v)
            text += "\"v" + std::to_string(v) + "\"=dword:" + dword + "\n";
        if (zxp::platform::importRegText(text) != ERROR_SUCCESS)
            return 11;
        // Sizes run from 1000 to 50000 bytes. Step 52 gives 3000 bytes filled with 52, and the
        // loop below then puts the step number, low byte first, over the first four. A reader can
        // work out size and filling from those four bytes and so notice a mix of two steps.
        std::vector<std::uint8_t> blob(1000 + (i % 50) * 1000, static_cast<std::uint8_t>(i % 251));
        for (int b = 0; b < 4; ++b)
            blob[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        if (k.writeBinary(u"Blob", blob) != ERROR_SUCCESS)
            return 12;
        RegistryKey sub;
        if (sub.create(k.handle(), u"Tree\\" + u16(std::to_string(i)) + u"\\Leaf") != ERROR_SUCCESS ||
            sub.writeDword(u"n", i) != ERROR_SUCCESS)
            return 13;
        // Not finding the previous tree is no failure: step 1 has no Tree\0, and a writer killed
        // between its import and its sub-key leaves a step number without a tree.
        LSTATUS dropped = k.deleteTree(u"Tree\\" + u16(std::to_string(i - 1)));
        if (dropped != ERROR_SUCCESS && dropped != ERROR_FILE_NOT_FOUND)
            return 14;
        // Printed only after all parts of the step succeeded. The flush is needed because output
        // to a pipe is buffered, and a killed process would take the buffered numbers with it.
        std::printf("%u\n", i);
        std::fflush(stdout);
    }
}

// Tries one operation after another on the machine root and prints the status of each. It goes on
// after a refusal and returns 0 in any case, so the outcome must be read from the output, not from
// the exit code.
int tryMachine(const std::string& key, const std::string& name)
{
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u16(key).c_str(), 0, KEY_READ, &h);
    // Initialised so that the line printed below has a defined value even when the open fails and
    // no query is made.
    DWORD value = 0, size = sizeof value, type = 0;
    if (st == ERROR_SUCCESS)
        st = RegQueryValueExW(h, u16(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    std::printf("read=%d value=%u\n", st, value);
    if (h != nullptr)
        RegCloseKey(h);

    HKEY w = nullptr;
    std::printf("openwrite=%d\n", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u16(key).c_str(), 0, KEY_WRITE, &w));
    std::printf("create=%d\n", RegCreateKeyExW(HKEY_LOCAL_MACHINE, u16(key + "\\New").c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &w, nullptr));
    DWORD one = 1;
    // Uses the predefined root handle directly, without opening a key first.
    std::printf("set=%d\n", RegSetValueExW(HKEY_LOCAL_MACHINE, u"Direct", 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&one), sizeof one));
    std::printf("import=%d\n", zxp::platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                                            "[HKEY_LOCAL_MACHINE\\" +
                                                            key + "]\n\"x\"=dword:1\n"));
    std::printf("deletetree=%d\n", RegDeleteTreeW(HKEY_LOCAL_MACHINE, u16(key).c_str()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 5 && a[0] == "write")
        return write(rootOf(a[1]), a[2], a[3], std::atoi(a[4].c_str()));
    if (a.size() == 5 && a[0] == "set") {
        RegistryKey k;
        // The comparison itself is the exit code: false becomes 0 for success, true becomes 1. The
        // jobs below that return a comparison do the same.
        return k.create(rootOf(a[1]), u16(a[2])) != ERROR_SUCCESS ||
               k.writeDword(u16(a[3]), static_cast<std::uint32_t>(std::atoi(a[4].c_str()))) != ERROR_SUCCESS;
    }
    if (a.size() == 4 && a[0] == "read") {
        RegistryKey k;
        // readBinary hands out the raw bytes whatever the type, so this job fails only if the key
        // cannot be opened or the value cannot be read.
        return k.open(rootOf(a[1]), u16(a[2])) != ERROR_SUCCESS || !k.readBinary(u16(a[3]));
    }
    if (a.size() == 3 && a[0] == "createkey") {
        RegistryKey k;
        return k.create(rootOf(a[1]), u16(a[2])) != ERROR_SUCCESS;
    }
    if (a.size() == 3 && a[0] == "deletetree")
        return RegDeleteTreeW(rootOf(a[1]), u16(a[2]).c_str()) != ERROR_SUCCESS;
    if (a.size() == 3 && a[0] == "churn")
        return churn(rootOf(a[1]), a[2]);
    if (a.size() == 3 && a[0] == "try-machine")
        return tryMachine(a[1], a[2]);
    // Also reached when the job is known but its number of arguments is wrong. Code 2 is distinct
    // from the 0 and 1 of the simple jobs and from the codes from 10 upwards.
    std::fprintf(stderr, "usage: zxpregistry_child write|set|read|createkey|deletetree|churn|try-machine ...\n");
    return 2;
}
