#pragma once
// Encrypting and decrypting the text on the clipboard in place. The clipboard is Qt's, read and
// written on the GUI thread whichever thread calls. The new text is made in full before the
// clipboard is touched; when placing it fails, the text that was there is put back.
#include <functional>
#include <string_view>

namespace zxp::maf {

// Puts a text on the clipboard; true when the clipboard holds it afterwards. Runs on the GUI thread.
using ClipboardPlacer = std::function<bool(std::u16string_view text)>;
// Tests put a placer that fails in place of the real one; an empty function restores it.
void setClipboardPlacerForTesting(ClipboardPlacer placer);

} // namespace zxp::maf
