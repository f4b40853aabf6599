#pragma once
// A message as a mail program hands it over, and every leaf part of what leaves as Python's email
// package reads it (attached messages included), to look for plaintext in any of them.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace zxp::exch::testing {

// A message a mail program makes: plain and HTML alternatives (the text quoted-printable UTF-8), a
// document, an image and a forwarded message with its own body.
inline std::string fullMessage()
{
    return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Plans\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
           "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "Meet at the harbour at midnight =E2=80=94 bring the map, Gr=C3=BC=C3=9Fe.\r\n"
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Meet at the harbour at midnight &mdash; bring the map</p>\r\n--alt--\r\n"
           "--outer\r\nContent-Type: application/msword\r\nContent-Disposition: attachment; filename=\"report.doc\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nQ09ORklERU5USUFMIFJFUE9SVA==\r\n"
           "--outer\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=\"map\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgpNQVBEQVRB\r\n"
           "--outer\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\n"
           "From: carol@example.org\r\nTo: ann@example.org\r\nSubject: Old plans\r\n\r\n"
           "The vault code is 4711\r\n"
           "--outer--\r\n";
}

struct Part
{
    std::string type, name, content;
    int depth = 0;
};

// Python's email package over the bytes: every leaf part, attached messages included.
inline std::vector<Part> walkParts(const std::filesystem::path& file)
{
    const std::string command = std::string("python3 ") + ZXP_EXT_TEST_DIR "/walk_parts.py '" + file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while (pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    if (pipe != nullptr)
        ::pclose(pipe);
    auto unhex = [](const std::string& h) {
        std::string bytes;
        for (std::size_t i = 0; h != "-" && i + 1 < h.size(); i += 2)
            bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return bytes;
    };
    std::vector<Part> parts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Part p;
        std::string name, content;
        fields >> p.type >> p.depth >> name >> content;
        p.name = unhex(name);
        p.content = unhex(content);
        parts.push_back(std::move(p));
    }
    return parts;
}

inline std::string crlfToLf(std::string s)
{
    std::erase(s, '\r');
    return s;
}

// Any of the plaintexts of fullMessage() in a part.
inline bool holdsPlaintext(const Part& p)
{
    for (const char* text : {"harbour", "CONFIDENTIAL", "MAPDATA", "4711"})
        if (p.content.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace zxp::exch::testing
