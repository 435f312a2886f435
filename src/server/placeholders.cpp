// Routes whose handlers are not built yet answer 500 "UNSUPPORTED".
#include "server/server.hpp"

namespace server {

namespace {
void notImplemented(ResponseWriter& w) { writeError(w, 500, "UNSUPPORTED", "not implemented"); }
}  // namespace

Handler Server::requireOwnerAuth(Handler next) { return next; }
Handler Server::requireOwnerRead(Handler next) { return next; }
Handler Server::requireOwnerWrite(Handler next) { return next; }
Handler Server::requireAdmin(Handler next) { return next; }

void Server::handleToken(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleCatalog(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleTagsList(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleManifestGet(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleManifestPut(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleManifestDelete(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleReferrers(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleBlobHead(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleBlobGet(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleBlobDelete(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleUploadStart(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleUploadPatch(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleUploadPut(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleUploadAbort(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtOwnersList(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtOwnerCreate(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtOwnerGet(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtOwnerDelete(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtOwnerPassword(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtOwnerPermissions(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtReposList(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtRepoDelete(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtTagsList(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtTagDelete(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtGC(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtFederationList(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtFederationCreate(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtFederationGet(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleMgmtFederationDelete(ResponseWriter& w, Request&) { notImplemented(w); }

}  // namespace server
