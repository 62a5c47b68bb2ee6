/*
 * Checks which certificate file and certificate directory the probe settles on, against temporary
 * trees so that the machine's own certificates play no part. The table hands the environment paths
 * to probe() as arguments, while the fixture tests set real process variables and check what
 * apply_trust_store_probe() leaves in them. Input and expected paths are both placed under the
 * same temporary root, and a tree must be filled before the probe runs on it. One test pins the
 * ends and a few positions of the default candidate lists, whose order decides the winner when
 * several locations exist.
 */
#include "retrieval/tls/trust_store_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/environment.h"

namespace sq::tls {
namespace {

namespace fs = std::filesystem;

// A fresh directory that stands in for "/" while a case runs.
class FakeRoot {
 public:
  FakeRoot() {
    // mkdtemp() overwrites the six X characters in place, so the template has to be a writable
    // string, and root_ takes its text only after the call.
    std::string templ = (fs::temp_directory_path() / "sq-probe-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    root_ = templ;
  }
  ~FakeRoot() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor would end the test program.
    fs::remove_all(root_, ec);
  }
  const std::string& path() const { return root_; }
  // Plain concatenation: the root has no trailing slash, so `p` must begin with one. "/etc/ssl"
  // becomes the root's path followed by "/etc/ssl".
  std::string at(const std::string& p) const { return root_ + p; }

  // "/etc/ssl/" makes a directory, anything else a file (with its parents).
  void make(const std::string& p) const {
    if (p.ends_with('/')) {
      fs::create_directories(at(p));
    } else {
      fs::create_directories(fs::path(at(p)).parent_path());
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before a probe can look for it.
      std::ofstream(at(p)) << "x";
    }
  }

