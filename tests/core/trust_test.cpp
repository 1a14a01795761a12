#include "core/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A test CA made with the openssl command: a root, an intermediate, leaves
// valid now, expired, not yet valid and signed with SHA-1, a self-signed
// certificate, a leaf signed by an impostor root of the same name, and the
// root marked rejected.
constexpr const char* kMakeCa = R"(set -e
cat > ca.cnf <<'EOF'
[ca]
default_ca = d
[d]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = keyCertSign,cRLSign
[leaf_ext]
basicConstraints = CA:false
EOF
: > index.txt
echo 01 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
root() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days 3650 \
    -addext basicConstraints=critical,CA:true -addext keyUsage=keyCertSign,cRLSign
}
sign() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
    -extensions "$3" -startdate "$4" -enddate "$5" ${6:+-md "$6"} -notext 2>/dev/null
}
root root "Test Root"
root impostor "Test Root"
root selfsigned "Self Signed"
sign inter root ca_ext 20200101000000Z 20400101000000Z
sign good root leaf_ext 20200101000000Z 20400101000000Z
sign expired root leaf_ext 20000101000000Z 20010101000000Z
sign notyet root leaf_ext 20900101000000Z 20910101000000Z
sign weak root leaf_ext 20200101000000Z 20400101000000Z sha1
sign viainter inter leaf_ext 20200101000000Z 20400101000000Z
sign wrongissuer impostor leaf_ext 20200101000000Z 20400101000000Z
openssl x509 -in root.pem -addreject anyExtendedKeyUsage -trustout -out rejected.pem
cat root.pem > store-root.pem
cat inter.pem > store-inter.pem
mkdir -p nodir
for c in root inter good expired notyet weak viainter wrongissuer selfsigned; do
  openssl x509 -in "$c.pem" -outform DER -out "$c.der"
done
)";

class TrustTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::path(testing::TempDir()) / ("trust-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "make.sh") << kMakeCa;
    const std::string command = "cd '" + dir_.string() + "' && sh make.sh >make.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "making the test CA failed; see " << (dir_ / "make.log");
    // Only the test's own store: no system certificates from the default folder.
    setenv("SSL_CERT_DIR", (dir_ / "nodir").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    fs::remove_all(dir_);
  }

  static std::vector<uint8_t> Der(const std::string& name) {
    std::ifstream in(dir_ / (name + ".der"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void UseStore(const std::string& file) { setenv("SSL_CERT_FILE", (dir_ / file).c_str(), 1); }
  static bool Trusted(const std::string& name, bool* distrusted) {
    const std::vector<uint8_t> der = Der(name);
    return Platform_AuthenticateCertificate(der.data(), der.size(), false, distrusted);
  }
  // What the openssl command decides for the same certificate and store.
  static bool OpensslVerifies(const std::string& store, const std::string& name) {
    const std::string command = "cd '" + dir_.string() + "' && openssl verify -no_check_time -auth_level 2 -CAfile " +
                                store + " -no-CApath " + name + ".pem >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  static fs::path dir_;
};
fs::path TrustTest::dir_;

TEST_F(TrustTest, AgreesWithOpensslVerifyOnTheTestChains) {
  struct Case {
    const char* store;
    const char* leaf;
    bool trusted;
  };
  const Case cases[] = {
      {"store-root.pem", "good", true},
      {"store-root.pem", "expired", true},
      {"store-root.pem", "notyet", true},
      {"store-root.pem", "weak", false},         // a SHA-1 signature
      {"store-root.pem", "root", true},          // a root handed in as the leaf
      {"store-root.pem", "inter", true},         // a CA as the leaf
      {"store-root.pem", "selfsigned", false},
      {"store-root.pem", "wrongissuer", false},  // same issuer name, another key
      {"store-root.pem", "viainter", false},     // issuer missing, nothing fetched
      {"store-inter.pem", "viainter", false},    // only a root of the store anchors
      {"store-inter.pem", "good", false},
  };
  for (const Case& c : cases) {
    UseStore(c.store);
    bool distrusted = true;
    EXPECT_EQ(Trusted(c.leaf, &distrusted), c.trusted) << c.leaf << " with " << c.store;
    EXPECT_FALSE(distrusted) << c.leaf;
    EXPECT_EQ(OpensslVerifies(c.store, c.leaf), c.trusted) << "openssl verify: " << c.leaf << " with " << c.store;
  }
}

TEST_F(TrustTest, ARejectedAnchorSetsDistrusted) {
  UseStore("rejected.pem");
  bool distrusted = false;
  EXPECT_FALSE(Trusted("good", &distrusted));
  EXPECT_TRUE(distrusted);
  EXPECT_FALSE(OpensslVerifies("rejected.pem", "good"));
}

TEST_F(TrustTest, BadBytesAndAnEmptyStoreAreNotTrusted) {
  UseStore("store-root.pem");
  bool distrusted = true;
  std::vector<uint8_t> der = Der("good");
  ASSERT_FALSE(der.empty());
  // Cut short, with bytes after the certificate, and none at all.
  EXPECT_FALSE(Platform_AuthenticateCertificate(der.data(), der.size() - 1, true, &distrusted));
  EXPECT_FALSE(distrusted);
  std::vector<uint8_t> longer = der;
  longer.push_back(0);
  EXPECT_FALSE(Platform_AuthenticateCertificate(longer.data(), longer.size(), true, &distrusted));
  EXPECT_FALSE(Platform_AuthenticateCertificate(nullptr, 0, true, &distrusted));
  EXPECT_TRUE(Platform_AuthenticateCertificate(der.data(), der.size(), true, &distrusted));

  // A store that holds nothing trusts nothing (no fail-open on an empty chain).
  UseStore("nodir/missing.pem");
  EXPECT_FALSE(Trusted("good", &distrusted));
  EXPECT_FALSE(Trusted("root", &distrusted));
  EXPECT_FALSE(distrusted);
}

TEST_F(TrustTest, NullOutFlagAborts) {
  const std::vector<uint8_t> der = Der("good");
  EXPECT_DEATH(Platform_AuthenticateCertificate(der.data(), der.size(), false, nullptr), "Pointer is NULL");
}

}  // namespace
