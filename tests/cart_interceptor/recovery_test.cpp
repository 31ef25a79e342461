// The recovery message.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/placeholders.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

// Starts with the exclamation mark that follows the name and stops after the scheme, so the host
// can be appended directly.
const std::string kBody =
    "! We noticed you left items in your cart. Complete your order now and get an instant 10% "
    "prepaid discount: https://";
const std::string kLinkEnd = "/recover?discount=TNFLABNKQ39";

// compare limits the count to the text's length, so a text shorter than the prefix gives false,
// not an exception.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(RecoveryMessageTest, GreetsByNameAndLinksToTheCheckout) {
  EXPECT_EQ(build_recovery_message("Tester", "chk_1"),
            "Hi Tester" + kBody + std::string(placeholders::kCheckoutHost) + "/checkouts/chk_1" +
                kLinkEnd);
}

// Quotes, slashes, angle brackets and query signs pass through without encoding, and spaces at the
// ends of a name are kept. An empty name leaves "Hi !" here, unlike checkout_recovery_message,
// which greets with "there".
TEST(RecoveryMessageTest, NameAndIdAreInsertedVerbatim) {
  struct Row {
    std::string name;
    std::string id;
  };
  const std::vector<Row> rows = {
      {"", "chk_1"},
      {"  Tester  ", "chk 2/with/slashes"},
      {"Anaïs \"Q\" <b>", "a?b=c&d"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name='" + row.name + "' id='" + row.id + "'");
    const std::string message = build_recovery_message(row.name, row.id);
    EXPECT_EQ(message, "Hi " + row.name + kBody + std::string(placeholders::kCheckoutHost) +
                           "/checkouts/" + row.id + kLinkEnd);
  }
  EXPECT_TRUE(starts_with(build_recovery_message("", "chk_1"), "Hi ! We noticed"));
}

// A name or id from a store must not add lines (or hidden controls) to a customer's message.
TEST(RecoveryMessageTest, ControlCharactersAreRemovedFromInsertedText) {
  struct Row {
    std::string sent;
    std::string kept;
  };
  // Controls are dropped without a space in their place, so the words on both sides join. U+0085
  // and U+009F take two bytes each in UTF-8 and must go whole, or a stray byte would be left in
  // the text. The split literals keep a following letter out of the hex escape.
  const std::vector<Row> rows = {
      {"Asha\nCall +91 99999 now", "AshaCall +91 99999 now"},
      {"A\r\ns\th\x01"
       "a\x7f",
       "Asha"},
      {"Ana\xc2\x85\xc2\x9fïs", "Anaïs"},  // U+0085, U+009F
      {"\xc2\xa0"
       "Asha",
       "\xc2\xa0"
       "Asha"},  // U+00A0 is not a control
      {"₹ Asha", "₹ Asha"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sent);
    EXPECT_EQ(without_control_characters(row.sent), row.kept);
    EXPECT_EQ(build_recovery_message(row.sent, "c\n1"),
              "Hi " + row.kept + kBody + std::string(placeholders::kCheckoutHost) +
                  "/checkouts/c1" + kLinkEnd);
    EXPECT_EQ(checkout_recovery_message(row.sent, "", false),
              "Hi " + row.kept +
                  "! We noticed you left items in your cart. Complete your order on our store "
                  "any time.");
  }
  // Controls go before the name is tested for being empty, so a name of nothing else gets the
  // fallback greeting.
  EXPECT_EQ(checkout_recovery_message("\n\t", "", false).substr(0, 9), "Hi there!");
}

// Spaces, dots, hyphens and brackets are skipped, but a letter, a second plus or a plus after
// digits refuses the whole text. Without a plus, ten digits need a first digit that fits an Indian
// mobile; a leading 0, 91 or 0091 leads to the same twelve digits, so 09876543210 gives
// 919876543210.
TEST(WhatsAppDigits, IndianMobilesTakeTheirCountryCodeAndOthersKeepTheirDigits) {
  struct Row {
    std::string phone;
    std::optional<std::string> digits;
  };
  // After +91 the total must be twelve digits: eleven and thirteen are refused. For other numbers
  // with a plus, seven and sixteen digits are refused.
  const std::vector<Row> rows = {
      // An Indian mobile in every form a shopper types it.
      {"9876543210", "919876543210"},
      {"09876543210", "919876543210"},
      {"919876543210", "919876543210"},
      {"+919876543210", "919876543210"},
      {"+91 98765 43210", "919876543210"},
      {"+91-98765-43210", "919876543210"},
      {"(+91) 98765.43210", "919876543210"},
      {"0091 98765 43210", "919876543210"},
      {"6000000000", "916000000000"},
      // Ten digits that are no mobile (a landline's area code first) need the "+".
      {"2212345678", std::nullopt},
      {"+91 22 1234 5678", "912212345678"},
      // Written with "+": another country keeps its digits.
      {"+44 20 7946 0958", "442079460958"},
      {"+1 (415) 555-2671", "14155552671"},
      {"+971501234567", "971501234567"},
      // Cut short, too long, or not a phone.
      {"98765 4321", std::nullopt},
      {"+91 98765 4321", std::nullopt},
      {"+91 98765 432100", std::nullopt},
      {"+1234567", std::nullopt},
      {"+1234567890123456", std::nullopt},
      {"98765abcde", std::nullopt},
      {"call 9876543210", std::nullopt},
      {"9876543210 ext 2", std::nullopt},
      {"++919876543210", std::nullopt},
      {"91+9876543210", std::nullopt},
      {"\u0669\u0668\u0667\u0666\u0665\u0664\u0663\u0662\u0661\u0660",
       std::nullopt},  // Arabic-Indic digits
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("'" + row.phone + "'");
    EXPECT_EQ(whatsapp_digits(row.phone), row.digits);
  }
}

// The code goes in before the #, since a browser does not send what follows it. The joining sign
// is ? without a query, & after a non-empty one, and nothing where the part before the fragment
// already ends in ? or &.
TEST(RecoveryLink, TheDiscountJoinsTheQueryBeforeAnyFragment) {
  struct Row {
    std::string url;
    std::string code;
    std::string link;
  };
  const std::string recover = "https://shop.example/checkouts/c1/recover";
  // Scheme matching ignores case. An empty host, a host part starting with @, or white space in
  // the URL gives an empty link, even when there is no code to add. With an accepted URL, an empty
  // code returns it unchanged.
  const std::vector<Row> rows = {
      {recover, "DIWALI10", recover + "?discount=DIWALI10"},
      {recover + "?key=abc", "DIWALI10", recover + "?key=abc&discount=DIWALI10"},
      {recover + "?", "DIWALI10", recover + "?discount=DIWALI10"},
      {recover + "?key=abc&", "DIWALI10", recover + "?key=abc&discount=DIWALI10"},
      {recover + "#top", "DIWALI10", recover + "?discount=DIWALI10#top"},
      {recover + "?key=abc#top", "DIWALI10", recover + "?key=abc&discount=DIWALI10#top"},
      // A code is text of the merchant's: encoded, it cannot add parameters or a fragment.
      {recover, "SAVE 10&x=1#y", recover + "?discount=SAVE%2010%26x%3D1%23y"},
      {recover, "", recover},
      {"", "DIWALI10", ""},
      {"HTTPS://Shop.example/c1", "", "HTTPS://Shop.example/c1"},
      // Only an https link is sent in the shop's name: anything else links nothing.
      {"javascript:alert(1)", "DIWALI10", ""},
      {"javascript:alert(1)", "", ""},
      {"data:text/html,<script>x</script>", "", ""},
      {"http://shop.example/checkouts/c1/recover", "DIWALI10", ""},
      {"https://", "", ""},
      {"https:///path", "", ""},
      {"https://@evil", "", ""},
      {"//shop.example/c1", "", ""},
      {" https://shop.example/c1", "", ""},
      {"https://shop.example/c1\nCall us", "", ""},
      {"https://shop.example/c 1", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url + " + '" + row.code + "'");
    EXPECT_EQ(recovery_link(row.url, row.code), row.link);
  }
}

// The flag is passed separately from the link, so a caller must keep the two in agreement. An
// empty link leaves a sentence that sends the shopper to the store. In the WhatsApp link a space
// becomes %20, not a plus, and the rupee sign becomes its three bytes, %E2%82%B9.
TEST(RecoveryMessage, PromisesADiscountOnlyWithACodeAndLinksWhatsAppByItsBytes) {
  const std::string link = "https://shop.example/checkouts/c1/recover";
  struct Row {
    std::string name;
    std::string link;
    bool with_discount;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"Asha", link + "?discount=D10", true,
       "Hi Asha! We noticed you left items in your cart. Complete your order now and get your "
       "prepaid discount: " +
           link + "?discount=D10"},
      {"Asha", link, false,
       "Hi Asha! We noticed you left items in your cart. Complete your order here: " + link},
      {"", link, false,
       "Hi there! We noticed you left items in your cart. Complete your order here: " + link},
      {"Asha", "", false,
       "Hi Asha! We noticed you left items in your cart. Complete your order on our store any "
       "time."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(checkout_recovery_message(row.name, row.link, row.with_discount), row.message);
  }
  // UTF-8 is encoded byte by byte; unreserved characters stay.
  EXPECT_EQ(
      whatsapp_link("919876543210", "Hi Anaïs! ₹ 5 & a-b_c.d~e?"),
      "https://wa.me/919876543210?text=Hi%20Ana%C3%AFs%21%20%E2%82%B9%205%20%26%20a-b_c.d~e%3F");
}

}  // namespace
}  // namespace vantorell