 private:
  std::string root_;
};

// An empty optional in the env fields means the variable is not set; in the want fields it means
// the probe must report nothing for that slot. File and directory are separate slots because one
// can be found without the other.
struct ProbeCase {
  const char* name;
  std::vector<std::string> entries;     // made under the fake root
  std::optional<std::string> env_file;  // relative to the fake root
  std::optional<std::string> env_dir;
  std::optional<std::string> want_file;
  std::optional<std::string> want_dir;
};

std::optional<std::string> under(const FakeRoot& root, const std::optional<std::string>& p) {
  // An absent path stays absent. Joining it to the root would turn "not set" into the root
  // directory itself, which exists.
  if (!p) return std::nullopt;
  return root.at(*p);
}

// The two slots are filled independently. With "/usr/local/ssl/certs/" and "/etc/ssl/certs/" both
// present, the earlier directory wins, yet the search goes on to "/etc/ssl/ca-certificates.crt"
// for the file. FileNamesInOrder creates its files in the reverse of the expected preference, so
// creation order cannot explain the result. An entry without a trailing slash, such as "/var/ssl",
// is made as a file and so blocks that candidate directory.
const ProbeCase kCases[] = {
    {"NothingAnywhere", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"MissingEnvPathsAndNoCandidates",
     {},
     "/nowhere/ca.pem",
     "/nowhere/certs",
     std::nullopt,
     std::nullopt},
    {"FirstCandidateDirectory",
     {"/var/ssl/cert.pem", "/var/ssl/certs/"},
     std::nullopt,
     std::nullopt,
     "/var/ssl/cert.pem",
     "/var/ssl/certs"},
    {"MissingEnvFileReplacedByFirstLocation",
     {"/var/ssl/cert.pem"},
     "/missing/ca.pem",
     std::nullopt,
     "/var/ssl/cert.pem",
     std::nullopt},
    {"ExistingEnvPathsKept",
     {"/mine/ca.pem", "/mine/hashes/", "/var/ssl/cert.pem", "/var/ssl/certs/"},
     "/mine/ca.pem",
     "/mine/hashes",
     "/mine/ca.pem",
     "/mine/hashes"},
    {"ExistingEnvFileKeptDirStillSearched",
     {"/mine/ca.pem", "/etc/ssl/cert.pem", "/etc/ssl/certs/"},
     "/mine/ca.pem",
     std::nullopt,
     "/mine/ca.pem",
     "/etc/ssl/certs"},
    {"FileNamesInOrder",
     {"/etc/ssl/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/certs.pem"},
     std::nullopt,
     std::nullopt,
     "/etc/ssl/certs.pem",
     std::nullopt},
    {"FileInsideCertsSubdirectory",
     {"/etc/pki/tls/certs/ca-bundle.crt"},
     std::nullopt,
     std::nullopt,
     "/etc/pki/tls/certs/ca-bundle.crt",
     "/etc/pki/tls/certs"},
    {"DirectoryWithOnlyCertsGoesOnSearchingForAFile",
     {"/usr/local/ssl/certs/", "/etc/ssl/certs/", "/etc/ssl/ca-certificates.crt"},
     std::nullopt,
     std::nullopt,
     "/etc/ssl/ca-certificates.crt",
     "/usr/local/ssl/certs"},
    {"FileFromOneDirectoryCertsFromALaterOne",
     {"/var/ssl/cert.pem", "/usr/lib/ssl/", "/etc/ssl/certs/"},
     std::nullopt,
     std::nullopt,
     "/var/ssl/cert.pem",
     "/etc/ssl/certs"},
    {"UnknownFileNamesIgnored",
     {"/etc/ssl/ca.pem", "/etc/ssl/certs/README"},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     "/etc/ssl/certs"},
    {"FifteenthAndLastCandidates",
     {"/data/data/com.termux/files/usr/etc/tls/cert.pem", "/boot/system/data/ssl/certs/"},
     std::nullopt,
     std::nullopt,
     "/data/data/com.termux/files/usr/etc/tls/cert.pem",
     "/boot/system/data/ssl/certs"},
    {"CandidateThatIsAFileIsNoDirectory",
     {"/var/ssl", "/etc/ssl/cacert.pem"},
     std::nullopt,
     std::nullopt,
     "/etc/ssl/cacert.pem",
     std::nullopt},
};

TEST(TlsTrustStoreProbeTest, Table) {
  for (const ProbeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so files made for one case cannot satisfy the next.
    FakeRoot root;
    for (const auto& e : c.entries) root.make(e);
    ProbeResult got = probe(root.path(), under(root, c.env_file), under(root, c.env_dir));
    EXPECT_EQ(got.cert_file, under(root, c.want_file));
    EXPECT_EQ(got.cert_dir, under(root, c.want_dir));
  }
}

TEST(TlsTrustStoreProbeTest, DanglingSymlinkCountsAsMissing) {
  FakeRoot root;
  root.make("/etc/ssl/");
  // The link's target is never created. "cert.pem" is the first candidate name, so a probe that
  // looked at the link itself rather than its target would choose it over the real "certs.pem"
  // made below.
  ASSERT_EQ(::symlink((root.path() + "/gone.pem").c_str(), root.at("/etc/ssl/cert.pem").c_str()),
            0);
  root.make("/etc/ssl/certs.pem");
  ProbeResult got = probe(root.path(), std::nullopt, std::nullopt);
  EXPECT_EQ(got.cert_file, root.at("/etc/ssl/certs.pem"));
}

TEST(TlsTrustStoreProbeTest, DefaultCandidateLists) {
  const ProbeCandidates& c = default_probe_candidates();
  // The sizes are asserted, not just expected, because the fixed indexes below would read past the
  // end of a shorter list.
  ASSERT_EQ(c.directories.size(), 16u);
  ASSERT_EQ(c.file_names.size(), 10u);
  EXPECT_EQ(c.directories.front(), "/var/ssl");
  EXPECT_EQ(c.directories[9], "/etc/pki/ca-trust/extracted/pem");
  EXPECT_TRUE(c.directories[14].starts_with("/data/data/"));
  EXPECT_EQ(c.directories.back(), "/boot/system/data/ssl");
  EXPECT_EQ(c.file_names.front(), "cert.pem");
  EXPECT_EQ(c.file_names[5], "certs/ca-certificates.crt");
  EXPECT_EQ(c.file_names.back(), "tls-ca-bundle.pem");
  EXPECT_EQ(c.certs_directory, "certs");
}

std::optional<std::string> env(const char* name) { return environment_value(name); }

// The environment-writing step, over a fake root.
class TlsTrustStoreProbeEnvTest : public ::testing::Test {
 protected:
  // The variables belong to the whole process and may be inherited from the shell that started the
  // tests, so each case begins with both unset.
  void SetUp() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  // Runs before root_ is destroyed, so no variable is left naming a path in a deleted tree.
  void TearDown() override { SetUp(); }
  // GoogleTest builds a new fixture object for each test, which gives each one its own empty root.
  FakeRoot root_;
};

TEST_F(TlsTrustStoreProbeEnvTest, NothingFoundLeavesVariablesAsTheyWere) {
  ::setenv("SSL_CERT_FILE", "/nowhere/at/all.pem", 1);
  // The variable names a missing file and the root is empty, so there is no replacement to offer.
  // The old value must survive rather than be cleared, and the unset variable must not appear as
  // an empty one.
  apply_trust_store_probe(root_.path(), default_probe_candidates());
  EXPECT_EQ(env("SSL_CERT_FILE"), "/nowhere/at/all.pem");
  EXPECT_EQ(env("SSL_CERT_DIR"), std::nullopt);
}

TEST_F(TlsTrustStoreProbeEnvTest, FoundLocationsArePublished) {
  root_.make("/etc/pki/tls/cert.pem");
  root_.make("/etc/ssl/certs/");
  ::setenv("SSL_CERT_FILE", root_.at("/missing.pem").c_str(), 1);
  // The missing file is replaced and the unset directory is filled in, each from a different
  // candidate directory. The returned result and the environment must agree, and the published
  // paths keep the root prefix.
  ProbeResult got = apply_trust_store_probe(root_.path(), default_probe_candidates());
  EXPECT_EQ(got.cert_file, root_.at("/etc/pki/tls/cert.pem"));
  EXPECT_EQ(env("SSL_CERT_FILE"), root_.at("/etc/pki/tls/cert.pem"));
  EXPECT_EQ(env("SSL_CERT_DIR"), root_.at("/etc/ssl/certs"));
}

TEST_F(TlsTrustStoreProbeEnvTest, ExistingValueKept) {
  root_.make("/mine.pem");
  root_.make("/var/ssl/cert.pem");
  ::setenv("SSL_CERT_FILE", root_.at("/mine.pem").c_str(), 1);
  // "/var/ssl/cert.pem" sits in the first candidate directory and would win a search, so this
  // shows that an existing file named by the variable takes precedence over it.
  apply_trust_store_probe(root_.path(), default_probe_candidates());
  EXPECT_EQ(env("SSL_CERT_FILE"), root_.at("/mine.pem"));
  EXPECT_EQ(env("SSL_CERT_DIR"), std::nullopt);
}

}  // namespace
}  // namespace sq::tls
