#pragma once
// The error balloon the pre-boot user pages show on the edit whose text was refused: no title, the
// text and the error icon, so a person sees what to change right beside what they typed.
#include <QString>

class QWidget;

namespace zxp::commonui {

void ShowErrorBalloon(QWidget* edit, const QString& text);

} // namespace zxp::commonui
