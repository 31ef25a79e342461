// The vault's commands: backup (with --list, --verify and --from-shopify), restore and
// restore-product; and the vault options the serving commands share.

#include "main/command_bodies.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stdout.h"
#include "console/reports.h"
#include "engine/shopify_export.h"
#include "engine/store_snapshots.h"
#include "main/command_support.h"

namespace vantorell::commands {
namespace {

std::optional<VaultFolder> open_vault_or_say(const CommandArgs& args) {
  const std::optional<std::string> path = vault_path(args);
  if (!path) {
    std::fputs("error: name the vault with --vault DIR (or the store with --data PATH)\n", stderr);
    return std::nullopt;
  }
  VaultResult<VaultFolder> folder = VaultFolder::open(*path);
  if (!folder) {
    std::fprintf(stderr, "error: %s\n", folder.error().c_str());
    return std::nullopt;
  }
  return std::move(folder.value());
}

// Turns a vault result into a yes or no and prints the failure on the way; callers touch
// result.value() only after a true. With the prefix "not restored: " the line reads "error: not
// restored: " and then the reason.
template <typename T>
bool said(const VaultResult<T>& result, const char* prefix = "") {
  if (result) return true;
  std::fprintf(stderr, "error: %s%s\n", prefix, result.error().c_str());
  return false;
}

// --list and --verify, on a folder or on object storage.
int look_into_vault(const CommandArgs& args) {
  std::optional<RemoteVault> remote;
  if (!remote_vault(args, remote)) return 2;
  const std::optional<std::string> id = args.optional_text("--verify");
  if (remote) {
    // An id decides between the two jobs, so --verify wins when --list is given as well. The same
    // order holds for the folder below.
    if (id) {
      const VaultResult<StoreSnapshot> checked = verify_remote(*remote, *id, vault_passphrase());
      if (!said(checked)) return 1;
      print_snapshot_checked(checked.value(), "VERIFIED");
      return 0;
    }
    const VaultResult<std::vector<StoreSnapshot>> listed = list_remote(*remote);
    if (!said(listed)) return 1;
    print_snapshot_list(remote->url, listed.value());
    return 0;
  }
  const std::optional<VaultFolder> folder = open_vault_or_say(args);
  if (!folder) return 2;
  if (id) {
    const VaultResult<StoreSnapshot> checked = verify_snapshot(*folder, *id, vault_passphrase());
    if (!said(checked)) return 1;
    print_snapshot_checked(checked.value(), "VERIFIED");
    return 0;
  }
  const VaultResult<std::vector<StoreSnapshot>> listed = folder->list();
  if (!said(listed)) return 1;
  print_snapshot_list(folder->path(), listed.value());
  return 0;
}

// --shop, else VANTORELL_SHOP, checked as a store domain; nothing (the error printed) when
// missing or not one.
std::optional<std::string> shop_of(const CommandArgs& args) {
  std::optional<std::string> shop = args.optional_text("--shop");
  // The environment counts only when the option is absent, and an empty variable is the same as
  // none. Either value then passes the same domain check.
  if (!shop && !environment_text("VANTORELL_SHOP").empty())
    shop = environment_text("VANTORELL_SHOP");
  if (!shop) {
    std::fputs("error: name the Shopify store with --shop DOMAIN (or VANTORELL_SHOP)\n", stderr);
    return std::nullopt;
  }
  if (const std::optional<std::string> problem = store_domain_problem(*shop)) {
    std::fprintf(stderr, "error: invalid value '%s' for '--shop <DOMAIN>': %s\n", shop->c_str(),
                 problem->c_str());
    return std::nullopt;
  }
  return shop;
}

// The Admin API client of `shop`: --shopify-admin-api, else Shopify's own URL for the shop,
// with the token of VANTORELL_SHOPIFY_ADMIN_TOKEN. Nothing (the error printed) without one.
std::optional<ShopifyAdmin> shopify_admin_of(const CommandArgs& args, const std::string& shop) {
  std::string token = environment_text("VANTORELL_SHOPIFY_ADMIN_TOKEN");
  if (token.empty()) {
    std::fputs(
        "error: Shopify's Admin API needs an access token in VANTORELL_SHOPIFY_ADMIN_TOKEN\n",
        stderr);
    return std::nullopt;
  }
  // The default URL is built from `shop`, so callers pass the name shop_of has already checked.
  std::string endpoint =
      args.optional_text("--shopify-admin-api").value_or(default_shopify_admin_url(shop));
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://")) {
    std::fprintf(stderr, "error: --shopify-admin-api '%s' is not an http(s) URL\n",
                 endpoint.c_str());
    return std::nullopt;
  }
  // The serving commands build the same settings with 30 and 60 seconds; here a request may take
  // 60 and a download 600.
  return ShopifyAdmin(ShopifyAdminSettings{.endpoint = std::move(endpoint),
                                           .token = std::move(token),
                                           .timeout_seconds = 60,
                                           .download_timeout_seconds = 600});
}

// backup --from-shopify: Shopify's catalogue exported, then kept in the store's snapshot.
int backup_from_shopify(const CommandArgs& args) {
  // Checked first because keep_snapshots returns true without setting a vault when there is no
  // store file, so the export would have no vault of this store to go to.
  if (!store_path(args)) {
    std::fputs(
        "error: --from-shopify keeps the export in a snapshot of a store file: give --data PATH\n",
        stderr);
    return 2;
  }
  const std::optional<std::string> shop = shop_of(args);
  if (!shop) return 2;
  const std::optional<ShopifyAdmin> admin = shopify_admin_of(args, *shop);
  if (!admin) return 2;
  const auto engine = engine_for(args);
  if (!engine) return 1;
  // Has to come before the report: it gives the engine the vault in which the snapshot is kept.
  if (!keep_snapshots(*engine, args)) return 1;
  ShopifyExportPacing pacing;
  pacing.poll_every = std::chrono::milliseconds(args.count("--shopify-poll-ms"));
  // The whole export is fetched before any snapshot is begun, so a failed one returns 1 with no
  // snapshot taken. The rows stay in this local while the report reads them through a pointer.
  VaultResult<ShopifyExportRows> exported = export_shopify_catalogue(*admin, *shop, pacing);
  if (!said(exported)) return 1;
  return failed_to_store(print_backup_report(*engine, *shop, &exported.value()));
}

}  // namespace

