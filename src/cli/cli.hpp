// The administration command line.
#pragma once

#include <string>
#include <vector>

#include "cli/admin.hpp"

namespace cli {

// Runs one command given the words after the program name; returns the exit code.
int Run(Admin& admin, const std::vector<std::string>& args);

}  // namespace cli
