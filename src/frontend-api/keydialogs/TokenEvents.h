#pragma once
// Token events for a key dialog: posted to its window as WM_APP + 2 (wParam serial, lParam event).
#include <memory>

namespace zxp::ui {
class ControlHost;
}

namespace zxp::feapi::keys {

// Posts WM_APP + 2 (serial, event) to the dialog for every token event while the result lives.
std::shared_ptr<void> relayTokenEvents(ui::ControlHost& host);

} // namespace zxp::feapi::keys
