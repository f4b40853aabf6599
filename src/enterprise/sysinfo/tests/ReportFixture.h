#pragma once
// Registry contents and parsing shared by the report's tests.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"

#include <json/value.h>

#include <string>

namespace zxp::sysinfo::testing {

// The machine hive's product, install and enterprise keys and the user's key-file change time.
void writeTypicalRegistry();
void clearRegistry();

// The report's JSON; fails the test when the report is not made or does not parse.
Json::Value reportJson(FakeMachine& machine, std::uint32_t sections, std::uint32_t format = 0);
Json::Value parseJson(const std::string& text);

} // namespace zxp::sysinfo::testing
