// bench/apt-source.sh: the archive that bench/build-wrk.sh fetches wrk's
// source from is the one of the machine's first deb source, in one-line or
// deb822 form, read in apt's order. Each case lays out an etc/apt tree in a
// temporary directory, runs the script on it, and compares the deb-src
// stanza it prints; apt itself then reads that stanza and names the URIs it
// would fetch (without fetching them).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kScript = std::string(LODESTOW_SOURCE_DIR) + "/bench/apt-source.sh";

struct AptCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // below etc/apt
  std::string stanza;                                      // "" when there is no deb source
};

const std::string kDebianSources =
    "Types: deb\n"
    "# a comment inside the stanza\n"
    "URIs: http://mirror.example/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    "\n"
    "Types: deb\n"
    "URIs: http://mirror.example/debian-security\n"
    "Suites: bookworm-security\n"
    "Components: main\n";

const std::vector<AptCase> kCases = {
    {"Deb822FirstStanzaFirstSuite",
     {{"sources.list.d/debian.sources", kDebianSources}},
     "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\nComponents: main\n"
     "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"},
    {"OneLineWithOptions",
     {{"sources.list",
       "# deb http://commented.example/debian bookworm main\n"
       "deb-src http://src-only.example/debian bookworm main\n"
       "\n"
       "deb [ arch=amd64 signed-by=/k/one.gpg,/k/two.gpg ] http://mirror.example/debian bookworm main contrib"
       "  # trailing words\n"
       "deb http://later.example/debian bookworm main\n"}},
     "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\nComponents: main contrib\n"
     "Signed-By: /k/one.gpg /k/two.gpg\n"},
    {"OneLineTrustedWithoutComponents",
     {{"sources.list", "deb [trusted=yes] file:/srv/mirror ./\n"}},
     "Types: deb-src\nURIs: file:/srv/mirror\nSuites: ./\nTrusted: yes\n"},
    // sources.list comes before sources.list.d, whatever the forms.
    {"SourcesListFirst",
     {{"sources.list", "deb http://mirror.example/debian trixie main\n"},
      {"sources.list.d/debian.sources", kDebianSources}},
     "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: trixie\nComponents: main\n"},
    // The parts in the order of their names, both forms mixed; other
    // extensions are not read.
    {"PartsByName",
     {{"sources.list", "# only comments here\n"},
      {"sources.list.d/00-off.list.disabled", "deb http://off.example/debian bookworm main\n"},
      {"sources.list.d/debian.sources", kDebianSources},
      {"sources.list.d/10-mirror.list", "deb http://first.example/debian bookworm main\n"}},
     "Types: deb-src\nURIs: http://first.example/debian\nSuites: bookworm\nComponents: main\n"},
    // deb-src-only and disabled stanzas are passed over; field names in any
    // case; an inline key is kept line for line.
    {"Deb822SkipsAndInlineKey",
     {{"sources.list.d/a.sources",
       "Types: deb-src\nURIs: http://src-only.example/debian\nSuites: bookworm\nComponents: main\n"
       "\n"
       "Types: deb\nEnabled: no\nURIs: http://off.example/debian\nSuites: bookworm\nComponents: main\n"
       "\n\n"
       "types: deb-src deb\n"
       "uris: http://mirror.example/debian http://second.example/debian\n"
       "suites: bookworm\n"
       "components: main\n"
       " non-free\n"
       "signed-by:\n"
       " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
       " .\n"
       " mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw\n"
       " -----END PGP PUBLIC KEY BLOCK-----\n"
       "Trusted: no\n"}},
     "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\nComponents: main non-free\n"
     "Signed-By:\n"
     " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
     " .\n"
     " mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw\n"
     " -----END PGP PUBLIC KEY BLOCK-----\n"
     "Trusted: no\n"},
    {"NoDebSource",
     {{"sources.list", "deb-src http://src-only.example/debian bookworm main\n"},
      {"sources.list.d/x.sources", "Types: deb\nEnabled: no\nURIs: http://off.example/debian\nSuites: bookworm\n"}},
     ""},
    {"NoConfiguration", {}, ""},
};

void PrintTo(const AptCase& c, std::ostream* os) { *os << c.name; }

class AptSource : public testing::TestWithParam<AptCase> {};

TEST_P(AptSource, PrintsTheFirstDebSourceAsDebSrc) {
  const AptCase& c = GetParam();
  TempDir root;
  fs::create_directories(root / "etc/apt/sources.list.d");
  for (const auto& [rel, content] : c.files) WriteFile(root / ("etc/apt/" + rel), content);

  auto run = RunProgram({"bash", kScript, root.path()}, {});
  if (c.stanza.empty()) {
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no deb source"), std::string::npos) << run.err;
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, c.stanza);

  // apt reads the stanza as a source of its own and names the index files it
  // would fetch from that archive.
  if (!fs::exists("/usr/bin/apt-get")) GTEST_SKIP() << "apt-get is not installed";
  fs::create_directories(root / "apt/sources.d");
  fs::create_directories(root / "apt/lists/partial");
  WriteFile(root / "apt/none.list", "");
  WriteFile(root / "apt/sources.d/src.sources", run.out);
  auto apt = RunProgram({"apt-get", "-o", "Dir::Etc::SourceList=" + (root / "apt/none.list"), "-o",
                         "Dir::Etc::SourceParts=" + (root / "apt/sources.d"), "-o",
                         "Dir::State::Lists=" + (root / "apt/lists"), "--print-uris", "update"},
                        {});
  ASSERT_EQ(apt.exitCode, 0) << apt.out << apt.err;
  std::string uri = c.stanza.substr(c.stanza.find("URIs: ") + 6);
  uri = uri.substr(0, uri.find('\n'));
  EXPECT_NE(apt.out.find("'" + uri + "/"), std::string::npos) << apt.out;
  EXPECT_NE(apt.out.find("Sources"), std::string::npos) << apt.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AptSource, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AptCase>& info) { return std::string(info.param.name); });

}  // namespace
