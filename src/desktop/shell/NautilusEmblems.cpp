/*
 * Builds the paths and texts of the Nautilus extension: a Python script with the host program's
 * path written into it, and two SVG emblems. Nothing is written to disk here; each result depends
 * only on the arguments. When Nautilus runs the script, it sends folder paths through a pipe to
 * the host's emblem-server, reads back a line of words and adds an emblem for each word it knows.
 * Those words, the emblem names and the icon file names have to stay in step.
 */
#include "desktop/shell/NautilusEmblems.h"

namespace zxp::shell {

namespace fs = std::filesystem;

namespace {

// A Python string literal of any path: its bytes, each escaped.
std::string pythonBytes(const std::string& bytes)
{
    // With each byte escaped, no quote, backslash or line break of a path can end the literal
    // early, and names that are not valid UTF-8 survive. "/a" becomes b'\x2f\x61'.
    static const char kHex[] = "0123456789abcdef";
    std::string out = "b'";
    // Unsigned, because a byte from 0x80 up could be negative as a plain char, and c >> 4 would
    // then index before the table. 0xc3 gives the digits 12 and 3, so \xc3.
    for (const unsigned char c : bytes) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out + "'";
}

} // namespace

// nautilus-python looks for extensions in this subfolder of the user's data folder, so the folder
// names are fixed.
fs::path nautilusExtensionFile(const fs::path& dataHome)
{
    return dataHome / "nautilus-python/extensions/zentrox-emblems.py";
}

// The script talks to the server in lines, one request and one answer. Its lock covers the write
// and the read together: with two threads on the same pipe, one could otherwise take the other's
// answer. A server that has exited is started again at the next request; a failed start or a
// broken pipe gives an empty answer, which means no emblem.
std::string nautilusExtensionText(const fs::path& hostProgram)
{
    // Answers are stored per parent folder with that folder's modification time. For /home/u/docs
    // the stamp is that of /home/u; once it differs, the answers for all items in /home/u are
    // dropped together. An empty answer is stored too, since only None counts as not asked. _watch
    // runs before the lookup and tries again at each item until a monitor exists. _refresh empties
    // both tables before it invalidates the items, so the new queries fill fresh ones.
    return "# Zentrox+ emblems for Nautilus, written by `zxpshell install` and removed by `zxpshell remove`.\n"
           "# One `zxpshell emblem-server` per Nautilus process answers which emblems a folder gets; the\n"
           "# answers of a folder's items are kept until the folder changes, or until the suite rewrites\n"
           "# the refresh file the server names (after a login, a logout, a token removed, a suspend).\n"
           "import os\n"
           "import subprocess\n"
           "import threading\n"
           "\n"
           "import gi\n"
           "\n"
           "try:\n"
           "    gi.require_version('Nautilus', '4.0')\n"
           "except ValueError:\n"
           "    gi.require_version('Nautilus', '3.0')\n"
           "from gi.repository import Gio, GObject, Nautilus\n"
           "\n"
           "HOST = " +
           pythonBytes(hostProgram.string()) +
           "\n"
           "\n"
           "\n"
           "class ZentroxEmblems(GObject.GObject, Nautilus.InfoProvider):\n"
           "    def __init__(self):\n"
           "        super().__init__()\n"
           "        self._server = None\n"
           "        self._lock = threading.Lock()\n"
           "        self._folders = {}\n"
           "        self._shown = {}\n"
           "        self._monitor = None\n"
           "\n"
           "    def _line(self, request):\n"
           "        with self._lock:\n"
           "            if self._server is None or self._server.poll() is not None:\n"
           "                try:\n"
           "                    self._server = subprocess.Popen(\n"
           "                        [HOST, b'emblem-server'], stdin=subprocess.PIPE,\n"
           "                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
           "                except OSError:\n"
           "                    return b''\n"
           "            try:\n"
           "                self._server.stdin.write(request + b'\\n')\n"
           "                self._server.stdin.flush()\n"
           "                return self._server.stdout.readline().rstrip(b'\\n')\n"
           "            except OSError:\n"
           "                self._server = None\n"
           "                return b''\n"
           "\n"
           "    def _ask(self, path):\n"
           "        return self._line(path).decode('ascii', 'replace').strip()\n"
           "\n"
           "    def _watch(self):\n"
           "        if self._monitor is not None:\n"
           "            return\n"
           "        name = self._line(b'refresh-file')\n"
           "        if not name:\n"
           "            return\n"
           "        try:\n"
           "            self._monitor = Gio.File.new_for_path(os.fsdecode(name)).monitor_file(\n"
           "                Gio.FileMonitorFlags.NONE, None)\n"
           "        except Exception:\n"
           "            return\n"
           "        self._monitor.connect('changed', self._refresh)\n"
           "\n"
           "    def _refresh(self, monitor, changed, other, event):\n"
           "        # Every answer may be stale: all are dropped, and each folder shown is asked again.\n"
           "        if event == Gio.FileMonitorEvent.DELETED:\n"
           "            return\n"
           "        self._folders = {}\n"
           "        shown, self._shown = self._shown, {}\n"
           "        for item in shown.values():\n"
           "            item.invalidate_extension_info()\n"
           "\n"
           "    def update_file_info(self, item):\n"
           "        # Only folders and drives get emblems; a name with a line break cannot be asked about.\n"
           "        if item.get_uri_scheme() != 'file' or not item.is_directory():\n"
           "            return\n"
           "        text = item.get_location().get_path()\n"
           "        if not text:\n"
           "            return\n"
           "        path = os.fsencode(text)\n"
           "        if b'\\n' in path:\n"
           "            return\n"
           "        self._watch()\n"
           "        folder = os.path.dirname(path)\n"
           "        try:\n"
           "            stamp = os.stat(folder).st_mtime_ns\n"
           "        except OSError:\n"
           "            stamp = None\n"
           "        known = self._folders.get(folder)\n"
           "        if known is None or known[0] != stamp:\n"
           "            known = (stamp, {})\n"
           "            self._folders[folder] = known\n"
           "        answer = known[1].get(path)\n"
           "        if answer is None:\n"
           "            answer = self._ask(path)\n"
           "            known[1][path] = answer\n"
           "        self._shown[path] = item\n"
           "        for word in answer.split():\n"
           "            if word in ('encrypted', 'denied'):\n"
           "                item.add_emblem('zentrox-' + word)\n";
}

// For the word "encrypted" the script adds the emblem "zentrox-encrypted", and the file is that
// name with "emblem-" before it and ".svg" after it. Renaming one side alone would leave the
// emblem without its icon.
fs::path emblemIconFile(const fs::path& dataHome, bool denied)
{
    return dataHome / "icons/hicolor/scalable/emblems" /
           (denied ? "emblem-zentrox-denied.svg" : "emblem-zentrox-encrypted.svg");
}

// A padlock for encrypted folders and drives, a barred circle for the ones the user may not reach.
std::string emblemIconSvg(bool denied)
{
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">\n";
    // Both drawings are centred on x = 16 of the 32-unit canvas: the bar runs from 8 to 24 inside
    // a circle from 3 to 29, and the padlock's body from 7 to 25 under a shackle from 10 to 22.
    if (denied)
        svg += "  <circle cx=\"16\" cy=\"16\" r=\"13\" fill=\"#b3261e\" stroke=\"#ffffff\" stroke-width=\"2\"/>\n"
               "  <rect x=\"8\" y=\"13.5\" width=\"16\" height=\"5\" fill=\"#ffffff\"/>\n";
    else
        svg += "  <path d=\"M10 15v-4a6 6 0 0 1 12 0v4\" fill=\"none\" stroke=\"#1f4e79\" stroke-width=\"3\"/>\n"
               "  <rect x=\"7\" y=\"15\" width=\"18\" height=\"14\" rx=\"2\" fill=\"#1f4e79\" stroke=\"#ffffff\"/>\n"
               "  <circle cx=\"16\" cy=\"21.5\" r=\"2.2\" fill=\"#ffffff\"/>\n";
    return svg + "</svg>\n";
}

} // namespace zxp::shell
