/*
 * Tests the signature check with a test key pair from TEST_KEYS_DIR, signing with the openssl
 * command-line tool. The environment variable is set during static initialisation, so the first
 * InitVerifyKey in any process loads the test key. Cases that choose a different key, or expect
 * the process to end, run as death tests in a freshly started process each, because the key is
 * loaded only once per process. Every failure is compared by its status code and exact message.
 */
#include "zbootstrap/sign.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace zbootstrap {
namespace {

const std::string kKeys = TEST_KEYS_DIR;
const std::string kTestPub = kKeys + "/test-publisher.pub.pem";
const std::string kTestPriv = kKeys + "/test-publisher.pem";

// Every test in this file verifies against the test key unless it says
// otherwise; the key is read once per process.
[[maybe_unused]] const bool kEnvSet = (setenv(kPublisherKeyEnv, kTestPub.c_str(), 1), true);

std::string Shell(const std::string& cmd) {
  std::string out;
  // popen runs the command through the shell; a failed start or a failed command both give
  // whatever output was read, possibly empty.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Signs `data` with the test private key through the openssl tool, so the
// signing side is independent of the code under test.
std::string SignHex(const std::string& data) {
  // mkstemp fills in the X's in place; the data goes to a file because openssl dgst signs a file.
  char path[] = "/tmp/signdataXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string hex = Shell("openssl dgst -sha1 -sign " + kTestPriv + " " + path +
                          " | od -An -v -tx1 | tr -d ' \\n'");
  unlink(path);
  // 512 hex digits are 256 bytes, the signature size of a 2048-bit key.
  EXPECT_EQ(hex.size(), 512u) << hex;
  return hex;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// 32 hex digits, the form of an MD5 hash in text.
const std::string kHash = "0123456789abcdef0123456789abcdef";

TEST(RsaVerySignWithSha1Hex, AcceptsSignatureInEitherLetterCase) {
  InitVerifyKey();
  std::string sig = SignHex(kHash);
  EXPECT_TRUE(RsaVerySignWithSha1Hex(kHash, sig).ok());
  EXPECT_TRUE(RsaVerySignWithSha1Hex(kHash, Upper(sig)).ok());
}

TEST(RsaVerySignWithSha1Hex, RefusesWhatTheSignatureDoesNotCover) {
  std::string sig = SignHex(kHash);
  std::string flipped = sig;
  // Changes the digit at index 100, inside the signature, while keeping its length.
  flipped[100] = flipped[100] == '0' ? '1' : '0';
  struct Case {
    std::string name, data, sig;
  } cases[] = {
      {"other data", "0123456789abcdef0123456789abcdee", sig},
      {"data in other case", Upper(kHash), sig},
      {"one bit of signature changed", kHash, flipped},
      {"signature cut short", kHash, sig.substr(0, 510)},
      {"signature too long", kHash, sig + "00"},
      {"empty signature", kHash, ""},
  };
  for (const Case& c : cases) {
    absl::Status s = RsaVerySignWithSha1Hex(c.data, c.sig);
    EXPECT_EQ(s.code(), absl::StatusCode::kUnknown) << c.name;
    EXPECT_EQ(s.message(), "crypto/rsa: verification error") << c.name;
  }
}

// Hex errors are reported before any verification, so kHash's own signature does not matter here.
TEST(RsaVerySignWithSha1Hex, HexDecodingErrors) {
  struct Case {
    std::string sig, message;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00zz", "encoding/hex: invalid byte: U+007A 'z'"},
      // a bad character before the missing digit is reported first
      {"00x", "encoding/hex: invalid byte: U+0078 'x'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("0\n", 2), "encoding/hex: invalid byte: U+000A"},
      {std::string("\0" "0", 2), "encoding/hex: invalid byte: U+0000"},
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"0\xad", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const Case& c : cases) {
    absl::Status s = RsaVerySignWithSha1Hex(kHash, c.sig);
    EXPECT_EQ(s.code(), absl::StatusCode::kUnknown) << c.sig;
    EXPECT_EQ(s.message(), c.message) << c.sig;
  }
}

// The key is parsed once per process, so the cases that choose a key run in
// a fresh process each.
class SignDeathTest : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the test binary anew for each death test, so the child runs
  // static initialisation again and begins with no key loaded.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // path_ keeps the file's name so TearDown removes it even when the test stops early.
  std::string WriteKeyFile(const std::string& text) {
    path_ = "/tmp/signkeyXXXXXX";
    int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) unlink(path_.c_str());
  }
  std::string path_;
};

// Maps the result to an exit status the death test can check: 0 for OK, 1 for a failed
// verification, 3 for any other error.
int VerifyExitCode(const std::string& data, const std::string& sig) {
  absl::Status s = RsaVerySignWithSha1Hex(data, sig);
  if (s.ok()) return 0;
  if (s.message() == "crypto/rsa: verification error") return 1;
  return 3;
}

// A signature made with the test key must fail under the built-in key, so exit status 1 shows that
// the built-in key was used.
TEST_F(SignDeathTest, BuiltInKeyIsUsedWithoutTheVariable) {
  std::string sig = SignHex(kHash);
  EXPECT_EXIT(
      {
        unsetenv(kPublisherKeyEnv);
        InitVerifyKey();
        _exit(VerifyExitCode(kHash, sig));
      },
      ::testing::ExitedWithCode(1), "");
  // An empty value counts as unset.
  EXPECT_EXIT(
      {
        setenv(kPublisherKeyEnv, "", 1);
        _exit(VerifyExitCode(kHash, sig));
      },
      ::testing::ExitedWithCode(1), "");
}

// Exit status 0 shows the test key is in use and that unsetting the variable after the first load
// changes nothing.
TEST_F(SignDeathTest, VariableReplacesTheKey) {
  std::string sig = SignHex(kHash);
  EXPECT_EXIT(
      {
        setenv(kPublisherKeyEnv, kTestPub.c_str(), 1);
        InitVerifyKey();
        // Changing the variable later has no effect: the key was read once.
        unsetenv(kPublisherKeyEnv);
        InitVerifyKey();
        _exit(VerifyExitCode(kHash, sig));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignDeathTest, FatalWhenTheKeyDoesNotParse) {
  // The EC key is made at run time; its public PEM parses as DER but is not RSA.
  std::string priv_ec = Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  ASSERT_NE(priv_ec.find("PRIVATE KEY"), std::string::npos);
  std::string ec_pub;
  {
    std::string p = WriteKeyFile(priv_ec);
    ec_pub = Shell("openssl pkey -pubout -in " + p + " 2>/dev/null");
    ASSERT_NE(ec_pub.find("BEGIN PUBLIC KEY"), std::string::npos);
    // The file is removed here; path_ still names it, so TearDown's unlink just finds nothing.
    unlink(p.c_str());
  }
  struct Case {
    std::string name, pem, message;
  } cases[] = {
      {"no PEM block", "not a key at all\n", "^failed to parse PEM block containing the public key\n$"},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
       "^failed to parse PEM block containing the public key\n$"},
      {"PEM of garbage DER",
       "-----BEGIN PUBLIC KEY-----\nAAECAwQFBgcICQ==\n-----END PUBLIC KEY-----\n",
       "^failed to parse DER encoded public key: .+\n$"},
      {"EC key", ec_pub, "^unknown type of public key\n$"},
  };
  for (const Case& c : cases) {
    std::string path = WriteKeyFile(c.pem);
    // Each case loads its key in a child; exit status 2 and the anchored regex are matched against
    // what the child wrote to stderr.
    EXPECT_EXIT(
        {
          setenv(kPublisherKeyEnv, path.c_str(), 1);
          InitVerifyKey();
          _exit(0);
        },
        ::testing::ExitedWithCode(2), c.message)
        << c.name;
    unlink(path.c_str());
    // The file is gone already, so path_ is cleared and TearDown does not remove it again.
    path_.clear();
  }
}

// Opening a missing file fails with ENOENT, whose text appears at the end of the fatal message.
TEST_F(SignDeathTest, FatalWhenTheKeyFileCannotBeRead) {
  EXPECT_EXIT(
      {
        setenv(kPublisherKeyEnv, "/nonexistent/publisher.pem", 1);
        InitVerifyKey();
        _exit(0);
      },
      ::testing::ExitedWithCode(2),
      "^cannot read the publisher key QORV_ZINTARO_PUBLISHER_KEY=/nonexistent/publisher.pem: "
      "open /nonexistent/publisher.pem: no such file or directory\n$");
}

}  // namespace
}  // namespace zbootstrap
