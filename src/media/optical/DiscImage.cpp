#include "media/optical/DiscImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// libburn's header puts its types in a namespace of their own under C++; libisofs names the
// global burn_source, so it brings its own copy of that one structure and libburn is declared here.
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs/libisofs.h>

extern "C" void burn_source_free(struct burn_source* source);

#include "formats/media/MediaNames.h"
#include "media/optical/IsoDirectory.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::optical {

namespace {

bool initIso()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = iso_init() >= 0;
        // Messages reach the user as the burn's own texts, not on standard error.
        char never[] = "NEVER";
        char prefix[] = "zovo";
        if (ok)
            iso_set_msgs_severities(never, never, prefix);
    });
    return ok;
}

// The marking stage between libisofs and its reader: whole sectors from the image, marked, then
// handed out in whatever pieces the reader asks for.
struct Marking
{
    burn_source* inner = nullptr;
    HiddenEntryMarker marker{{kMediaBlockFileName, std::string(media::kStoreFolder)}};
    std::uint64_t sectorNumber = 0;
    std::vector<std::uint8_t> sector = std::vector<std::uint8_t>(kSectorSize);
    std::size_t held = 0;  // bytes in sector
    std::size_t given = 0; // of those, already handed out
    bool ended = false;
    off_t fixedSize = 0;
};

int innerRead(burn_source* s, std::uint8_t* buffer, int size)
{
    return s->read != nullptr ? s->read(s, buffer, size) : s->read_xt(s, buffer, size);
}

int markingRead(burn_source* self, unsigned char* buffer, int size)
{
    auto* m = static_cast<Marking*>(self->data);
    int done = 0;
    while (done < size) {
        if (m->given == m->held) {
            if (m->ended)
                break;
            int got = 0;
            while (got < static_cast<int>(kSectorSize)) {
                const int n = innerRead(m->inner, m->sector.data() + got, static_cast<int>(kSectorSize) - got);
                if (n < 0)
                    return -1;
                if (n == 0) {
                    m->ended = true;
                    break;
                }
                got += n;
            }
            if (got == static_cast<int>(kSectorSize))
                m->marker.passSector(m->sectorNumber++, m->sector);
            m->held = static_cast<std::size_t>(got);
            m->given = 0;
            if (got == 0)
                break;
        }
        const std::size_t n = std::min<std::size_t>(m->held - m->given, static_cast<std::size_t>(size - done));
        std::memcpy(buffer + done, m->sector.data() + m->given, n);
        m->given += n;
        done += static_cast<int>(n);
    }
    return done;
}

off_t markingSize(burn_source* self)
{
    auto* m = static_cast<Marking*>(self->data);
    return m->inner->get_size(m->inner);
}

int markingSetSize(burn_source* self, off_t size)
{
    static_cast<Marking*>(self->data)->fixedSize = size;
    return 1;
}

void markingFree(burn_source* self)
{
    auto* m = static_cast<Marking*>(self->data);
    burn_source_free(m->inner);
    delete m;
}

int markingCancel(burn_source* self)
{
    auto* m = static_cast<Marking*>(self->data);
    if (m->inner->read == nullptr && m->inner->version >= 1 && m->inner->cancel != nullptr)
        return m->inner->cancel(m->inner);
    return 1;
}

burn_source* markingSource(burn_source* inner)
{
    auto* s = static_cast<burn_source*>(std::calloc(1, sizeof(burn_source)));
    if (s == nullptr) {
        burn_source_free(inner);
        return nullptr;
    }
    auto* m = new Marking;
    m->inner = inner;
    s->refcount = 1;
    s->read = nullptr;
    s->get_size = markingSize;
    s->set_size = markingSetSize;
    s->free_data = markingFree;
    s->data = m;
    s->version = 1;
    s->read_xt = markingRead;
    s->cancel = markingCancel;
    return s;
}

std::string failure(int result, int step)
{
    char text[96];
    std::snprintf(text, sizeof text, "ERROR: CreateMediaFileSystem() failed. %08X.%d", static_cast<unsigned>(result),
                  step);
    return text;
}

struct ImageRef
{
    IsoImage* image = nullptr;
    ~ImageRef()
    {
        if (image != nullptr)
            iso_image_unref(image);
    }
};

