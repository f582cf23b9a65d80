// Starting the game client, system/ef.exe in the installation directory.
#pragma once

#include <asio/awaitable.hpp>

#include "base/result.h"

namespace ql {

class Application;

asio::awaitable<Result<void>> launch_game(Application& app);

}  // namespace ql
