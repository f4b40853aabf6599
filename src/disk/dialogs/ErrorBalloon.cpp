/*
 * Anchors a balloon with the error icon to the given widget and passes it to the prompt service.
 */
#include "disk/dialogs/ErrorBalloon.h"

#include "ui/Prompts.h"

namespace zxp::commonui {

void ShowErrorBalloon(QWidget* edit, const QString& text)
{
    ui::BalloonRequest request;
    request.anchor = edit;
    request.text = text;
    request.icon = ui::NIIF_ERROR;
    ui::PromptService::balloon(request);
}

} // namespace zxp::commonui