// Every file on the disc readable by all and writable by none; a program (any execute bit in its
// source, as the reader's own) stays runnable by all, so the reader starts from the mounted disc.
void setDiscFileModes(IsoDir* dir)
{
    IsoDirIter* it = nullptr;
    if (iso_dir_get_children(dir, &it) < 0)
        return;
    IsoNode* node = nullptr;
    while (iso_dir_iter_next(it, &node) == 1) {
        const IsoNodeType type = iso_node_get_type(node);
        if (type == LIBISO_DIR) {
            setDiscFileModes(reinterpret_cast<IsoDir*>(node));
        } else if (type == LIBISO_FILE) {
            const mode_t source = iso_node_get_permissions(node);
            iso_node_set_permissions(node, 0444 | ((source & 0111) != 0 ? 0111 : 0));
        }
    }
    iso_dir_iter_free(it);
}

} // namespace

DiscImage::~DiscImage()
{
    if (m_source != nullptr)
        burn_source_free(m_source);
}

std::unique_ptr<DiscImage> DiscImage::Create(const std::string& staging, const std::string& roamFolder,
                                             std::string& error)
{
    if (!initIso()) {
        error = failure(0, 6);
        return nullptr;
    }
    ImageRef ref;
    if (int r = iso_image_new(kVolumeId, &ref.image); r < 0) {
        error = failure(static_cast<unsigned>(r), 6);
        return nullptr;
    }
    // The staging tree is ours and holds no links; the reader's files are copied as they are.
    iso_tree_set_follow_symlinks(ref.image, 0);
    iso_tree_set_ignore_hidden(ref.image, 0);
    iso_tree_set_ignore_special(ref.image, 0x0f);
    iso_image_set_ignore_aclea(ref.image, 3);
    IsoDir* root = iso_image_get_root(ref.image);
    if (int r = iso_tree_add_dir_rec(ref.image, root, staging.c_str()); r < 0) {
        error = failure(static_cast<unsigned>(r), 2);
        return nullptr;
    }
    if (!roamFolder.empty())
        if (int r = iso_tree_add_dir_rec(ref.image, root, roamFolder.c_str()); r < 0) {
            error = failure(static_cast<unsigned>(r), 1);
            return nullptr;
        }

    setDiscFileModes(root);

    IsoWriteOpts* opts = nullptr;
    if (int r = iso_write_opts_new(&opts, 0); r < 0) {
        error = failure(static_cast<unsigned>(r), 4);
        return nullptr;
    }
    iso_write_opts_set_iso_level(opts, 2);
    // 32 MiB between the image writer and its reader, so reading the tree and writing the disc overlap.
    iso_write_opts_set_fifo_size(opts, 16384);
    iso_write_opts_set_rockridge(opts, 1);
    iso_write_opts_set_joliet(opts, 1);
    iso_write_opts_set_joliet_longer_paths(opts, 1);
    iso_write_opts_set_joliet_long_names(opts, 1);
    iso_write_opts_set_allow_deep_paths(opts, 1);
    // The staging files are the user's own (0600); on the disc everyone may read them, as on any disc.
    // File modes were set on the tree above; folders and owners take the defaults.
    iso_write_opts_set_replace_mode(opts, 1, 0, 1, 1);
    iso_write_opts_set_default_dir_mode(opts, 0555);
    iso_write_opts_set_default_uid(opts, 0);
    iso_write_opts_set_default_gid(opts, 0);
    burn_source* made = nullptr;
    const int r = iso_image_create_burn_source(ref.image, opts, &made);
    iso_write_opts_free(opts);
    if (r < 0 || made == nullptr) {
        error = failure(static_cast<unsigned>(r), 4);
        return nullptr;
    }
    burn_source* marked = markingSource(made);
    if (marked == nullptr) {
        error = failure(0, 3);
        return nullptr;
    }
    return std::unique_ptr<DiscImage>(new DiscImage(marked));
}

std::uint64_t DiscImage::size() const
{
    return static_cast<std::uint64_t>(m_source->get_size(m_source));
}

int DiscImage::read(std::uint8_t* buffer, int length)
{
    return m_source->read_xt(m_source, buffer, length);
}

bool DiscImage::writeTo(const std::string& path)
{
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
        return false;
    std::vector<std::uint8_t> buffer(32 * kSectorSize);
    for (;;) {
        const int n = read(buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (::write(fd.get(), buffer.data(), static_cast<std::size_t>(n)) != n)
            return false;
    }
    return ::close(fd.release()) == 0;
}

} // namespace zxp::optical
