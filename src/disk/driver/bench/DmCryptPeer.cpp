// zxpfde_dmcrypt_peer: sets up the kernel's own disk encryption (dm-crypt, aes-xts-plain64, plain mode:
// no header, the key given) over a block device, through the device-mapper's control device, for a
// benchmark guest that has no cryptsetup. The device appears as /dev/dm-N (devtmpfs names it).
//   zxpfde_dmcrypt_peer create NAME DEVICE HEXKEY SECTORS   prints the /dev/dm-N it made
//   zxpfde_dmcrypt_peer remove NAME
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// One request: the header, then (for a table) one target and its parameters.
struct Request
{
    explicit Request(const std::string& name, const std::string& target = {}, const std::string& params = {},
                     unsigned long long sectors = 0)
        : bytes(sizeof(dm_ioctl) + sizeof(dm_target_spec) + params.size() + 64, 0)
    {
        dm_ioctl io{};
        io.version[0] = DM_VERSION_MAJOR;
        io.data_size = static_cast<__u32>(bytes.size());
        io.data_start = sizeof(dm_ioctl);
        std::snprintf(io.name, sizeof io.name, "%s", name.c_str());
        if (!target.empty()) {
            io.target_count = 1;
            dm_target_spec spec{};
            spec.length = sectors;
            std::snprintf(spec.target_type, sizeof spec.target_type, "%s", target.c_str());
            std::memcpy(bytes.data() + sizeof(dm_ioctl), &spec, sizeof spec);
            std::memcpy(bytes.data() + sizeof(dm_ioctl) + sizeof(dm_target_spec), params.c_str(), params.size() + 1);
        }
        std::memcpy(bytes.data(), &io, sizeof io);
    }
    // The device the kernel made, from its answer.
    unsigned deviceMinor() const
    {
        dm_ioctl io{};
        std::memcpy(&io, bytes.data(), sizeof io);
        return minor(io.dev);
    }
    std::vector<unsigned char> bytes;
};

bool call(int control, unsigned long code, Request& request, const char* what)
{
    if (::ioctl(control, code, request.bytes.data()) == 0)
        return true;
    std::fprintf(stderr, "zxpfde_dmcrypt_peer: %s: %s\n", what, std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        std::perror("zxpfde_dmcrypt_peer: /dev/mapper/control");
        return 1;
    }
    if (argc == 6 && std::strcmp(argv[1], "create") == 0) {
        const std::string name = argv[2];
        Request create(name);
        if (!call(control, DM_DEV_CREATE, create, "create"))
            return 1;
        const std::string params = std::string("aes-xts-plain64 ") + argv[4] + " 0 " + argv[3] + " 0";
        Request table(name, "crypt", params, std::strtoull(argv[5], nullptr, 10));
        Request resume(name);
        if (!call(control, DM_TABLE_LOAD, table, "load the table") || !call(control, DM_DEV_SUSPEND, resume, "resume"))
            return 1;
        std::printf("/dev/dm-%u\n", create.deviceMinor());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
        Request remove(argv[2]);
        return call(control, DM_DEV_REMOVE, remove, "remove") ? 0 : 1;
    }
    std::fprintf(stderr, "usage: zxpfde_dmcrypt_peer create NAME DEVICE HEXKEY SECTORS | remove NAME\n");
    return 2;
}
