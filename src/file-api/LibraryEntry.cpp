// The shared library's entry: its texts come from the satellite of "ZxpMAFApi" when one is
// installed, else from the library itself; the satellite is found once, when the library loads.
#include "file-api/Resources.h"

namespace {

__attribute__((constructor)) void loadResourceModule()
{
    (void)zxp::maf::mafResources().satellite();
}

} // namespace
