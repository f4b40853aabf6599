#pragma once
// Who may reach the decrypted store through the reader's server. The listener already takes only
// loopback connections of the user's own processes; a web page in that user's browser can still
// send requests there, by a name it controls that resolves to 127.0.0.1 (the Host field then names
// the page's site) or as a cross-site request (the Origin field names it).
#include <string_view>

#include "media/reader/server/Request.h"

namespace zxp::roam {

// "127.0.0.1" or "localhost" (any case), with or without a decimal port.
bool HostIsLoopback(std::string_view host);
// "http://" or "https://" followed by a loopback host as above, and nothing else.
bool OriginIsLoopback(std::string_view origin);

// 0 when the handlers may serve the request; 400 when its Host field names another server (or an
// HTTP/1.1 request has none); 403 when it carries the Origin of a page that is not on loopback.
int AccessStatus(const CW3MFCRequest& request);

} // namespace zxp::roam
