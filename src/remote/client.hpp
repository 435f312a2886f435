// The management-API client: the command line's backend for a remote registry.
#pragma once

#include <memory>
#include <string>

#include "cli/admin.hpp"

namespace remote {

// A client for baseURL (every trailing "/" removed) sending `token` as the bearer.
std::unique_ptr<cli::Admin> New(const std::string& baseURL, const std::string& token);

}  // namespace remote
