#pragma once
// Content types for the files the server sends, by file name extension.
#include <map>
#include <mutex>
#include <string>

namespace zxp::roam {

struct CW3MFCRequest;

class CW3MFCMimeManager
{
public:
    virtual ~CW3MFCMimeManager() = default;
    virtual std::string GetMimeType(const CW3MFCRequest& request) = 0;
};

// Reads the system's table (/etc/mime.types) once; only types found there are cached, under the
// extension in upper case without its dot. Anything else is application/octet-stream.
class CW3MFCRegistryMimeManager final : public CW3MFCMimeManager
{
public:
    explicit CW3MFCRegistryMimeManager(std::string tablePath = "/etc/mime.types");
    std::string GetMimeType(const CW3MFCRequest& request) override;
    // How many table look-ups have been made (lookups the cache answered are not counted).
    int TableLookups() const { return m_lookups; }

private:
    std::string lookUp(const std::string& extension);

    std::string m_tablePath;
    bool m_loaded = false;
    std::map<std::string, std::string> m_table; // lower-case extension → type, as the file gives it
    std::map<std::string, std::string> m_Cache;
    std::mutex m_Lock;
    int m_lookups = 0;
};

} // namespace zxp::roam
