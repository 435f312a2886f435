// Trust-binding commands: federation add, list and remove (alias delete).
#include <fmt/format.h>

#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "ghoidc/validator.hpp"

namespace cli {

namespace {

// Printed when add gets no words or its first word starts with "--", so the repository must always
// come before any flag.
constexpr std::string_view kAddUsage =
    "federation add <github-org/repo> [--environment <env>] [--pull <scope>]... [--push --owner "
    "<registry-owner>] [--repository-id <id>] [--description <text>]\n";

constexpr std::string_view kTofuNote =
    "note: repository ID not pinned yet \xe2\x80\x94 it will be pinned on the first successful workflow login "
    "(TOFU)\n";

// Removes by the id exactly as given; words after the id are ignored. A store refusal exits with
// kExitFailed, not kExitUsage.
int federationRemove(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("federation remove <id>\n");
    return kExitUsage;
  }
  if (base::Error err = admin.DeleteTrustBinding(args[0])) {
    printError(err);
    return kExitFailed;
  }
  out(fmt::format("removed trust binding {}\n", args[0]));
  return kExitOK;
}

}  // namespace

// Strips the subcommand and passes the remaining words on; "delete" is accepted as another name
// for "remove", and list ignores any further words.
int runFederation(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("federation: missing subcommand (add|list|remove)\n");
    return kExitUsage;
  }
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "add") return runFederationAdd(admin, rest);
  if (sub == "list") return runFederationList(admin);
  if (sub == "remove" || sub == "delete") return federationRemove(admin, rest);
  errOut(fmt::format("federation: unknown subcommand {}\n", base::Quote(sub)));
  return kExitUsage;
}

int runFederationAdd(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty() || args[0].starts_with("--")) {
    errOut(kAddUsage);
    return kExitUsage;
  }
  store::TrustBinding b;
  // No flag changes the issuer, so every binding made here carries the default one.
  b.Issuer = std::string(ghoidc::DefaultIssuer);
  b.Repository = args[0];
  store::Permissions perms;

  // Flags start at index 1, after the repository. Only --push takes no value; every other known
  // flag consumes the next word even if it starts with "--", so "--owner --push" sets Owner to
  // "--push".
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--push") {
      perms.Push = true;
      continue;
    }
    // target names the string field a flag fills; it stays null only for --pull, whose value is
    // appended to the scopes instead.
    std::string* target = nullptr;
    if (flag == "--owner") {
      target = &b.Owner;
    } else if (flag == "--description") {
      target = &b.Description;
    } else if (flag == "--environment") {
      target = &b.Environment;
    } else if (flag == "--repository-id") {
      target = &b.RepositoryID;
    } else if (flag != "--pull") {
      errOut(fmt::format("federation add: unknown flag {}\n", base::Quote(flag)));
      return kExitUsage;
    }
    if (i + 1 >= args.size()) {
      errOut(fmt::format("{} requires a value\n", flag));
      return kExitUsage;
    }
    const std::string& value = args[++i];
    // Repeating a string flag keeps the last value, while each --pull adds one more scope.
    if (target != nullptr) {
      *target = value;
    } else {
      // PullScopes is created on the first --pull only, so with no --pull it stays absent rather
      // than empty.
      if (!perms.PullScopes) perms.PullScopes.emplace();
      perms.PullScopes->push_back(value);
    }
  }
  // Checked after the loop, so --owner may come before or after --push.
  if (perms.Push && b.Owner.empty()) {
    errOut("--push requires --owner <registry-owner> (the namespace the identity may push to)\n");
    return kExitUsage;
  }
  b.Permissions = perms;

  auto created = admin.CreateTrustBinding(b);
  if (!created) {
    printError(created.error());
    return kExitFailed;
  }
  out(fmt::format("created trust binding {}: {}\n", created->ID, bindingSummary(*created)));
  if (!created->Pinned()) out(kTofuNote);
  return kExitOK;
}

int runFederationList(Admin& admin) {
  auto bindings = admin.ListTrustBindings();
  if (!bindings) {
    printError(bindings.error());
    return kExitFailed;
  }
  for (const auto& b : *bindings) out(fmt::format("{}  {}\n", b.ID, bindingSummary(b)));
  return kExitOK;
}

// For example Repository "org/app", Environment "prod", pinned, push with scope "org/base" and
// Owner "org" give "org/app@prod  pinned=yes (push+pull, scopes: org/base) owner=org".
std::string bindingSummary(const store::TrustBinding& b) {
  std::string s = b.Repository;
  if (!b.Environment.empty()) s += "@" + b.Environment;
  s += b.Pinned() ? "  pinned=yes" : "  pinned=no";
  s += permSummary(b.Permissions);
  if (!b.Owner.empty()) s += " owner=" + b.Owner;
  if (!b.Description.empty()) s += "  # " + b.Description;
  return s;
}

}  // namespace cli
