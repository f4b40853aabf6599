#pragma once
// A mail item on paper: its headers and body laid out in a document that lives only while it
// prints. Nothing is stored, and nothing the body refers to is fetched (no network, no files), so
// a decrypted body goes to the printer and nowhere else.
#include "mail/host/om/HostApplication.h"

class QPrinter;

namespace zxp::mail::window {

// From, To, Cc and Subject, then the body (the HTML one when the item's format is HTML, else the
// plain text as it is) printed on `printer`; MAPI_E_NO_SUPPORT when there is nothing to print on.
HRESULT printItem(om::_MailItem& item, QPrinter& printer);

// Makes the application's PrintOut print on `printer` (kept by the caller for as long as the
// application), or on the desktop's default printer when none is given.
void installItemPrinter(om::HostApplication& app, QPrinter* printer = nullptr);

} // namespace zxp::mail::window
