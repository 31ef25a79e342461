// The recovery message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/placeholders.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

const std::string kBody =
    "! We noticed you left items in your cart. Complete your order now and get an instant 10% "
    "prepaid discount: https://";
const std::string kLinkEnd = "/recover?discount=TNFLABNKQ39";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(RecoveryMessageTest, GreetsByNameAndLinksToTheCheckout) {
  EXPECT_EQ(build_recovery_message("Tester", "chk_1"),
            "Hi Tester" + kBody + std::string(placeholders::kCheckoutHost) + "/checkouts/chk_1" +
                kLinkEnd);
}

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

}  // namespace
}  // namespace vantorell
