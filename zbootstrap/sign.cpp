/*
 * Checks RSA PKCS#1 v1.5 SHA-1 signatures against one process-wide key. InitVerifyKey runs LoadKey
 * once: KeyText picks the PEM (the file named by the environment variable, else the built-in key),
 * LoadKey decodes the PEM block, parses the DER public key, requires RSA and only then sets g_key.
 * RsaVerySignWithSha1Hex calls InitVerifyKey itself, decodes the hex signature with its own error
 * messages and lets OpenSSL verify. OpenSSL's error queue is cleared after each use so that old
 * entries never show up in a later reason.
 */
#include "zbootstrap/sign.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "textfmt/textfmt.h"

namespace zbootstrap {
namespace {

// Public half of the publisher's signing key pair; the private half is kept
// by the publisher only.
constexpr char kBuiltinPublisherKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA04+mSJ6VWw6EkK+P99wo\n"
    "JMByD04JZyot0J+SvrxRkdSdq3be+RBCaDtx2O2zhnAm2xnsmw9fyiw3Cmncc7Nd\n"
    "s0olUMkyMiXCDQGM7RrTvfycVoviEpNyBOASAVLJaazDL/6zgc8o1NdxADbFwNkm\n"
    "64wXB4criyJWzQC23melMeHIg27AikJsTr4IzAAqphowcLbRz/VqxXQR87FyEQTx\n"
    "uHEL/OS8hkJ45juqVx+RwTbaiuU8JcVwZ89D04rd6KX2B64diAyg2WtoR0gnXjXp\n"
    "36OtX1g787BQYwDdusx3xJLB0tG8JHRymmfTaEM2oZM6YmfLOUuCva2AFpaEnzlS\n"
    "7QIDAQAB\n"
    "-----END PUBLIC KEY-----";

// call_once makes concurrent first callers wait until LoadKey ends; a key that fails ends the
// process inside LoadKey, so it is never retried.
std::once_flag g_key_once;
EVP_PKEY* g_key = nullptr;  // lives as long as the process

std::string OpenSSLReason() {
  // peek reads the newest queued error without taking it off; the queue is cleared afterwards so
  // the next reason starts from an empty queue.
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

std::string KeyText() {
  const char* path = std::getenv(kPublisherKeyEnv);
  // An unset or empty variable both select the built-in key.
  if (path == nullptr || *path == '\0') return kBuiltinPublisherKey;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    int err = errno;
    textfmt::Fatal(absl::StrFormat("cannot read the publisher key %s=%s: %s", kPublisherKeyEnv,
                                   path, textfmt::PathError("open", path, err).message()));
  }
  return text.str();
}

void LoadKey() {
  const std::string pem = KeyText();
  // The BIO reads straight from pem's buffer, which lives until the end of this function, after
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // PEM_read_bio accepts the first block whatever its label; name and header are freed unused, and
  // only the decoded body in der is kept.
  int ok = bio != nullptr && PEM_read_bio(bio, &name, &header, &der, &der_len) == 1;
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!ok) {
    ERR_clear_error();
    textfmt::Fatal("failed to parse PEM block containing the public key");
  }
  const unsigned char* p = der;
  // d2i_PUBKEY moves p past the bytes it parsed, so p short of der + der_len means bytes follow
  // the key.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, der_len);
  // Trailing bytes after the structure make the DER invalid, as a strict
  // parser would say.
  bool trailing = key != nullptr && p != der + der_len;
  // trailing was worked out before der is freed, because the comparison needs der's address.
  OPENSSL_free(der);
  if (key == nullptr) {
    textfmt::Fatal("failed to parse DER encoded public key: " + OpenSSLReason());
  }
  if (trailing) {
    EVP_PKEY_free(key);
    textfmt::Fatal("failed to parse DER encoded public key: trailing data after public key");
  }
  // A well-formed key of another type, such as EC, passes the DER parse and is refused here.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    textfmt::Fatal("unknown type of public key");
  }
  // g_key is set only after every check, so it is never left holding a key that failed.
  g_key = key;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point with its character when printable: U+0067 'g'.
std::string InvalidByteError(unsigned char c) {
  std::string text = absl::StrFormat("encoding/hex: invalid byte: U+%04X", c);
  // Printable means ASCII 0x20 to 0x7e, or Latin-1 from 0xa1 except the soft hyphen 0xad; only
  // those get the quoted character.
  bool printable = (c >= 0x20 && c <= 0x7e) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // Latin-1 code point, written as UTF-8
      // Two-byte UTF-8 of a Latin-1 byte: 0xc3 gives 0xc0|3 = 0xc3 and 0x80|0x03 = 0x83.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return text;
}

absl::StatusOr<std::vector<unsigned char>> DecodeHex(std::string_view src) {
  std::vector<unsigned char> out;
  out.reserve(src.size() / 2);
  // j starts at 1 so each step reads the pair (j-1, j); after the loop, src[j-1] is the leftover
  // character of an odd-length input. For "00x", the pair "00" decodes, j becomes 3, and src[2] =
  // 'x' is checked.
  size_t j = 1;
  for (; j < src.size(); j += 2) {
    int a = HexValue(src[j - 1]);
    int b = HexValue(src[j]);
    // The first character of a pair is checked before the second, so both "g0" and "0g" report the
    // 'g'.
    if (a < 0) return absl::UnknownError(InvalidByteError(src[j - 1]));
    if (b < 0) return absl::UnknownError(InvalidByteError(src[j]));
    out.push_back(static_cast<unsigned char>(a << 4 | b));
  }
  // This check comes after the loop, so a bad pair earlier in the input is reported first; "abc"
  // decodes "ab" and, with 'c' valid, ends as odd length.
  if (src.size() % 2 == 1) {
    // A bad character before the missing digit is the earlier fault.
    if (HexValue(src[j - 1]) < 0) return absl::UnknownError(InvalidByteError(src[j - 1]));
    return absl::UnknownError("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace

void InitVerifyKey() { std::call_once(g_key_once, LoadKey); }

absl::Status RsaVerySignWithSha1Hex(std::string_view data, std::string_view sign_hex) {
  InitVerifyKey();
  absl::StatusOr<std::vector<unsigned char>> sig = DecodeHex(sign_hex);
  if (!sig.ok()) return sig.status();

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it; a signature of the wrong length or not matching
  // data's SHA-1 digest fails EVP_DigestVerify.
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, &pctx, EVP_sha1(), nullptr, g_key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // All verification failures collapse to one message, so the queue is cleared rather than read.
  ERR_clear_error();
  if (!ok) return absl::UnknownError("crypto/rsa: verification error");
  return absl::OkStatus();
}

}  // namespace zbootstrap
