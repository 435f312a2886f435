// Temporary: replaced by the command dispatcher.
#include "cli/cli.hpp"

namespace cli {
int Run(Admin&, const std::vector<std::string>&) { return 2; }
std::unique_ptr<Admin> NewLocalAdmin(std::shared_ptr<store::Store>) { return nullptr; }
}  // namespace cli
