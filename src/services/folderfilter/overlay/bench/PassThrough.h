#pragma once
// A FUSE tree that serves a folder as it is, with the overlay's own plumbing and mount settings:
// what a benchmark measures through it is FUSE's cost alone, the floor under the overlay's.
#include "services/folderfilter/overlay/FusePlumbing.h"

#include <filesystem>
#include <memory>

namespace zxp::folderfilter::overlay {

class PassThrough
{
public:
    // Mounts `folder` over itself; nullptr with `error` (an errno value) when it cannot.
    static std::unique_ptr<PassThrough> mount(const std::filesystem::path& folder, int& error);
    ~PassThrough();
    PassThrough(const PassThrough&) = delete;
    PassThrough& operator=(const PassThrough&) = delete;

    struct Tree;

private:
    PassThrough() = default;
    std::unique_ptr<Tree> m_tree;
};

} // namespace zxp::folderfilter::overlay
