// The one place where OpenSSL's error queue becomes our text. Called right
// after an OpenSSL call fails, by the signing code and its users.
#pragma once

#include <string>
#include <string_view>

namespace ql {

// "{what}: {OpenSSL's reason}" for the oldest queued error ("unknown error"
// when the queue is empty); the queue is cleared so that the next failure
// does not report this one.
std::string openssl_error_text(std::string_view what);

}  // namespace ql
