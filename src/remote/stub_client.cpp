// Temporary: replaced by the management-API client.
#include "remote/client.hpp"

namespace remote {
std::unique_ptr<cli::Admin> New(const std::string&, const std::string&) { return nullptr; }
}  // namespace remote
