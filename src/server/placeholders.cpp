// Routes whose handlers are not built yet answer 500 "UNSUPPORTED".
#include "server/server.hpp"

namespace server {

namespace {
void notImplemented(ResponseWriter& w) { writeError(w, 500, "UNSUPPORTED", "not implemented"); }
}  // namespace



}  // namespace server
