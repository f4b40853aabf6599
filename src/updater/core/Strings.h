#pragma once
// The updater's texts by number. The program's language file ("Updater" satellite) is asked
// first when one is installed; these English texts stand in for every number it lacks.
#include <cstdint>
#include <functional>
#include <string>

namespace zxp::updater {

std::string UpdaterString(std::uint32_t id);
// The program installs its satellite lookup here (empty answer: not there).
void SetUpdaterStringSource(std::function<std::string(std::uint32_t)> source);
// printf-style formatting of a text that carries its own % directives (from a language file, so
// only %s, %d, %u, %X, %08X, %% are honoured; anything else is copied as it stands).
std::string FormatText(const std::string& format, std::initializer_list<std::string> arguments);

} // namespace zxp::updater
