// The command table alone: names, options, environment and help; the bodies are in the
// commands_*.cpp files of their capabilities (command_bodies.h).

#include "main/commands.h"

#include <array>

#include "base/placeholders.h"
#include "main/command_bodies.h"
#include "outside/whatsapp_cloud.h"

namespace vantorell {
namespace commands {
namespace {

// Declares, as compile-time data, what each command accepts and which function runs it; nothing
// here parses or executes. Options and environment rows that several commands share are constants
// copied by value into per-command arrays, so editing one changes every command that lists it.
// kCommands ties each array to a command name, help text and body, and command_table hands that
// table to the command line reader. Bodies read values back by long_name, as import_orders does
// with args.text("FILE"), so a renamed option must be renamed there too.
constexpr OptionSpec kDataOption{
    .long_name = "--data",
    .value_name = "PATH",
    .kind = ValueKind::text,
    .optional = true,
    .help = "Keep everything received in this SQLite file (default: $VANTORELL_DATA)"};
// Wherever this is listed, kAllowEmptyCatalogOption is listed with it; keep the pair together when
// a command gains a catalogue.
constexpr OptionSpec kCatalogOption{
    .long_name = "--catalog",
    .value_name = "FILE",
    .kind = ValueKind::text,
    .optional = true,
    .help = "Index these products (Shopify's product CSV export or products JSON)"};
// There is no default: without the option SynonymsOption holds a null set, and SIGHUP keeps its
// default action, which ends the process.
constexpr OptionSpec kSynonymsOption{
    .long_name = "--synonyms",
    .value_name = "FILE",
    .kind = ValueKind::text,
    .optional = true,
    .help = "Search with these synonyms: \"a, b, c\" or \"a => b\" a line (reloaded on SIGHUP)"};
// A flag takes no value, hence no value_name.
constexpr OptionSpec kAllowEmptyCatalogOption{
    .long_name = "--allow-empty-catalog",
    .kind = ValueKind::flag,
    .optional = true,
    .help = "Let a --catalog file without active products empty the stored catalogue"};

// No default_text, because the two built-in gateway names apply without it and the option adds to
// them.
constexpr OptionSpec kCodGatewayOption{
    .long_name = "--cod-gateway",
    .value_name = "NAME",
    .kind = ValueKind::text,
    .optional = true,
    .help =
        "A payment gateway that means cash on delivery, beside \"Cash on Delivery\" and "
        "\"COD\" (repeatable)",
    .repeatable = true};
constexpr OptionSpec kRtoTagOption{.long_name = "--rto-tag",
                                   .value_name = "TAG",
                                   .default_text = "RTO",
                                   .kind = ValueKind::text,
                                   .help = "An order tag that marks a return (repeatable)",
                                   .repeatable = true};
// 720h is 30 days: an order shipped on 1 March with no news since counts as delivered from 31
// March.
constexpr OptionSpec kSettleAfterOption{
    .long_name = "--settle-after",
    .value_name = "DURATION",
    .default_text = "720h",
    .kind = ValueKind::duration,
    .help = "A shipped order with no news for this long counts as delivered"};
constexpr OptionSpec kRtoHighOption{
    .long_name = "--rto-high",
    .value_name = "RISK",
    .kind = ValueKind::fraction,
    .optional = true,
    .help = "A return risk above this (0 to 1) is in the high band whatever the model"};

constexpr OptionSpec kVaultOption{
    .long_name = "--vault",
    .value_name = "DIR",
    .kind = ValueKind::text,
    .optional = true,
    .help =
        "Keep snapshots in this folder, or s3://BUCKET/PREFIX (default: \"vault\" beside "
        "the store file)"};
constexpr OptionSpec kS3EndpointOption{
    .long_name = "--s3-endpoint",
    .value_name = "URL",
    .kind = ValueKind::text,
    .optional = true,
    .help = "The object storage of an s3:// vault (default: Amazon S3 in $AWS_REGION)"};
// The count limits how far back the vault reaches: with snapshots every 6h and no others taken, 50
// of them cover 300 hours, or 12.5 days.
constexpr OptionSpec kKeepOption{.long_name = "--keep",
                                 .value_name = "N",
                                 .default_text = "50",
                                 .kind = ValueKind::count,
                                 .help = "Keep the newest N snapshots, removing older ones"};

// Shared by run and ui, so both take the same settings. The size is written out: one entry too
// many does not compile, but one too few leaves a blank option at the end, so change 25 with the
// list. The timings add up: with --abandon-after 1h and the sequence in the help text, a checkout
// last updated at 10:00 is abandoned at 11:00, its reminder is due at 12:00 and its offer at 11:00
// the next day, both outside the default quiet hours, which run over midnight from 21 to 9 India
// time.
constexpr std::array<OptionSpec, 25> kServeOptions{
    OptionSpec{.short_name = "-p",
               .long_name = "--port",
               .value_name = "PORT",
               .default_text = "8181",
               .kind = ValueKind::port},
    OptionSpec{.long_name = "--webhook-port",
               .value_name = "PORT",
               .kind = ValueKind::port,
               .optional = true,
               .help = "Also serve signed webhooks alone on this port (the one to tunnel)"},
    kDataOption,
    kCatalogOption,
    kSynonymsOption,
    kAllowEmptyCatalogOption,
    OptionSpec{.long_name = "--abandon-after",
               .value_name = "DURATION",
               .default_text = "1h",
               .kind = ValueKind::duration,
               .help = "A checkout with no update for this long is abandoned (90s, 10m, 1h)"},
    OptionSpec{.long_name = "--discount-code",
               .value_name = "CODE",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Your store's discount code for recovery links "
                       "(default: $VANTORELL_DISCOUNT_CODE)"},
    kVaultOption,
    kS3EndpointOption,
    kKeepOption,
    OptionSpec{.long_name = "--snapshot-every",
               .value_name = "PERIOD",
               .kind = ValueKind::duration,
               .optional = true,
               .help = "Snapshot the store file into the vault this often (30m, 6h)"},
    OptionSpec{.long_name = "--shop",
               .value_name = "DOMAIN",
               .default_text = placeholders::kDefaultStoreDomain,
               .help = "Your store's domain, named in scheduled snapshots"},
    kCodGatewayOption,
    kRtoTagOption,
    kSettleAfterOption,
    kRtoHighOption,
    OptionSpec{.long_name = "--sequence",
               .value_name = "STEPS",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Send recovery on WhatsApp: DELAY:TEMPLATE[:discount],... after abandonment "
                       "(1h:cart_reminder,24h:cart_offer:discount; default: drafts only)"},
    OptionSpec{.long_name = "--quiet-hours",
               .value_name = "HH-HH",
               .default_text = "21-9",
               .help = "Hours in India time in which nothing is sent (none: send at any hour)"},
    OptionSpec{.long_name = "--whatsapp-phone-id",
               .value_name = "ID",
               .kind = ValueKind::text,
               .optional = true,
               .help = "The WhatsApp Business phone number id (default: "
                       "$VANTORELL_WHATSAPP_PHONE_ID)"},
    OptionSpec{.long_name = "--whatsapp-api",
               .value_name = "URL",
               .default_text = kGraphApiBase,
               .help = "The Graph API base messages are sent to"},
    OptionSpec{.long_name = "--whatsapp-language",
               .value_name = "CODE",
               .default_text = "en",
               .help = "The language of the approved templates"},
    OptionSpec{.long_name = "--shopify-admin-api",
               .value_name = "URL",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Shopify's Admin GraphQL endpoint for discount codes (default: "
                       "https://DOMAIN/admin/api/2026-10/graphql.json)"},
    OptionSpec{.long_name = "--discount-percent",
               .value_name = "N",
               .default_text = "10",
               .kind = ValueKind::count,
               .help = "The percentage off a checkout's own code gives"},
    OptionSpec{.long_name = "--discount-valid",
               .value_name = "PERIOD",
               .default_text = "72h",
               .kind = ValueKind::duration,
               .help = "How long a checkout's own code can be used"}};
// FILE has no dashes because it is given by position, and its body asks for it under that bare
// name. The last four options are the order settings that kTrainOptions also carries.
constexpr std::array<OptionSpec, 7> kImportOrdersOptions{
    OptionSpec{.long_name = "FILE", .value_name = "FILE", .help = "Shopify's orders CSV export"},
    OptionSpec{.long_name = "--outcomes",
               .value_name = "FILE",
               .kind = ValueKind::text,
               .optional = true,
               .help = "A CSV of order,outcome rows (an order's name or id; delivered or rto)"},
    kDataOption,
    kCodGatewayOption,
    kRtoTagOption,
    kSettleAfterOption,
    kRtoHighOption};
// The same store and order settings as import-orders, since both bodies build their engine with
// order_engine_for from these arguments. A setting added for one belongs in both lists, or the two
// commands could train on different readings of the same orders.
constexpr std::array<OptionSpec, 5> kTrainOptions{kDataOption, kCodGatewayOption, kRtoTagOption,
                                                  kSettleAfterOption, kRtoHighOption};
// The query has neither a default nor the optional mark, so it has to be given.
constexpr std::array<OptionSpec, 5> kSearchOptions{
    OptionSpec{.short_name = "-q", .long_name = "--query", .value_name = "QUERY"}, kDataOption,
    kCatalogOption, kSynonymsOption, kAllowEmptyCatalogOption};
constexpr std::array<OptionSpec, 3> kStoreAndCatalogOptions{kDataOption, kCatalogOption,
                                                            kAllowEmptyCatalogOption};
// Short names belong to one command: -p is the price here and the port in kServeOptions.
constexpr std::array<OptionSpec, 4> kCartTestOptions{OptionSpec{.short_name = "-n",
                                                                .long_name = "--name",
                                                                .value_name = "NAME",
                                                                .default_text = "Sample Shopper"},
                                                     OptionSpec{.short_name = "-p",
                                                                .long_name = "--price",
                                                                .value_name = "PRICE",
                                                                .default_text = "4800",
                                                                .kind = ValueKind::price},
                                                     OptionSpec{.short_name = "-g",
                                                                .long_name = "--gateway",
                                                                .value_name = "GATEWAY",
                                                                .default_text = "cod"},
                                                     kDataOption};
// Unlike the --shop of kServeOptions, this one has no default text, so a body can see that it was
// left out and turn to VANTORELL_SHOP.
constexpr OptionSpec kShopOption{.long_name = "--shop",
                                 .value_name = "DOMAIN",
                                 .kind = ValueKind::text,
                                 .optional = true,
                                 .help = "The Shopify store (default: $VANTORELL_SHOP)"};
// Worded for the catalogue commands; kServeOptions has its own entry for discount codes. Both help
// texts spell out the dated API path, so a move to another API version has to change both.
constexpr OptionSpec kShopifyAdminApiOption{
    .long_name = "--shopify-admin-api",
    .value_name = "URL",
    .kind = ValueKind::text,
    .optional = true,
    .help =
        "Shopify's Admin GraphQL endpoint (default: https://DOMAIN/admin/api/2026-10/"
        "graphql.json)"};
// --domain and --shop are separate settings: the first starts from a placeholder domain, the
// second has no default and falls back to VANTORELL_SHOP. The Shopify options at the end serve
// --from-shopify, whose bulk operation is looked at every 2000 ms, or two seconds, unless told
// otherwise.
constexpr std::array<OptionSpec, 11> kBackupOptions{
    OptionSpec{.short_name = "-d",
               .long_name = "--domain",
               .value_name = "DOMAIN",
               .default_text = placeholders::kDefaultStoreDomain},
    kDataOption,
    kVaultOption,
    kS3EndpointOption,
    kKeepOption,
    OptionSpec{.long_name = "--list",
               .kind = ValueKind::flag,
               .optional = true,
               .help = "List the snapshots in the vault"},
    OptionSpec{.long_name = "--verify",
               .value_name = "ID",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Check a snapshot (its id or hash): hash, decryption, integrity, counts"},
    OptionSpec{.long_name = "--from-shopify",
               .kind = ValueKind::flag,
               .optional = true,
               .help = "Also export Shopify's own catalogue (products, variants, images) into the "
                       "snapshot"},
    kShopOption,
    kShopifyAdminApiOption,
    OptionSpec{.long_name = "--shopify-poll-ms",
               .value_name = "MS",
               .default_text = "2000",
               .kind = ValueKind::count,
               .help = "Look at Shopify's bulk operation this often, in milliseconds"}};
// The two positional arguments come first and in the order they are typed: the snapshot, then the
// product within it.
constexpr std::array<OptionSpec, 6> kRestoreProductOptions{
    OptionSpec{.long_name = "SNAPSHOT_ID", .value_name = "SNAPSHOT_ID"},
    OptionSpec{.long_name = "HANDLE", .value_name = "HANDLE"},
    kShopOption,
    kShopifyAdminApiOption,
    kVaultOption,
    kDataOption};
// The age has no default, so nothing is removed until a caller says how old is old. The prune body
// subtracts it from the present time: 90d puts the cutoff 7,776,000 seconds back.
constexpr std::array<OptionSpec, 2> kPruneOptions{
    OptionSpec{.long_name = "--older-than",
               .value_name = "AGE",
               .kind = ValueKind::age,
               .help = "Remove the checkouts last changed longer ago than this (365d, 90d)"},
    kDataOption};
// The file written is the one --to names. --data matters here for finding the vault, whose default
// folder lies beside the store file.
constexpr std::array<OptionSpec, 5> kRestoreOptions{
    OptionSpec{.long_name = "ID", .value_name = "ID"},
    OptionSpec{.long_name = "--to", .value_name = "NEWPATH"}, kVaultOption, kS3EndpointOption,
    kDataOption};

// Comes second to --data. With neither, engine_for works in memory, while import-orders, train and
// prune stop with status 2 because they need a file.
constexpr EnvironmentSpec kDataVariable{"VANTORELL_DATA",
                                        "The store file, when --data is not given"};
// One row describes three variables, so the first field is text for the help and not a name that
// could be looked up as it stands.
constexpr EnvironmentSpec kColourVariable{
    "NO_COLOR, CLICOLOR, CLICOLOR_FORCE",
    "Colour: off with NO_COLOR; else on a terminal unless CLICOLOR=0; forced by CLICOLOR_FORCE"};
// An array even for a single row, so that it can be passed to CommandSpec in the same way as the
// longer lists.
constexpr std::array<EnvironmentSpec, 1> kStoreVariables{kDataVariable};
constexpr std::array<EnvironmentSpec, 2> kReportVariables{kDataVariable, kColourVariable};
// Because the key is derived and never stored, reading an encrypted snapshot back takes the same
// passphrase; the commands that work with the vault therefore list this row.
constexpr EnvironmentSpec kVaultKeyVariable{
    "VANTORELL_VAULT_KEY",
    "A passphrase: snapshots are encrypted with a key derived from it (never stored)"};
// The region picks the Amazon S3 endpoint when --s3-endpoint is not given.
constexpr EnvironmentSpec kAwsVariables{
    "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION",
    "The keys and region of an s3:// vault (never printed or stored)"};
constexpr EnvironmentSpec kShopVariable{"VANTORELL_SHOP",
                                        "The Shopify store, when --shop is not given"};
// The scopes differ by command: backup needs read_products for its export, restore-product needs
// write_products. kServeVariables describes the same variable in its own row, because there it
// needs write_discounts.
constexpr EnvironmentSpec kShopifyTokenVariable{
    "VANTORELL_SHOPIFY_ADMIN_TOKEN",
    "The Admin API access token of the Shopify store (read_products to export, write_products to "
    "restore a product; never printed or stored)"};
constexpr std::array<EnvironmentSpec, 6> kBackupVariables{kDataVariable,         kVaultKeyVariable,
                                                          kAwsVariables,         kShopVariable,
                                                          kShopifyTokenVariable, kColourVariable};
constexpr std::array<EnvironmentSpec, 4> kRestoreProductVariables{
    kDataVariable, kVaultKeyVariable, kShopVariable, kShopifyTokenVariable};
constexpr std::array<EnvironmentSpec, 4> kVaultVariables{kDataVariable, kVaultKeyVariable,
                                                         kAwsVariables, kColourVariable};
// The secrets here have no matching option, and a new one should follow suit: command line
// arguments show up in process listings and shell history. The discount code and the phone number
// id are not secret, so they can be given either way. The last timing row gives its defaults in
// milliseconds: the outbox is looked at every second, and the first retry waits 30 seconds.
constexpr std::array<EnvironmentSpec, 14> kServeVariables{
    kDataVariable,
    kVaultKeyVariable,
    kAwsVariables,
    EnvironmentSpec{"VANTORELL_DISCOUNT_CODE",
                    "The discount code, when --discount-code is not given"},
    EnvironmentSpec{"SHOPIFY_WEBHOOK_SECRET",
                    "The store's webhook signing secret: deliveries must carry its signature "
                    "(needed for --webhook-port)"},
    EnvironmentSpec{"VANTORELL_MCP_TOKEN",
                    "The bearer token an agent sends to reach /mcp from outside this machine"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_TOKEN",
                    "The WhatsApp Cloud API access token --sequence sends with (never printed or "
                    "stored)"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_PHONE_ID",
                    "The phone number id, when --whatsapp-phone-id is not given"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_APP_SECRET",
                    "Your Meta app's secret: WhatsApp webhook deliveries must carry its signature"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_VERIFY_TOKEN",
                    "The verify token you gave Meta for the WhatsApp webhook's callback URL"},
    kShopVariable,
    EnvironmentSpec{"VANTORELL_SHOPIFY_ADMIN_TOKEN",
                    "With --sequence: the Admin API token that makes each checkout's own code "
                    "(write_discounts; never printed or stored)"},
    EnvironmentSpec{"VANTORELL_SEND_TICK_MS, VANTORELL_SEND_RETRY_MS",
                    "How often the outbox is looked at (1000) and the first wait before a retry "
                    "(30000), in milliseconds"},
    kColourVariable};
// The colour row is left out, since this command's standard streams carry JSON-RPC messages.
constexpr std::array<EnvironmentSpec, 3> kMcpVariables{kDataVariable, kVaultKeyVariable,
                                                       kAwsVariables};
constexpr std::array<OptionSpec, 7> kMcpOptions{
    kDataOption,  kCatalogOption,    kSynonymsOption, kAllowEmptyCatalogOption,
    kVaultOption, kS3EndpointOption, kKeepOption};

// The array takes its size from the list, so a command is added by adding an entry, and its place
// here is its place in the help. Each entry needs the environment list that fits its options: one
// with --vault, for instance, should name the vault key. Names with a dash map to functions with
// an underscore, as import-orders does to import_orders.
constexpr std::array kCommands{
    CommandSpec{"status", "Show live operational status of all 5 commerce suite modules",
                kStoreAndCatalogOptions, status, kReportVariables},
    CommandSpec{"run", "Start the server daemon with Zero-Electron Web HUD & Shopify API Gateway",
                kServeOptions, run, kServeVariables},
    CommandSpec{"search", "Run sub-2ms typo-tolerant search across product catalog", kSearchOptions,
                search, kReportVariables},
    CommandSpec{"cart-test", "Simulate abandoned checkout webhook & calculate COD RTO risk score",
                kCartTestOptions, cart_test, kReportVariables},
    CommandSpec{"backup",
                "Snapshot the store file into the vault (encrypted with VANTORELL_VAULT_KEY)",
                kBackupOptions, backup, kBackupVariables},
    CommandSpec{"ui", "Launch Zero-Electron local Web HUD", kServeOptions, ui, kServeVariables},
    CommandSpec{"import-orders",
                "Import Shopify's orders export and couriers' return reports, then train the COD "
                "risk model",
                kImportOrdersOptions, import_orders, kStoreVariables},
    CommandSpec{"train", "Train the COD return risk model on the store's orders", kTrainOptions,
                train, kStoreVariables},
    CommandSpec{"mcp", "Run Stdio JSON-RPC 2.0 MCP server for AI coding agents", kMcpOptions, mcp,
                kMcpVariables},
    CommandSpec{"restore", "Write a snapshot from the vault to a new store file", kRestoreOptions,
                restore, kVaultVariables},
    CommandSpec{"restore-product",
                "Put one product of a snapshot's Shopify export back into the store (productSet)",
                kRestoreProductOptions, restore_product, kRestoreProductVariables},
    CommandSpec{"prune",
                "Remove old closed, converted and recovered checkouts from the store, keeping "
                "every total",
                kPruneOptions, prune, kStoreVariables},
};

}  // namespace
}  // namespace commands

// The span views a constant with static storage, so it stays valid for the whole run and callers
// need not copy it. This function sits outside the unnamed namespace because commands.h declares
// it for other files.
std::span<const CommandSpec> command_table() { return commands::kCommands; }

}  // namespace vantorell
