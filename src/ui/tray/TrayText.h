#pragma once
// Texts shown by the notification area have fixed room there (a tip, a balloon's text and title).
// Translated tables can be longer than that room, so texts are cut, never allowed to overrun.
#include <QString>

namespace zxp::ui::tray {

// The room each text has, in UTF-16 units.
inline constexpr int kTipLimit = 52;
inline constexpr int kBalloonTextLimit = 254;
inline constexpr int kBalloonTitleLimit = 62;

// At most `limit` UTF-16 units of `text`, cut before a character that would not fit whole: a
// surrogate pair is never split, and combining marks go with the character they follow.
QString cutText(const QString& text, int limit);

} // namespace zxp::ui::tray
