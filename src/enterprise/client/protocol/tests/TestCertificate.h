#pragma once
// The test server's RSA key (tests/data/server-key.pem, 1024 bits) as the machine's server
// certificate, and its private half for opening what the client encrypted.
#include "enterprise/testing/EsServerKey.h"

#include <string>

namespace zxp::enterprise {

struct TestServerKey : zxp::testing::EsServerKey
{
    TestServerKey() : EsServerKey(std::string(ZXP_ES_TEST_DATA) + "/server-key.pem") {}
};

} // namespace zxp::enterprise
