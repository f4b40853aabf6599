/*
 * Supplies fixed HTML bodies as constant character arrays, each joined by the compiler from
 * adjacent literals, with its CR LF line ends written out. Being arrays, they carry their size:
 * sizeof counts the closing zero byte, so the text itself is one byte shorter. Changing a single
 * character, even a space, changes what clients receive.
 */
#pragma once
// The built-in pages that error and status answers carry, kept byte for byte.
namespace zxp::roam::pages {

// The text names no target, so a client cannot learn the new address from the body.
inline constexpr char k302[] =
    "<html>\r\n<head>\r\n<title>Moved</title>\r\n</head>\r\n<body>\r\n<h2>HTTP Code 302</h2>\r\n"
    "<p><b>File Moved</b></p>\r\n<p>The file you are looking for has moved.</p>\r\n"
    "</body>\r\n</html>\r\n";
inline constexpr char k400[] =
    "<html>\r\n<head>\r\n<title>Error 400 - Bad Request</title>\r\n</head>\r\n<body>\r\n<h2>HTTP Error 400</h2>\r\n"
    "<p><b>400 Bad Request</b></p>\r\n<p>Due to malformed syntax, the request could not be understood by the "
    "server.\r\nThe client should not repeat the request without modifications.</p>\r\n</body>\r\n</html>\r\n";
// The page only explains; in HTTP it is the WWW-Authenticate header that makes a browser ask for
// credentials.
inline constexpr char k401[] =
    "<html>\r\n<head>\r\n<title>Error 401 - Unauthorized</title>\r\n</head>\r\n<body>\r\n<h2>HTTP Error 401</h2>\r\n"
    "<p><b>401 Unauthorized</b></p>\r\n<p>You are not authorized to perform this request.</p>\r\n"
    "<p>Please ensure you have supplied the correct user credentials.</p>\r\n</body>\r\n</html>\r\n";
// The wording is about altering properties, so it reads oddly as an answer to a plain download.
inline constexpr char k403[] =
    "<html>\r\n<head>\r\n<title>Error 403 - Forbidden</title>\r\n</head>\r\n<body>\r\n<h2>HTTP Error 403</h2>\r\n"
    "<p><b>403 Forbidden</b></p>\r\n<p>The client, for reasons the server chooses not to specify, cannot alter one "
    "of the properties.</p>\r\n</body>\r\n</html>\r\n";
// The space before the CR LF after "asked for." is part of the page's bytes.
inline constexpr char k404[] =
    "<html>\r\n<head>\r\n<title>Error 404 - File Not Found</title>\r\n</head>\r\n<body>\r\n<h2>HTTP Error 404</h2>\r\n"
    "<p><b>404 Not Found</b></p>\r\n<p>The Web server cannot find the file or script you asked for. \r\nPlease "
    "check the URL to ensure that the path is correct.</p>\r\n<p>Please contact the server's administrator if this "
    "problem persists.</p>\r\n</body>\r\n</html>\r\n";
// This concerns the type of the body the client sent, not that of a file it asked for.
inline constexpr char k415[] = "<html>\r\n<head>\r\n<title>Error 415 - Unsupported Media Type</title>\r\n</head>\r\n"
                               "<body>\r\n<h2>HTTP Error 415</h2>\r\n<p><b>415 Unsupported Media Type</b></p>\r\n"
                               "<p>The server does not support the request body type.</p>\r\n</body>\r\n</html>\r\n";
// The CR LF inside the sentence shows as a space in a browser.
inline constexpr char k500[] =
    "<html>\r\n<head>\r\n<title>Error 500 - Internal Server Error</title>\r\n</head>\r\n<body>\r\n<h2>HTTP Error "
    "500</h2>\r\n<p><b>500 Internal Server Error</b></p>\r\n<p>The server encountered an unexpected condition which "
    "prevented it from\r\nfulfilling the request.</p>\r\n</body>\r\n</html>\r\n";
inline constexpr char kDeleted[] = "<html>\r\n<head>\r\n<title>Delete Successful</title>\r\n</head>\r\n<body>\r\n"
                                   "<p>The specified file has been deleted successfully.</p>\r\n</body>\r\n</html>\r\n";

} // namespace zxp::roam::pages
