// Starting the game client, system/ef.exe in the installation directory.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "base/result.h"

namespace ql {

asio::awaitable<Result<void>> launch_game(std::filesystem::path install_dir);

}  // namespace ql
