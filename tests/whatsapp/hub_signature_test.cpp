// The WhatsApp webhook's proofs: the delivery signature against an HMAC computed here with
// OpenSSL directly, and Meta's subscription check.
#include "whatsapp/hub_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorell {
namespace {

// A test key only.
const std::string kSecret = "app-secret-test-9c1e";

// For SHA-256 the digest is 32 bytes, which makes 64 lower-case digits. The "sha256=" prefix is
// left to the callers, because some rows test the digits without it or with another one.
std::string hex_hmac(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0x5b becomes "5" and then "b". The digest is
    // unsigned, so both indexes stay within 0 to 15.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

TEST(HubSignature, IsTheHexHmacOfTheRawBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hub_signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty body, a short JSON text and 5000 bytes of 0xff. The last is not valid text, so the
  // body has to be hashed as raw bytes.
  for (const std::string& body :
       {std::string(), std::string("{\"object\":\"x\"}"), std::string(5000, '\xff')}) {
    EXPECT_EQ(hub_signature(kSecret, body), "sha256=" + hex_hmac(kSecret, body));
  }
}

TEST(HubSignature, OnlyTheSignatureOfTheBodyWithTheSecretMatches) {
  const std::string body = R"({"object":"whatsapp_business_account","entry":[]})";
  const std::string good = "sha256=" + hex_hmac(kSecret, body);
  std::string changed = good;
  // The result is always a different digit and still a valid one: a 0 becomes 1 and anything else
  // becomes 0.
  changed.back() = changed.back() == '0' ? '1' : '0';
  std::string upper = good;
  // Starts after the 7 characters of "sha256=", so only the digits change case. The prefix in
  // capitals has a row of its own and must not match.
  for (std::size_t i = 7; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Row {
    std::string what;
    std::string secret;
    std::string body;
    std::string header;
    bool matches;
  };
  // "sha1=00" is as long as "sha256=", so that header has the right length and the right digits in
  // the right place, and only the prefix text is wrong. The rows cut short and with one digit more
  // have 63 and 65 digits.
  const std::vector<Row> rows = {
      {"right", kSecret, body, good, true},
      {"hex digits in capitals", kSecret, body, upper, true},
      {"one digit changed", kSecret, body, changed, false},
      {"another body", kSecret, body + " ", good, false},
      {"another secret", "guess", body, good, false},
      {"missing", kSecret, body, "", false},
      {"the digits alone", kSecret, body, hex_hmac(kSecret, body), false},
      {"the prefix in capitals", kSecret, body, "SHA256=" + hex_hmac(kSecret, body), false},
      {"another prefix", kSecret, body, "sha1=00" + hex_hmac(kSecret, body), false},
      {"cut short", kSecret, body, good.substr(0, good.size() - 1), false},
      {"one digit more", kSecret, body, good + "0", false},
      // HMAC with an empty key is a signature anyone can make.
      {"no secret set", "", body, "sha256=" + hex_hmac("", body), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hub_signature_matches(row.secret, row.body, row.header), row.matches) << row.what;
  }
}

TEST(HubVerification, EchoesTheChallengeOnlyForOurTokenAndASubscription) {
  const std::string token = "my verify token";
  struct Row {
    std::string what;
    // The three views do not own their text. They point to literals or to the two strings declared
    // before the rows, which must outlive them.
    std::optional<std::string_view> mode;
    std::optional<std::string_view> verify_token;
    std::optional<std::string_view> challenge;
    std::string expected_token;
    std::optional<std::string> answer;
  };
  // One challenge at the limit, which is echoed, and one a byte over it, which is not.
  const std::string longest(kMaxHubChallengeBytes, '7');
  const std::string too_long(kMaxHubChallengeBytes + 1, '7');
  // The token arrives still encoded: "my+verify+token" and "my%20verify%20token" both stand for
  // the expected text with spaces. In the row with the malformed escape, the expected token is the
  // same raw "my%2", so comparing undecoded text would accept it. In the last row both tokens are
  // empty and equal, and the answer is still none.
  const std::vector<Row> rows = {
      {"right token", "subscribe", "my+verify+token", "1158201444", token, "1158201444"},
      {"escaped spaces", "subscribe", "my%20verify%20token", "CHALLENGE_ACCEPTED", token,
       "CHALLENGE_ACCEPTED"},
      {"wrong token", "subscribe", "my+verify+tokens", "1", token, std::nullopt},
      {"a prefix of the token", "subscribe", "my", "1", token, std::nullopt},
      {"wrong mode", "unsubscribe", "my+verify+token", "1", token, std::nullopt},
      {"no mode", std::nullopt, "my+verify+token", "1", token, std::nullopt},
      {"no token sent", "subscribe", std::nullopt, "1", token, std::nullopt},
      {"no challenge", "subscribe", "my+verify+token", std::nullopt, token, std::nullopt},
      {"an empty challenge", "subscribe", "my+verify+token", "", token, std::nullopt},
      {"markup for a challenge", "subscribe", "my+verify+token", "%3Cscript%3E", token,
       std::nullopt},
      {"the longest challenge", "subscribe", "my+verify+token", longest, token, longest},
      {"a longer challenge", "subscribe", "my+verify+token", too_long, token, std::nullopt},
      {"a malformed escape", "subscribe", "my%2", "1", "my%2", std::nullopt},
      {"no token set", "subscribe", "", "1", "", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hub_challenge_answer(
                  {.mode = row.mode, .verify_token = row.verify_token, .challenge = row.challenge},
                  row.expected_token),
              row.answer)
        << row.what;
  }
}

}  // namespace
}  // namespace vantorell
