#pragma once
// The add-in's ribbon documents: the Zentrox+ tab of the main window, the compose window and the read
// window; any other ribbon gets an empty ribbon element.
#include <string>

namespace zxp::mail::addin {

// The customUI document for a ribbon id (compared ignoring ASCII case), labels from the add-in's texts.
std::u16string ribbonDocument(const std::u16string& ribbonId);

} // namespace zxp::mail::addin
