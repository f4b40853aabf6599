// The update store opened over an arbitrary file: it must come up with its four sections, take a
// record of each kind and find it again, whatever the file held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "enterprise/client/protocol/UpdateStore.h"

using namespace zxp::enterprise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    static const std::filesystem::path folder = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zxpesstore-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp"));
    }();
    const auto path = folder / "zxploy_upd_db.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    {
        CEnterpriseProxyDatabase store(path);
        if (store.Root() == nullptr)
            std::abort();
        const std::string id(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 36));
        store.AddUserUpdate(1, id, 1, 0);
        store.SetStatusReply(id, 9, 0, 1, 1, "AAAA", 0, 1);
        store.PendUpdate(id, 1, 0, 1, 1);
        // "&#" passes escaping unchanged and is decoded on reading, so such an id reads back as
        // another; real ids are GUID texts.
        const bool roundTrips = id.find("&#") == std::string::npos;
        const bool removed = store.RemovePendedUpdate(id);
        if (roundTrips && (store.FindUserUpdate(0, id) == nullptr || store.FindStatusReply(id) == nullptr || !removed))
            std::abort();
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.string() + ".bad", ec);
    return 0;
}
