/*
 * Presses one control across several add-ins by building a fresh ribbon for each over a shared
 * inspector and reading the state its getters gave.
 */
#include "mail/host/plugins/RibbonPress.h"

#include "mail/host/om/ItemWindowObject.h"
#include "mail/host/om/Ribbon.h"

namespace zxp::mail::plugins {

int pressRibbonControl(const std::vector<om::IDTExtensibility2*>& addins, om::_MailItem* item, bool compose,
                       std::u16string_view controlId, Press press, HRESULT* result)
{
    if (result != nullptr)
        *result = S_OK;
    const std::u16string id(controlId);
    om::ComPtr<om::ItemInspector> inspector(new om::ItemInspector(item, compose));
    int pressed = 0;
    for (om::IDTExtensibility2* addin : addins) {
        om::ComPtr<om::RibbonHost> ribbon;
        if (om::RibbonHost::create(addin, compose ? om::kComposeRibbon : om::kReadRibbon, inspector.get(),
                                   ribbon.put()) != S_OK)
            continue;
        const om::RibbonControl* control = ribbon->model().find(id);
        // Hidden or disabled controls are not counted, so a return of 0 does not prove that the id
        // is unknown.
        if (control == nullptr || !control->visible || !control->enabled)
            continue;
        ++pressed;
        // Show can stop here because create has already run the getters.
        if (press == Press::Show || (press == Press::ToggleOn && control->pressed))
            continue;
        // A failed click does not stop the remaining add-ins.
        const HRESULT clicked = ribbon->Click(id);
        if (result != nullptr && *result == S_OK)
            *result = clicked;
    }
    return pressed;
}

} // namespace zxp::mail::plugins
