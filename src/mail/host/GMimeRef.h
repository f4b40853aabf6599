#pragma once
// Owning handles for GLib objects and strings, so every GMime result is released on every path.
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace zxp::mail {

struct GFreeDeleter
{
    void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

template <typename T> struct GObjectDeleter
{
    void operator()(T* p) const noexcept
    {
        if constexpr (std::is_same_v<T, GDateTime>)
            g_date_time_unref(p);
        else
            g_object_unref(p);
    }
};
template <typename T> using GObjectRef = std::unique_ptr<T, GObjectDeleter<T>>;

} // namespace zxp::mail
