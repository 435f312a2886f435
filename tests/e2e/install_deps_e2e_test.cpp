// scripts/install-deps.sh with stand-ins for the machine's package tools:
// dpkg-query that finds nothing (or everything) installed, apt-get that
// records how it was called, id that names the user, and sudo that clears
// the environment as the real one does or refuses a user without rights.
// What the script asks of them: one sudo at most, the noninteractive debconf
// frontend reaching apt-get, and the benchmarks' packages only when asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Has(const std::string& line, const std::string& word) {
  return (" " + line + " ").find(" " + word + " ") != std::string::npos;
}

struct Case {
  const char* name;
  int uid;
  bool sudoAllowed;
  bool installed;  // dpkg-query finds every package installed
  const char* flag;
  bool succeeds;
  int sudoRuns;
  int aptRuns;  // update and install
  bool bench;   // the install names the benchmarks' packages
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InstallDeps : public ::testing::TestWithParam<Case> {};

TEST_P(InstallDeps, AsksSudoOnceAndKeepsApt) {
  const Case& c = GetParam();
  TempDir tmp;
  std::string bin = tmp / "bin", log = tmp / "calls.log";
  fs::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    WriteFile(bin + "/" + name, "#!/bin/sh\n" + body);
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  };
  tool("id", "[ \"$1\" = -u ] && echo " + std::to_string(c.uid) + " && exit 0\nexec /usr/bin/id \"$@\"\n");
  tool("dpkg-query", c.installed ? "echo 'install ok installed'\n" : "exit 1\n");
  tool("apt-get", "echo \"apt-get DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*\" >> " + log + "\n");
  tool("sudo", "echo \"sudo $*\" >> " + log + "\n" +
                   (c.sudoAllowed ? std::string("exec env -i PATH=\"$PATH\" \"$@\"\n")
                                  : std::string("echo 'user is not in the sudoers file.' >&2\nexit 1\n")));

  std::vector<std::string> argv = {"env", "-i", "PATH=" + bin + ":/usr/bin:/bin",
                                   "bash", std::string(LODESTOW_SOURCE_DIR) + "/scripts/install-deps.sh"};
  if (*c.flag) argv.push_back(c.flag);
  auto run = RunProgram(argv, {});
  EXPECT_EQ(run.exitCode == 0, c.succeeds) << run.exitCode << "\n" << run.err;

  int sudoRuns = 0;
  std::vector<std::string> apt;
  for (const auto& line : Lines(ReadFileOr(log))) {
    if (line.starts_with("sudo ")) ++sudoRuns;
    if (line.starts_with("apt-get ")) apt.push_back(line);
  }
  EXPECT_EQ(sudoRuns, c.sudoRuns) << ReadFileOr(log);
  ASSERT_EQ(apt.size(), static_cast<size_t>(c.aptRuns)) << ReadFileOr(log);
  for (const auto& line : apt) EXPECT_TRUE(Has(line, "DEBIAN_FRONTEND=noninteractive")) << line;
  if (apt.empty()) return;
  EXPECT_TRUE(Has(apt[0], "update")) << apt[0];
  const std::string& install = apt.back();
  EXPECT_TRUE(Has(install, "install")) << install;
  for (const char* p : {"g++", "skopeo", "umoci", "nginx-light", "libgtest-dev"}) EXPECT_TRUE(Has(install, p)) << p;
  for (const char* p : {"jq", "wrk", "python3", "luajit"}) EXPECT_EQ(Has(install, p), c.bench) << p << ": " << install;
}

INSTANTIATE_TEST_SUITE_P(
    Users, InstallDeps,
    ::testing::Values(
        Case{"UserWithSudo", 1000, true, false, "", true, 1, 2, false},
        Case{"UserWithSudoForTheBenchmarks", 1000, true, false, "--bench", true, 1, 2, true},
        Case{"UserWithoutSudoRights", 1000, false, false, "", false, 1, 0, false},
        Case{"Root", 0, true, false, "", true, 0, 2, false},
        Case{"NothingMissing", 1000, true, true, "--bench", true, 0, 0, false}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(InstallDepsUsage, RefusesAnUnknownFlag) {
  auto run = RunProgram({"bash", std::string(LODESTOW_SOURCE_DIR) + "/scripts/install-deps.sh", "--all"}, {});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("usage: scripts/install-deps.sh [--bench]"), std::string::npos) << run.err;
}

// `make bench` alone installs the benchmarks' packages; the targets a user
// runs to build, test or serve install only their own.
TEST(InstallDepsMake, OnlyTheBenchmarkTargetAsksForTheBenchmarksPackages) {
  TempDir tmp;
  for (std::string target : {"build", "test", "run", "bench"}) {
    auto run = RunProgram({"make", "-n", "-C", LODESTOW_SOURCE_DIR, "BUILD_DIR=" + (tmp / "build"), target}, {});
    ASSERT_EQ(run.exitCode, 0) << target << ": " << run.err;
    EXPECT_NE(run.out.find("scripts/install-deps.sh"), std::string::npos) << target << ":\n" << run.out;
    EXPECT_EQ(run.out.find("install-deps.sh --bench") != std::string::npos, target == "bench")
        << target << ":\n" << run.out;
  }
}

}  // namespace
