#pragma once
// The read-only message viewer: decrypted text that its sender wants read only there. The text
// can be read and scrolled, not selected, copied or changed.
#include "ui/WindowHandle.h"

#include <string>

class QFont;

namespace zxp::maf {

// Shows the viewer modally over `owner`; `text` is wiped once the viewer holds it. False (and the
// text wiped) in a process without a user interface, where nothing can be shown.
bool showMessageViewer(WindowHandle owner, std::u16string& text);

// The viewer's font from HKCU\Software\Zentrox\Client\Outlook (fSize, fPitch, fName); each value
// missing or unreadable takes its default (14, fixed pitch, "Courier New").
QFont viewerFont();

} // namespace zxp::maf
