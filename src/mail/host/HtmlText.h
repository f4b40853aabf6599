#pragma once
// The text of an HTML body, as a mail client shows it when the item is switched to plain text: the
// markup goes, scripts, styles and the head with it; character references are decoded; paragraphs,
// line breaks, list items and table rows keep their own lines; a link keeps its address after its
// text. Preformatted text keeps its spacing. UTF-8 in, UTF-8 with LF line ends out.
#include <string>
#include <string_view>

namespace zxp::mail {

std::string htmlToText(std::string_view html);

} // namespace zxp::mail
