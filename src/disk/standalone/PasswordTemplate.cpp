/*
 * Holds the HTML page that buildAdminPasswordHtml fills in, as one raw string compiled into the
 * program.
 */
#include "disk/standalone/PasswordRecord.h"

namespace zxp::sde {

// The header's extern declaration gives this constant external linkage, which a const at namespace
// scope would otherwise lack. The placeholders must match the names in buildAdminPasswordHtml
// letter for letter, since an unknown one stays in the page as text. The charset line matches the
// UTF-8 values.
const std::string_view kAdminPasswordTemplate = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Zentrox+ Admin Password</title>
<style>
body { font-family: sans-serif; margin: 2em; }
.password { font-family: monospace; font-weight: bold; background: #e0e0e0; padding: 0.2em 0.5em; }
.warning { color: #a00000; }
</style>
</head>
<body>
<h1>Zentrox+ Full Disk Encryption</h1>
<p>Support: <a href="https://support.zenkey.example/">https://support.zenkey.example/</a></p>
<p>Saved On: $DATE$</p>
<p class="warning">Keep this information in a safe place. It is needed to decrypt this machine and to manage its
pre-boot users.</p>
<p>Workstation ID: $WORKSTATIONID$<br>Workstation Name: $PCNAME$</p>
<table border="1" cellpadding="4">
<tr><td>User name</td><td>admin</td></tr>
<tr><td>Password</td><td class="password">$PASSWORD$</td></tr>
</table>
<p>The password is case sensitive.</p>
<p>Phonetics: $PHONETICS$</p>
<p>Knowledge base: <a href="https://support.zenkey.example/kb/">https://support.zenkey.example/kb/</a></p>
</body>
</html>
)";

} // namespace zxp::sde
