// Runs the built program as a user would and compares what it prints byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "process_runner.h"

namespace vantorell {
namespace {

using testing::ProcessResult;
using testing::run_process;

// The default environment of `run`, so expected texts can be written without escape sequences
// unless a test passes another one.
const std::vector<std::string> kNoColour = {"NO_COLOR=1"};
const std::vector<std::string> kForceColour = {"CLICOLOR_FORCE=1"};

// Passing `env` replaces the default rather than adding to it: a test that forces colour does not
// also send NO_COLOR=1.
ProcessResult run(const std::vector<std::string>& args,
                  const std::vector<std::string>& env = kNoColour) {
  return run_process(VANTORELL_BINARY, args, env);
}

// `n` must not be negative: the cast would turn it into a huge size and the string constructor
// would throw.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

const std::string kRule = std::string(73, '=');

// The store's, the vault key's and object storage's variables, as the serving commands and
// mcp list them first.
const std::string kEnvironmentStart =
    "  VANTORELL_DATA" + std::string(40, ' ') + "The store file, when --data is not given\n" +
    "  VANTORELL_VAULT_KEY" + std::string(35, ' ') +
    "A passphrase: snapshots are encrypted with a key derived from it (never stored)\n" +
    "  AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION  The keys and region of an s3:// "
    "vault (never printed or stored)\n";

// Only the snapshot count varies; the other figures are those of a run without a store file. The
// padding puts each ONLINE in the same column: title 1 has 35 characters and 4 spaces, title 5 has
// 30 and 9, both 39.
std::string plain_status_report(int snaps) {
  return "\n" + kRule + "\n" +
         "🛍️ QUILLMERE VANTORELL SHOPIFY COMMERCE SUITE — OPS v1.0.0\n" + kRule + "\n" +
         "Search Latency:    <2.0 ms | Products: 3 | Carts Intercepted: 0 | COD Blocked: 0\n" +
         std::string(73, '-') + "\n" + "ACTIVE COMMERCE MODULES (5-IN-1 SUITE):\n" +
         "  [✔] 1. Instant 2ms Typo-Tolerant Search" + spaces(4) + "ONLINE   (<2.0ms)\n" +
         "  [✔] 2. Cart Recovery & COD RTO Guard" + spaces(7) + "ONLINE   (AI Scorer)\n" +
         "  [✔] 3. Zero-Cookie Profit Analytics" + spaces(8) + "ONLINE   (100% GDPR)\n" +
         "  [✔] 4. WebP / AVIF Image Booster" + spaces(11) + "ONLINE   (70% Cut)\n" +
         "  [✔] 5. Rewind Store Snapshot Vault" + spaces(9) + "ONLINE   (" + std::to_string(snaps) +
         " Snaps)\n" + kRule + "\n";
}

TEST(StatusReport, PlainTextWithoutArgumentsOrWithStatus) {
  // An empty argument list must behave as `status` does, so both go through the same three checks.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"status"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, plain_status_report(0));
    EXPECT_EQ(r.err, "");
  }
}

// Compares the start and the end of the coloured report and leaves the middle module lines to the
// plain test. The padding lies inside the bold part: 35 characters and 3 spaces make 38, and one
// space after the reset brings ONLINE to the same column 39 as in plain text.
TEST(StatusReport, ColouredWhenForced) {
  const ProcessResult r = run({"status"}, kForceColour);
  EXPECT_EQ(r.exit_status, 0);
  const std::string cyan_rule = "\x1b[36m" + kRule + "\x1b[0m";
  const std::string expected_head =
      "\n" + cyan_rule + "\n" +
      "\x1b[1;32m🛍️ QUILLMERE VANTORELL SHOPIFY COMMERCE SUITE — OPS\x1b[0m "
      "\x1b[33mv1.0.0\x1b[0m\n" +
      cyan_rule + "\n" +
      "Search Latency:    <2.0 ms | Products: \x1b[1;36m3\x1b[0m | Carts Intercepted: "
      "\x1b[1;33m0\x1b[0m | COD Blocked: \x1b[1;31m0\x1b[0m\n" +
      "\x1b[36m" + std::string(73, '-') + "\x1b[0m\n" +
      "ACTIVE COMMERCE MODULES (5-IN-1 SUITE):\n" +
      "  [✔] \x1b[1m1. Instant 2ms Typo-Tolerant Search   \x1b[0m \x1b[32mONLINE  \x1b[0m "
      "(<2.0ms)\n";
  // Taking a prefix with substr does not throw when the output is shorter than expected, so a
  // truncated report shows up as an ordinary mismatch with both texts printed.
  EXPECT_EQ(r.out.substr(0, expected_head.size()), expected_head);
  EXPECT_TRUE(
      r.out.ends_with("\x1b[1m5. Rewind Store Snapshot Vault        \x1b[0m \x1b[32mONLINE  "
                      "\x1b[0m (0 Snaps)\n" +
                      cyan_rule + "\n"));
}

// Pins which variable wins. CLICOLOR_FORCE=1 colours a pipe even beside NO_COLOR=1,
// CLICOLOR_FORCE=0 forces nothing, and CLICOLOR=1 alone does not colour output that isn't a
// terminal.
TEST(ColourSwitches, DecideOnceFromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  };
  // Standard output is a pipe here, never a terminal.
  const Case cases[] = {
      {{}, false},
      {{"CLICOLOR_FORCE=1"}, true},
      {{"CLICOLOR_FORCE=0"}, false},
      {{"CLICOLOR_FORCE=1", "NO_COLOR=1"}, true},
      {{"NO_COLOR="}, false},
      {{"CLICOLOR=1"}, false},
  };
  for (const Case& c : cases) {
    // The case's environment is passed even when it is empty, because leaving it out would bring
    // in NO_COLOR=1 from the default and the first case would test something else.
    const ProcessResult r = run({"search", "-q", "headphones"}, c.env);
    EXPECT_EQ(r.exit_status, 0);
    // One escape byte anywhere counts as coloured; which colours are used is left to the report
    // tests.
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured)
        << ::testing::PrintToString(c.env);
  }
}

