// The one translation unit that compiles Asio's TLS implementation for the
// test support library (the core of Asio is compiled in the runtime).
#include <asio/ssl/impl/src.hpp>