// An empty variable counts as unset, so callers get either a passphrase with at least one
// character or nothing.
std::optional<std::string> vault_passphrase() {
  const char* key = std::getenv("VANTORELL_VAULT_KEY");
  if (key == nullptr || *key == '\0') return std::nullopt;
  return std::string(key);
}

std::optional<std::string> vault_path(const CommandArgs& args) {
  std::optional<std::string> named = args.optional_text("--vault");
  if (named && !named->starts_with("s3://")) return named;
  if (const std::optional<std::string> store = store_path(args)) return default_vault_path(*store);
  return std::nullopt;
}

bool remote_vault(const CommandArgs& args, std::optional<RemoteVault>& remote) {
  const std::optional<std::string> named = args.optional_text("--vault");
  if (!named || !named->starts_with("s3://")) return true;
  const auto place = parse_s3_url(*named);
  if (!place) {
    std::fprintf(stderr, "error: '%s' is not an s3://BUCKET/PREFIX address\n", named->c_str());
    return false;
  }
  // The endpoint is left empty here because its default depends on the region, which is settled
  // next.
  S3Settings settings{.endpoint = {},
                      .bucket = place->first,
                      .region = environment_text("AWS_REGION"),
                      .access_key = environment_text("AWS_ACCESS_KEY_ID"),
                      .secret_key = environment_text("AWS_SECRET_ACCESS_KEY"),
                      .timeout_seconds = 300};
  if (settings.region.empty()) settings.region = "us-east-1";
  if (settings.access_key.empty() || settings.secret_key.empty()) {
    std::fputs(
        "error: a vault in object storage needs AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY\n",
        stderr);
    return false;
  }
  settings.endpoint = args.optional_text("--s3-endpoint")
                          .value_or("https://s3." + settings.region + ".amazonaws.com");
  if (!settings.endpoint.starts_with("http://") && !settings.endpoint.starts_with("https://")) {
    std::fprintf(stderr, "error: --s3-endpoint '%s' is not an http(s) URL\n",
                 settings.endpoint.c_str());
    return false;
  }
  remote = RemoteVault{
      .client = S3Client(std::move(settings)),
      .prefix = place->second,
      .url = "s3://" + place->first + (place->second.empty() ? "" : "/" + place->second)};
  return true;
}

