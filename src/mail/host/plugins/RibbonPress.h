#pragma once
// The command line's way to a ribbon button: the item shown in an inspector without a window, each
// loaded add-in's compose or read ribbon built over it, and the control pressed where an add-in has it.
#include "mail/host/om/ObjectModel.h"

#include <string_view>
#include <vector>

namespace zxp::mail::plugins {

enum class Press
{
    Click,    // a button: its onAction runs
    ToggleOn, // a toggle button left pressed (clicked only when it is not pressed yet)
    Show,     // nothing clicked: the ribbon is only shown, so its getters run as a window's would
};

// The number of add-ins that had the control. `result`, when given, gets the first failure a click
// answered (S_OK when every click succeeded).
int pressRibbonControl(const std::vector<om::IDTExtensibility2*>& addins, om::_MailItem* item, bool compose,
                       std::u16string_view controlId, Press press, HRESULT* result = nullptr);

} // namespace zxp::mail::plugins