// Compares the whole output, so an extra hit or line fails too. A word found as written scores
// 10.0 and two such words 20.0, as "headphones" and "Wireless HEADPHONES" show. One misspelt word
// is enough for a YES: "water bottel" scores 13.0 and is still marked as a typo match.
TEST(SearchReport, Lines) {
  struct Case {
    std::string query;
    std::string body;  // after the header
  };
  // The part of the hit line that several cases share, up to the score, which depends on the
  // query.
  const std::string headphones =
      " • [prod_001] Active Noise-Cancelling Wireless Headphones Pro (₹4999) | Score: ";
  // Hits are listed by falling score, not by product id: for "wireles sneakers" prod_002 with 10.0
  // stands before prod_001 with 6.0. The query is echoed exactly as typed, with its capitals and
  // outer spaces, and a query without usable words is reported as having no match.
  const Case cases[] = {
      {"headphones",
       "Found 1 results for 'headphones':\n" + headphones + "10.0 | Typo Match: EXACT\n"},
      {"headphon", "Found 1 results for 'headphon':\n" + headphones + "3.0 | Typo Match: YES\n"},
      {"Wireless HEADPHONES",
       "Found 1 results for 'Wireless HEADPHONES':\n" + headphones + "20.0 | Typo Match: EXACT\n"},
      {"water bottel",
       "Found 1 results for 'water bottel':\n • [prod_003] Smart Ergonomic Stainless Steel Water "
       "Bottle 1L (₹1299) | Score: 13.0 | Typo Match: YES\n"},
      {"wireles sneakers",
       "Found 2 results for 'wireles sneakers':\n • [prod_002] Breathable Knit Orthopedic Running "
       "Sneakers (₹2499) | Score: 10.0 | Typo Match: EXACT\n" +
           headphones + "6.0 | Typo Match: YES\n"},
      {"laptop", "No matching products found for 'laptop'\n"},
      {"", "No matching products found for ''\n"},
      {" &&  ", "No matching products found for ' &&  '\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run({"search", "--query", c.query});
    // Finding nothing is a normal answer, so the cases without a match must also end with status
    // 0.
    EXPECT_EQ(r.exit_status, 0) << c.query;
    EXPECT_EQ(r.out, "\n🔍 SUB-2MS TYPO-TOLERANT CATALOG SEARCH\n" + c.body) << c.query;
  }
}

TEST(SearchReport, ColouredHit) {
  const ProcessResult r = run({"search", "-q", "headphon"}, kForceColour);
  EXPECT_EQ(
      r.out,
      "\n\x1b[1;36m🔍 SUB-2MS TYPO-TOLERANT CATALOG SEARCH\x1b[0m\n"
      "Found 1 results for '\x1b[33mheadphon\x1b[0m':\n"
      " • [\x1b[36mprod_001\x1b[0m] \x1b[1mActive Noise-Cancelling Wireless Headphones Pro\x1b[0m"
      " (₹4999) | Score: 3.0 | Typo Match: \x1b[33mYES\x1b[0m\n");
}

// Runs with the defaults that the help text names: Sample Shopper, 4800 and cod. The checkout id
// is new in each run, so the output is matched against a pattern that leaves only the id and the
// shop's host name open.
TEST(CartTestReport, DefaultCheckout) {
  const ProcessResult r = run({"cart-test"});
  EXPECT_EQ(r.exit_status, 0);
  const std::regex expected(
      "\n🛒 CART ABANDONMENT & COD RTO FRAUD EVALUATOR\n"
      "Checkout ID:    (chk_test_[0-9a-f]{32})\n"
      "Risk Score:     75\\.0% \\(HIGH_RISK_FRAUD\\)\n"
      "Action:         CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK\n"
      "Recovery Msg:   Hi Sample Shopper! We noticed you left items in your cart\\. Complete your "
      "order now and get an instant 10% prepaid discount: "
      "https://[a-z0-9.-]+\\.myshopify\\.com/checkouts/(chk_test_[0-9a-f]{32})/recover\\?discount="
      "TNFLABNKQ39\n");
  std::smatch m;
  // regex_match has to cover the output from first to last character, so extra text before or
  // after the report fails. It is an ASSERT because the groups read next exist only after a match.
  ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
  // The id in the recovery link must be the one shown at the top, or the link would lead to
  // another checkout.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_NE(run({"cart-test"}).out, r.out) << "checkout ids must differ from run to run";
}

// Each case changes one option and keeps the other defaults, so the result can be traced to it.
// With cod, a price of 1e3 (read as 1000) gives 40.0% and 3500.01 gives 75.0%. With prepaid, the
// default 4800 drops from 75.0% to 15.0%.
TEST(CartTestReport, OptionsAndColour) {
  struct Case {
    std::vector<std::string> args;
    std::string score_line;
    std::string action;
  };
  const Case cases[] = {
      {{"-p", "1e3"}, "40.0% (MEDIUM_RISK)", "TRIGGER_WHATSAPP_OTP_CONFIRMATION"},
      {{"--price", "3500.01"},
       "75.0% (HIGH_RISK_FRAUD)",
       "CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK"},
      {{"-g", "prepaid"}, "15.0% (LOW_RISK_SAFE)", "APPROVE_AUTOMATED_DISPATCH"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"cart-test"};
    // The subcommand goes in before its options, since an option placed ahead of the subcommand is
    // rejected as unexpected.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    // The label and the line end are part of the searched text, so the value must fill the line
    // and cannot match as a piece of a longer one.
    EXPECT_NE(r.out.find("Risk Score:     " + c.score_line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Action:         " + c.action + "\n"), std::string::npos) << r.out;
  }
  // The name contains a space and is passed as one argument; it must reach the greeting whole.
  const ProcessResult named = run({"cart-test", "-n", "Asha Rao", "-g", "prepaid"}, kForceColour);
  EXPECT_NE(named.out.find("\n\x1b[1;35m🛒 CART ABANDONMENT & COD RTO FRAUD EVALUATOR\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(
      named.out.find("Risk Score:     \x1b[1m15.0%\x1b[0m (\x1b[1;31mLOW_RISK_SAFE\x1b[0m)\n"),
      std::string::npos);
  EXPECT_NE(named.out.find("Action:         \x1b[1;36mAPPROVE_AUTOMATED_DISPATCH\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(named.out.find("Recovery Msg:   \x1b[32mHi Asha Rao! We noticed"), std::string::npos);
}

// Without a store file the command has nothing to copy, and the report must say so. The digits at
// the end of the id are left open, but the hash and the 55 bytes are written out: the fingerprint
// must not depend on the time or the run. In the id, the dots of the domain become underscores.
TEST(BackupReport, WithoutAStoreFileNothingIsClaimed) {
  const ProcessResult r = run({"backup"});
  EXPECT_EQ(r.exit_status, 0);
  const std::regex expected(
      "\n📦 REWIND-STYLE STORE SNAPSHOT VAULT\n"
      "Snapshot ID:    snap_store_example_myshopify_com_[0-9]+\n"
      "Store Domain:   example\\.myshopify\\.com\n"
      "SHA256 Hash:    a4dcd2301d3e58415ed574c7d15a783ec9f5f6a5b18a36df93ade45bd8049ab3\n"
      "Contents:       3 products, 0 orders, 0 checkouts, 0 assessments\n"
      "Size:           55 bytes\n"
      "Status:         NOTHING STORED: a fingerprint only \\(keep snapshots of a store file "
      "with --data PATH\\)\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;

  // The warning must stand out in colour as well, and for a domain other than the default.
  const ProcessResult coloured = run({"backup", "-d", "a.in"}, kForceColour);
  EXPECT_NE(coloured.out.find("Status:         \x1b[1;33mNOTHING STORED"), std::string::npos)
      << coloured.out;
}

// A bad domain is treated as a usage error: status 2, nothing on standard output and the reason on
// standard error. The three cases fail for different reasons (empty, containing spaces, without a
// dot), and each must get its own message.
TEST(BackupReport, ADomainThatIsNotAStoreDomainIsAnError) {
  struct Case {
    std::string domain;
    std::string message;
  };
  const Case cases[] = {{"", "the store domain is empty"},
                        {"not a domain", "is not a store domain"},
                        {"localhost", "it has no dot"}};
  for (const Case& c : cases) {
    const ProcessResult r = run({"backup", "-d", c.domain});
    EXPECT_EQ(r.exit_status, 2) << c.domain;
    EXPECT_EQ(r.out, "") << c.domain;
    // The expected text stops after '--domain, so the rest of the option's spelling in the message
    // is not fixed here.
    EXPECT_TRUE(r.err.starts_with("error: invalid value '" + c.domain + "' for '--domain"))
        << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The usage line depends on how far parsing got. A mistake after a known subcommand shows that
// subcommand's usage; an unknown subcommand, an option before it or an argument that isn't UTF-8
// shows the general one, even when the bad bytes follow `search`.
TEST(CommandLine, ErrorsExitWithStatusTwoAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the error line
    std::string usage;
  };
  // The numeric cases lie just past what is accepted. Port 65536 is one above the limit and -1 one
  // below; 80.0 is a number but not a port. For prices, 12abc has trailing letters, 0x10 is
  // hexadecimal, nan and inf are not amounts, and 1e400 is too large for a double.
  const Case cases[] = {
      {{"bogus"}, "unrecognized subcommand 'bogus'", "Usage: vantorell-shopify [COMMAND]"},
      {{"search"}, "--query <QUERY>", "Usage: vantorell-shopify search --query <QUERY> [OPTIONS]"},
      {{"search", "-q"}, "--query", "Usage: vantorell-shopify search --query <QUERY> [OPTIONS]"},
      {{"search", "-x", "y"}, "-x", "Usage: vantorell-shopify search --query <QUERY> [OPTIONS]"},
      {{"-q", "x", "search"}, "unexpected argument '-q'", "Usage: vantorell-shopify [COMMAND]"},
      {{"run", "--port", "65536"},
       "65536 is not in 0..=65535",
       "Usage: vantorell-shopify run [OPTIONS]"},
      {{"run", "--port", "-1"}, "-1 is not in 0..=65535", "Usage: vantorell-shopify run [OPTIONS]"},
      {{"ui", "-p", "abc"}, "invalid value 'abc'", "Usage: vantorell-shopify ui [OPTIONS]"},
      {{"ui", "-p", "80.0"}, "invalid value '80.0'", "Usage: vantorell-shopify ui [OPTIONS]"},
      {{"cart-test", "-p", "12abc"},
       "invalid value '12abc'",
       "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"cart-test", "-p", "0x10"},
       "invalid value '0x10'",
       "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"cart-test", "-p", ""}, "invalid value ''", "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"cart-test", "-p", "nan"},
       "invalid value 'nan' for '--price <PRICE>': a price is an amount from 0 to 1000000000",
       "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"cart-test", "--price", "-1"},
       "invalid value '-1' for '--price <PRICE>': a price is an amount from 0 to 1000000000",
       "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"cart-test", "-p", "inf"},
       "a price is an amount",
       "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"cart-test", "-p", "1e400"},
       "a price is an amount",
       "Usage: vantorell-shopify cart-test [OPTIONS]"},
      {{"backup", "extra"}, "extra", "Usage: vantorell-shopify backup [OPTIONS]"},
      {{"status", "-p", "1"}, "-p", "Usage: vantorell-shopify status [OPTIONS]"},
      {{"search", "-q", "\xff"}, "invalid UTF-8", "Usage: vantorell-shopify [COMMAND]"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'", "Usage: vantorell-shopify [COMMAND]"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    // Printed with each failure, since the loop runs many command lines through the same checks.
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(r.err.starts_with("error: ")) << shown << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << r.err;
    // The newlines on both sides make the usage a complete line, so the general usage cannot pass
    // as the beginning of a longer one.
    EXPECT_NE(r.err.find("\n" + c.usage + "\n"), std::string::npos) << shown << r.err;
    EXPECT_TRUE(r.err.ends_with("For more information, try '--help'.\n")) << shown << r.err;
  }
}

// The long, short and `help` spellings must print the same text, so one output is checked in
// detail and the others are compared with it.
TEST(CommandLine, HelpAndVersion) {
  const ProcessResult version = run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "vantorell-shopify 1.0.0\n");
  EXPECT_EQ(run({"-V"}).out, version.out);

  const ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Vantorell Shopify Commerce Suite - 2ms Search, Cart Recovery & COD RTO Interceptor\n"));
  std::size_t last = 0;
  for (const char* name : {"status", "run", "search", "cart-test", "backup", "ui", "mcp"}) {
    // The line break and indentation before the name and the space after it tie the match to an
    // entry in the command list, so a mention of "run" or "search" inside a description is not
    // found instead.
    const std::size_t at = help.out.find(std::string("\n  ") + name + " ");
    // Stops here on a missing name: npos is the largest size_t, so it would pass the order check
    // below and then make each later name look out of order.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  EXPECT_EQ(run({"-h"}).out, help.out);
  EXPECT_EQ(run({"help"}).out, help.out);

  const ProcessResult cart = run({"cart-test", "--help"});
  EXPECT_EQ(cart.exit_status, 0);
  // Looks for the options and their defaults one by one, so the layout of this help is free to
  // change. The defaults are the ones the plain `cart-test` run relies on.
  for (const char* line : {"-n, --name <NAME>", "[default: Sample Shopper]", "-p, --price <PRICE>",
                           "[default: 4800]", "-g, --gateway <GATEWAY>", "[default: cod]"}) {
    EXPECT_NE(cart.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(run({"help", "cart-test"}).out, cart.out);
  // Both serving commands take the same options, so one expected text serves for both. A new
  // option must be added here in its place in the list.
  for (const char* command : {"run", "ui"}) {
    // The comparison starts at the blank line before "Options:", which skips the command's own
    // heading. If that marker were missing, find would return npos and substr would throw, failing
    // the test. In the environment list the spaces bring each description to column 56:
    // VANTORELL_DATA takes 16 with its indentation and needs 40, VANTORELL_DISCOUNT_CODE takes 25
    // and needs 31.
    EXPECT_EQ(run({command, "-h"}).out.substr(run({command, "-h"}).out.find("\n\nOptions:")),
              "\n\nOptions:\n"
              "  -p, --port <PORT>               [default: 8181]\n"
              "      --webhook-port <PORT>       Also serve signed webhooks alone on this port "
              "(the one to tunnel)\n"
              "      --data <PATH>               Keep everything received in this SQLite file "
              "(default: $VANTORELL_DATA)\n"
              "      --catalog <FILE>            Index these products (Shopify's product CSV "
              "export or products JSON)\n"
              "      --synonyms <FILE>           Search with these synonyms: \"a, b, c\" or "
              "\"a => b\" a line (reloaded on SIGHUP)\n"
              "      --allow-empty-catalog       Let a --catalog file without active products "
              "empty the stored catalogue\n"
              "      --abandon-after <DURATION>  A checkout with no update for this long is "
              "abandoned (90s, 10m, 1h) [default: 1h]\n"
              "      --discount-code <CODE>      Your store's discount code for recovery links "
              "(default: $VANTORELL_DISCOUNT_CODE)\n"
              "      --vault <DIR>               Keep snapshots in this folder, or "
              "s3://BUCKET/PREFIX (default: \"vault\" beside the store file)\n"
              "      --s3-endpoint <URL>         The object storage of an s3:// vault (default: "
              "Amazon S3 in $AWS_REGION)\n"
              "      --keep <N>                  Keep the newest N snapshots, removing older "
              "ones [default: 50]\n"
              "      --snapshot-every <PERIOD>   Snapshot the store file into the vault this "
              "often (30m, 6h)\n"
              "      --shop <DOMAIN>             Your store's domain, named in scheduled "
              "snapshots [default: example.myshopify.com]\n"
              "      --cod-gateway <NAME>        A payment gateway that means cash on delivery, "
              "beside \"Cash on Delivery\" and \"COD\" (repeatable)\n"
              "      --rto-tag <TAG>             An order tag that marks a return (repeatable) "
              "[default: RTO]\n"
              "      --settle-after <DURATION>   A shipped order with no news for this long counts "
              "as delivered [default: 720h]\n"
              "      --rto-high <RISK>           A return risk above this (0 to 1) is in the high "
              "band whatever the model\n"
              "      --sequence <STEPS>          Send recovery on WhatsApp: "
              "DELAY:TEMPLATE[:discount],... after abandonment "
              "(1h:cart_reminder,24h:cart_offer:discount; default: drafts only)\n"
              "      --quiet-hours <HH-HH>       Hours in India time in which nothing is sent "
              "(none: send at any hour) [default: 21-9]\n"
              "      --whatsapp-phone-id <ID>    The WhatsApp Business phone number id (default: "
              "$VANTORELL_WHATSAPP_PHONE_ID)\n"
              "      --whatsapp-api <URL>        The Graph API base messages are sent to "
              "[default: https://graph.facebook.com/v23.0]\n"
              "      --whatsapp-language <CODE>  The language of the approved templates "
              "[default: en]\n"
              "      --shopify-admin-api <URL>   Shopify's Admin GraphQL endpoint for discount "
              "codes (default: https://DOMAIN/admin/api/2026-10/graphql.json)\n"
              "      --discount-percent <N>      The percentage off a checkout's own code gives "
              "[default: 10]\n"
              "      --discount-valid <PERIOD>   How long a checkout's own code can be used "
              "[default: 72h]\n"
              "  -h, --help                      Print help\n"
              "\n"
              "Environment:\n" +
                  kEnvironmentStart + "  VANTORELL_DISCOUNT_CODE" + spaces(31) +
                  "The discount code, when --discount-code is not given\n"
                  "  SHOPIFY_WEBHOOK_SECRET" +
                  spaces(32) +
                  "The store's webhook signing secret: deliveries must carry its signature "
                  "(needed for --webhook-port)\n"
                  "  VANTORELL_MCP_TOKEN" +
                  spaces(35) +
                  "The bearer token an agent sends to reach /mcp from outside this machine\n"
                  "  VANTORELL_WHATSAPP_TOKEN" +
                  spaces(30) +
                  "The WhatsApp Cloud API access token --sequence sends with (never printed or "
                  "stored)\n"
                  "  VANTORELL_WHATSAPP_PHONE_ID" +
                  spaces(27) + "The phone number id, when --whatsapp-phone-id is not given\n" +
                  "  VANTORELL_WHATSAPP_APP_SECRET" + spaces(25) +
                  "Your Meta app's secret: WhatsApp webhook deliveries must carry its "
                  "signature\n"
                  "  VANTORELL_WHATSAPP_VERIFY_TOKEN" +
                  spaces(23) +
                  "The verify token you gave Meta for the WhatsApp webhook's callback URL\n"
                  "  VANTORELL_SHOP" +
                  spaces(40) + "The Shopify store, when --shop is not given\n" +
                  "  VANTORELL_SHOPIFY_ADMIN_TOKEN" + spaces(25) +
                  "With --sequence: the Admin API token that makes each checkout's own code "
                  "(write_discounts; never printed or stored)\n"
                  "  VANTORELL_SEND_TICK_MS, VANTORELL_SEND_RETRY_MS" +
                  spaces(7) +
                  "How often the outbox is looked at (1000) and the first wait before a retry "
                  "(30000), in milliseconds\n"
                  "  NO_COLOR, CLICOLOR, CLICOLOR_FORCE" +
                  spaces(20) +
                  "Colour: off with NO_COLOR; else on a terminal unless CLICOLOR=0; forced by "
                  "CLICOLOR_FORCE\n")
        << command;
  }
  // With ends_with, nothing may follow the shared variables: `mcp` must not list the webhook,
  // messaging or colour ones that the serving commands add.
  EXPECT_TRUE(run({"mcp", "-h"}).out.ends_with("\nEnvironment:\n" + kEnvironmentStart));
  EXPECT_NE(run({"backup", "-h"}).out.find("[default: example.myshopify.com]"), std::string::npos);
}

// Writes to /dev/full fail with "no space left". Output that is buffered may meet the error only
// when it is flushed, so the program has to notice it then and must not end with status 0 after
// losing its report.
TEST(Output, FailedWriteEndsWithAnError) {
  const ProcessResult r = run_process(VANTORELL_BINARY, {"status"}, kNoColour, "", "/dev/full");
  EXPECT_NE(r.exit_status, 0);
  EXPECT_EQ(r.err, "failed printing to stdout: No space left on device\n");
}

TEST(Output, ClosedStandardOutputEndsWithAnError) {
  // The shell starts the program with descriptor 1 closed. Nothing is preloaded: libfaketime
  // opens a file as it starts, which would take descriptor 1.
  std::vector<std::string> env = kNoColour;
  env.emplace_back("LD_PRELOAD=");
  // The word after the script becomes $0, so the program's path needs no quoting inside the
  // script. `exec` replaces the shell, which makes the exit status and the error text the
  // program's own, and `>&-` closes descriptor 1.
  const ProcessResult r =
      run_process("/bin/sh", {"-c", "exec \"$0\" status >&-", VANTORELL_BINARY}, env);
  EXPECT_EQ(r.exit_status, 1);
  // A closed descriptor gives a different system error from a full device, and the message must
  // carry the actual one.
  EXPECT_EQ(r.err, "failed printing to stdout: Bad file descriptor\n");
}

// Values near the kernel's limit for one argument (128 KiB) are handled like short ones.
TEST(CommandLine, HugeValues) {
  // 120,000 bytes stay below the limit of 131,072 for one argument; a longer string would make
  // starting the program fail before anything is tested.
  const std::string long_word(120'000, 'a');
  std::string many_words;
  // 12,000 times 9 bytes make 108,000, again passed as a single argument. The repeated word must
  // still give one result, with the whole query echoed.
  for (int i = 0; i < 12'000; ++i) many_words += "headphon ";
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // part of standard output
  };
  // The domain case uses only 60 of the letters, because a label in a domain name may have at most
  // 63.
  const Case cases[] = {
      {{"search", "-q", long_word}, "No matching products found for '" + long_word + "'"},
      {{"search", "-q", many_words}, "Found 1 results for '" + many_words + "'"},
      {{"cart-test", "-n", long_word}, "Hi " + long_word + "! We noticed"},
      {{"backup", "-d", long_word.substr(0, 60) + ".in"},
       "Store Domain:   " + long_word.substr(0, 60) + ".in\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    // Failures name only the subcommand, as printing all arguments would put more than 100,000
    // characters into the log.
    EXPECT_EQ(r.exit_status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0];
  }
}

}  // namespace
}  // namespace vantorell
