#pragma once

// The words of the server's answers: the reason phrase of a status, and the
// HTML page every refusal carries (which the scanner tells from a bucket by
// its leading "<!").

#include <string>

namespace reputation {

const char* reasonPhrase(int status);

/// The error page sent with a status of 400 or more.
std::string errorPage(int status);

} // namespace reputation