// Without a store file this succeeds and leaves the engine's vault as it was. A false means the
// error is printed and no vault was set.
bool keep_snapshots(SuiteEngine& engine, const CommandArgs& args, Snapshots::VaultUpload upload) {
  const std::optional<std::string> store = store_path(args);
  if (!store) return true;
  std::optional<RemoteVault> remote;
  if (!remote_vault(args, remote)) return false;
  // Dereferencing vault_path is sound only because a store path exists by now, so it has at least
  // the default folder to give.
  VaultResult<VaultSettings> vault = prepare_vault(*store, *vault_path(args), vault_passphrase(),
                                                   args.count("--keep"), std::move(remote));
  if (!vault) {
    std::fprintf(stderr, "error: %s\n", vault.error().c_str());
    return false;
  }
  engine.set_vault(std::make_shared<const VaultSettings>(std::move(vault.value())), upload);
  return true;
}

// --list and --verify only look into the vault, so they go first, open no engine and win over
// --from-shopify. The plain backup takes its shop from --domain, the export from --shop.
int backup(const CommandArgs& args) {
  if (args.given("--list") || args.optional_text("--verify")) return look_into_vault(args);
  if (args.given("--from-shopify")) return backup_from_shopify(args);
  const std::string& domain = args.text("--domain");
  if (const std::optional<std::string> problem = store_domain_problem(domain)) {
    std::fprintf(stderr, "error: invalid value '%s' for '--domain <DOMAIN>': %s\n", domain.c_str(),
                 problem->c_str());
    return 2;
  }
  const auto engine = engine_for(args);
  if (!engine) return 1;
  if (!keep_snapshots(*engine, args)) return 1;
  return failed_to_store(print_backup_report(*engine, domain));
}

int restore(const CommandArgs& args) {
  std::optional<RemoteVault> remote;
  if (!remote_vault(args, remote)) return 2;
  const std::string& to = args.text("--to");
  // A placeholder fault, replaced in both branches before it is read.
  VaultResult<StoreSnapshot> restored = VaultResult<StoreSnapshot>::fault("");
  if (remote) {
    restored = restore_remote(*remote, args.text("ID"), vault_passphrase(), to);
  } else {
    const std::optional<VaultFolder> folder = open_vault_or_say(args);
    if (!folder) return 2;
    restored = restore_snapshot(*folder, args.text("ID"), vault_passphrase(), to);
  }
  if (!said(restored, "not restored: ")) return 1;
  print_snapshot_checked(restored.value(), "RESTORED TO " + to + ":");
  return 0;
}

// One product of a snapshot's Shopify export, put back into the shop with productSet.
int restore_product(const CommandArgs& args) {
  if (args.optional_text("--vault").value_or("").starts_with("s3://")) {
    std::fputs("error: restore-product reads a vault folder; restore an s3:// snapshot first\n",
               stderr);
    return 2;
  }
  const std::optional<std::string> shop = shop_of(args);
  if (!shop) return 2;
  const std::optional<ShopifyAdmin> admin = shopify_admin_of(args, *shop);
  if (!admin) return 2;
  const std::optional<VaultFolder> folder = open_vault_or_say(args);
  if (!folder) return 2;
  // The shop, the token and the folder are all settled by now, so a missing setting ends the
  // command before this call is given the Admin client.
  const VaultResult<std::string> restored = restore_exported_product(
      *folder, args.text("SNAPSHOT_ID"), vault_passphrase(), args.text("HANDLE"), *admin);
  if (!said(restored, "not restored: ")) return 1;
  print_line("RESTORED " + args.text("HANDLE") + " to " + *shop + ": " + restored.value());
  return 0;
}

}  // namespace vantorell::commands
